#pragma once
// The acceptor thread: accepts connections on the listening socket while
// some worker can take one, and hands them to the workers in turn.

#include <array>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "server/event_loop.hpp"

namespace talomer::server {

class Worker;

class Acceptor final {
 public:
  static constexpr std::size_t kMaxWorkers = 512;

  // `on_worker_dead` runs on the acceptor thread when a hand-off finds that
  // a worker's thread has ended; `on_failure` when the thread cannot go on
  // (its event poll fails), just before the thread ends.
  Acceptor(UniqueFd listener, std::size_t max_connections_per_worker,
           std::function<void(std::size_t)> on_worker_dead,
           std::function<void(const IoError&)> on_failure);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Creates the event poll and its wake-up channel.
  Status open();
  // Registers the wake-up channel and the listening socket, marks every
  // worker available and starts the thread. `workers` must hold at most
  // kMaxWorkers entries; the acceptor shares them until they are replaced.
  Status start(std::vector<std::shared_ptr<Worker>> workers);
  // Takes the listening socket out of the poll, ends the thread, closes the
  // listening socket.
  void stop();

  // Any thread: a worker at its limit has room again. Takes no lock and
  // allocates nothing: it runs as a connection ends, where nothing may fail.
  void worker_available(std::size_t index) noexcept;
  // Controller: puts a replacement worker into the rotation. The acceptor
  // lets go of the worker it replaces as soon as its thread sees the message.
  void replace_worker(std::size_t index, std::shared_ptr<Worker> worker);

 private:
  struct Message {
    enum class Kind { Replace, Stop } kind;
    std::size_t index = 0;
    std::shared_ptr<Worker> worker = nullptr;
  };

  void run();
  void accept_pass();
  // False when no worker took it; `fd` is then still the caller's.
  bool hand_off(UniqueFd& fd);
  bool any_available() const noexcept { return available_.any(); }

  UniqueFd listener_;
  const std::size_t max_per_worker_;
  const std::function<void(std::size_t)> on_worker_dead_;
  const std::function<void(const IoError&)> on_failure_;
  EventLoop poll_;
  Waker waker_;
  std::thread thread_;

  std::mutex mu_;  // guards messages_
  std::vector<Message> messages_;
  // One bit per worker that has room again, taken by the acceptor thread.
  std::array<std::atomic<std::uint64_t>, kMaxWorkers / 64> room_notices_{};

  // Registered with poll_ (from start() on).
  ReadyFlag woken_;
  ReadyFlag readable_;

  // Acceptor thread only.
  std::vector<std::shared_ptr<Worker>> workers_;
  std::bitset<kMaxWorkers> available_;
  std::size_t next_ = 0;
  bool listening_ = false;
  bool paused_ = false;  // after an accept error
  bool running_ = true;
};

}  // namespace talomer::server
