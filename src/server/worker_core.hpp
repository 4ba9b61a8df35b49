#pragma once
// Everything one worker thread owns: its event loop, application, the
// context its connections share (timer lists, buffers), and the
// connections; it runs on a clock it is given. Single-threaded; the thread
// around it (Worker) adds the clock, the hand-off queue and stop requests.

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/service.hpp"
#include "server/connection.hpp"
#include "server/connection_context.hpp"
#include "server/event_loop.hpp"
#include "server/worker_clock.hpp"

namespace talomer::server {

class WorkerCore final : public EventHandler, private ConnectionOwner {
 public:
  static constexpr std::chrono::milliseconds kTickInterval{500};

  // `clock`: the worker's clock, refreshed on every tick; it outlives the
  // core. Tests hold it by hand, and move time themselves.
  // `tick_interval`: how often the clock is refreshed and timers are checked.
  // `memory`: what its connections may hold (unbounded unless given).
  // `max_connections`: the connections it holds at most; one that brings it
  // there makes room by ending the first in the order of slots (idle ones,
  // then the one whose last progress is oldest), so that the worker can
  // soon take new clients again instead of leaving them in the backlog
  // behind connections that do nothing.
  WorkerCore(http::Application app, WorkerClock& clock,
             std::chrono::milliseconds tick_interval = kTickInterval,
             const ConnectionMemory& memory = {},
             std::size_t max_connections = std::numeric_limits<std::size_t>::max());
  ~WorkerCore();
  WorkerCore(const WorkerCore&) = delete;
  WorkerCore& operator=(const WorkerCore&) = delete;

  // Creates the event loop and the tick.
  Status open();

  // Takes ownership of an accepted non-blocking socket and serves it.
  void serve(UniqueFd fd);
  // Serves a connection over another transport (tests, fuzzing); returns
  // it, valid until it has closed and the current batch of events is over.
  Connection& serve(Transport& io);
  // One turn of the loop: waits up to `timeout_ms` and handles what is
  // ready. An error means the loop can no longer wait.
  Status run_once(int timeout_ms);
  // Refreshes the clock and runs out the expired timers; called by the
  // tick, and directly by tests.
  void tick();
  // Closes every connection at once.
  void close_all() noexcept;
  // A graceful stop has begun: from now on every answer closes its
  // connection, and says so.
  void begin_stop() noexcept { context_.stopping = true; }
  bool stopping() const noexcept { return context_.stopping; }

  std::size_t connection_count() const noexcept { return live_.size(); }
  // Bytes its connections hold of its budget (spare buffers not counted).
  std::size_t memory_in_use() const noexcept { return context_.memory.in_use(); }
  // Bytes its budget can still give.
  std::size_t memory_room() const noexcept { return context_.memory.room(); }
  // Bytes of buffers kept for reuse.
  std::size_t spare_bytes() const noexcept { return context_.memory.spare_bytes(); }
  EventLoop& loop() noexcept { return loop_; }

  // Called after each tick (graceful-stop checks) and whenever a connection
  // has ended (the open-connection count shared with the acceptor).
  std::function<void()> on_tick;
  std::function<void()> on_connection_end;

 private:
  void on_events(std::uint32_t events) override;
  void connection_ended(Connection& c) noexcept override;
  void wants_turn(Connection& c) noexcept override;
  // Gives a turn to every connection that wanted one.
  void run_turns();
  void free_closed() noexcept;
  Connection& add_connection();
  // At its cap, reached with `newcomer`: another gives up its slot.
  void make_room(const Connection& newcomer) noexcept;

  http::Application app_;
  WorkerClock& clock_;
  const std::chrono::milliseconds tick_interval_;
  const std::size_t max_connections_;
  EventLoop loop_;
  UniqueFd tick_fd_;
  ConnectionContext context_;
  std::vector<std::unique_ptr<Connection>> live_;
  // Closed connections are freed after the current batch of events, which
  // may still name them. Linked through the connections themselves: a
  // connection's end must not allocate (it runs where nothing may fail, and
  // when memory is short too), however many end in one batch.
  Connection* closed_ = nullptr;
  // Connections that stopped at their share of a turn, in order, and the
  // list being served (kept to reuse their room).
  std::vector<Connection*> turns_;
  std::vector<Connection*> serving_turns_;
};

}  // namespace talomer::server
