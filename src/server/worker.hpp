#pragma once
// A worker thread: its own clock and WorkerCore (event loop, application,
// connections), fed by the acceptor through a queue and a wake-up, and
// stopped by the server controller through stop requests.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "http/service.hpp"
#include "server/event_loop.hpp"
#include "server/memory_budget.hpp"

namespace talomer::server {

class WorkerCore;

class Worker final : public EventHandler {
 public:
  // A graceful stop is checked once per second from one second after it
  // began; at the last check (30 s) the connections left are dropped.
  static constexpr std::chrono::seconds kCheckInterval{1};
  static constexpr int kGraceChecks = 30;
  static constexpr auto kGracePeriod = kCheckInterval * kGraceChecks;

  // `on_available` runs on the worker thread when a connection ends while
  // the worker was at `max_connections`: the acceptor can use it again.
  // `on_fatal_stop` runs on the worker thread when a fatal stop has ended it
  // once serving: its diagnostic is written, and the process must end.
  // `memory`: what its connections may hold.
  Worker(std::size_t index, http::ApplicationFactory factory, std::size_t max_connections,
         const ConnectionMemory& memory, std::function<void(std::size_t)> on_available,
         std::function<void()> on_fatal_stop);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread and waits until its application is ready. The error
  // is the failure text: the thread cannot be created, or its runtime
  // cannot (the thread has then written a diagnostic of its own).
  Result<void, std::string> start();

  // Connections handed over and not yet served by the worker's loop, at most.
  // Until the loop has read them, the kernel holds whatever their clients
  // sent (a 128 KiB queue each, charged to the memory group from the
  // accept on) where no budget sees it: past this many, new connections
  // wait in the listen backlog instead, which is not the process's memory.
  static constexpr std::size_t kMaxQueued = 1024;
  // Fewer when its budget has room for fewer of them (see
  // ConnectionMemory::queued_socket), but never fewer than this: a newcomer
  // that finds the budget spent makes room by shedding a larger holder.
  static constexpr std::size_t kMinQueued = 16;
  // New connections served at one turn of the loop, at most.
  static constexpr std::size_t kServeSlice = 64;

  struct HandedOff {
    std::size_t open;  // connections now open on the worker
    bool queue_full;   // as many wait for the worker's loop as it may hold
  };
  // Acceptor thread: counts a connection as open and takes `fd` over.
  // Returns what the worker holds now, or nullopt once the worker's thread
  // has ended: `fd` is then still the caller's, and not counted.
  std::optional<HandedOff> hand_off(UniqueFd& fd);

  // Controller: asks the worker to stop. The future tells whether it
  // stopped without dropping connections.
  std::future<bool> request_stop(bool graceful);
  // Controller: true once the thread has run to its end (or never started),
  // so that joining it returns at once; waits for that until `deadline`.
  bool ended_by(std::chrono::steady_clock::time_point deadline);
  void join();

  std::size_t index() const noexcept { return index_; }
  bool alive() const noexcept { return alive_.load(std::memory_order_acquire); }

 private:
  struct Pending {
    UniqueFd fd;
  };
  struct StopRequest {
    bool graceful;
    std::promise<bool> reply;
  };

  void thread_main(std::promise<Result<void, std::string>> ready);
  void on_events(std::uint32_t events) override;
  void check_stop();
  // How many connections may wait for the loop, from the budget's room.
  std::size_t queue_limit() const noexcept;
  // On the tick: the budget's room may have grown; the acceptor is told
  // when that makes room for a worker it passed over.
  void refresh_queue_limit();
  // Under mu_: whether the acceptor, which passed this worker over, may be
  // told it has room again (it is then no longer counted as passed over).
  bool room_again_locked() noexcept;
  // True when no connection is open and none handed over waits to be
  // served; the worker then takes no more, as after stop_taking().
  bool stop_taking_if_drained();
  void finish(bool clean);
  // From now on hand_off() refuses, and the worker counts as ended.
  void stop_taking() noexcept;

  struct StopClock final : EventHandler {
    Worker* worker;
    explicit StopClock(Worker* w) : worker(w) {}
    void on_events(std::uint32_t) override {
      std::uint64_t n;
      if (::read(worker->stop_clock_.get(), &n, sizeof n) == sizeof n) worker->check_stop();
    }
  };

  const std::size_t index_;
  const http::ApplicationFactory factory_;
  const std::size_t max_connections_;
  const ConnectionMemory memory_;
  const std::function<void(std::size_t)> on_available_;
  const std::function<void()> on_fatal_stop_;
  std::thread thread_;
  std::promise<void> ended_;  // set as the thread's last step
  std::future<void> ended_future_ = ended_.get_future();
  std::atomic<bool> alive_{false};
  // Connections handed over and not yet ended; counted up by the acceptor's
  // thread, down by this worker's.
  std::atomic<std::size_t> open_connections_{0};

  std::mutex mu_;  // guards the members down to waker_
  bool taking_connections_ = true;
  std::vector<Pending> pending_;
  std::size_t unserved_ = 0;  // taken from pending_ by the loop, not served yet
  std::size_t queue_limit_ = kMaxQueued;
  bool passed_over_ = false;  // the acceptor was told the queue is full
  std::vector<StopRequest> stop_requests_;
  Waker waker_;

  // Worker thread only.
  WorkerCore* core_ = nullptr;
  std::vector<Pending> batch_;  // the connections being taken over
  std::size_t next_ = 0;        // the first of batch_ not yet served
  bool stopping_ = false;
  bool graceful_ = false;
  int checks_ = 0;
  int stop_half_seconds_ = 0;
  UniqueFd stop_clock_;
  StopClock stop_clock_handler_{this};
  std::vector<std::promise<bool>> replies_;
  bool finished_ = false;
};

}  // namespace talomer::server
