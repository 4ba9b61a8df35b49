#pragma once
// Everything one worker thread owns: its event loop, application, date
// cache, timer lists, buffer pools and connections. Single-threaded; the
// thread around it (Worker) adds the hand-off queue and stop requests.

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/date_cache.hpp"
#include "http/service.hpp"
#include "server/connection.hpp"
#include "server/event_loop.hpp"
#include "server/timer_list.hpp"

namespace talomer::server {

class WorkerCore final : public EventHandler {
 public:
  static constexpr std::chrono::milliseconds kTickInterval{500};

  // `tick_interval`: how often the date cache is refreshed and timers are
  // checked; tests with short timeouts use a short one.
  explicit WorkerCore(http::Application app,
                      std::chrono::milliseconds tick_interval = kTickInterval);
  ~WorkerCore();
  WorkerCore(const WorkerCore&) = delete;
  WorkerCore& operator=(const WorkerCore&) = delete;

  // Creates the event loop and the 500 ms tick.
  Status open();

  // Takes ownership of an accepted non-blocking socket and serves it.
  void serve(UniqueFd fd, const sockaddr_in& peer);
  // Serves a connection over another transport (tests, fuzzing); returns
  // it, valid until it has closed and the current batch of events is over.
  Connection& serve(Transport& io, const sockaddr_in& peer);
  // One turn of the loop: waits up to `timeout_ms` and handles what is
  // ready. An error means the loop can no longer wait.
  Status run_once(int timeout_ms);
  // Refreshes the date cache and runs out the expired timers; called by the
  // tick, and directly by tests.
  void tick();
  // Releases every connection at once.
  void drop_all() noexcept;
  // A graceful stop has begun: from now on every answer closes its
  // connection, and says so.
  void begin_stop() noexcept { stopping_ = true; }
  bool stopping() const noexcept { return stopping_; }

  std::size_t connection_count() const noexcept { return live_.size(); }
  EventLoop& loop() noexcept { return loop_; }

  // Called after each tick (graceful-stop checks) and whenever a connection
  // has ended (the open-connection count shared with the acceptor).
  std::function<void()> on_tick;
  std::function<void()> on_connection_end;

  // For connections.
  const http::DateCache& date() const noexcept { return date_; }
  http::Service& service() noexcept { return *app_.service; }
  http::Response& scratch_response() noexcept { return response_; }
  http::RequestHead& scratch_head() noexcept { return head_; }
  TimerList& timers(TimerKind kind) noexcept { return *timer_lists_[static_cast<int>(kind)]; }
  // An input buffer of at least `min_capacity` bytes (at most the head
  // limit); pooled when it is of the common size.
  InputBuffer take_input_buffer(std::size_t min_capacity);
  void give_input_buffer(InputBuffer&& buffer) noexcept;
  static constexpr std::size_t kOutputBufferSize = 4096;
  std::string take_output_buffer();
  void give_output_buffer(std::string&& buffer) noexcept;
  // Shared by the worker's connections, one turn at a time: input is read
  // here first, and lingering connections read and drop into it.
  std::span<char> scratch() noexcept { return {scratch_.get(), kScratchSize}; }
  void connection_closed(Connection* c) noexcept;

 private:
  static constexpr std::size_t kScratchSize = 64 * 1024;
  void on_events(std::uint32_t events) override;
  void free_closed() noexcept;
  Connection& add_connection();

  http::Application app_;
  const std::chrono::milliseconds tick_interval_;
  EventLoop loop_;
  UniqueFd tick_fd_;
  http::DateCache date_;
  http::Response response_;
  http::RequestHead head_;
  TimerList head_timers_;
  TimerList keep_alive_timers_;
  TimerList disconnect_timers_;
  TimerList later_head_timers_;
  TimerList body_progress_timers_;
  TimerList send_progress_timers_;
  TimerList linger_idle_timers_;
  TimerList linger_total_timers_;
  TimerList* timer_lists_[kTimerKinds];
  bool stopping_ = false;
  std::size_t peak_connections_ = 0;  // the most open at once since memory was last trimmed
  std::vector<InputBuffer> input_pool_;
  std::vector<std::string> output_pool_;
  std::vector<std::unique_ptr<Connection>> live_;
  // Closed connections are freed after the current batch of events, which
  // may still name them.
  std::vector<std::unique_ptr<Connection>> closed_;
  std::unique_ptr<char[]> scratch_;
};

}  // namespace talomer::server
