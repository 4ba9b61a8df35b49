#pragma once
// What a connection uses of its worker, and nothing more: the loop it
// registers with, the clock, the service that answers, the records reused
// request after request, its deadlines, the buffers, and where it reports
// its end. The worker owns all of it but the clock, which it is given (so
// that tests can hold it); connections hold a reference.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/parser.hpp"
#include "http/service.hpp"
#include "server/buffer_pool.hpp"
#include "server/event_loop.hpp"
#include "server/memory_budget.hpp"
#include "server/timer_list.hpp"
#include "server/worker_clock.hpp"

namespace talomer::server {

class Connection;

// Each kind has one fixed length, so each is one FIFO list.
enum class TimerKind : std::uint8_t {
  RequestHead,   // the first head must be complete within 5 s
  KeepAlive,     // idle after an answer
  LaterHead,     // a later head, from its first byte
  BodyProgress,  // a released chunked body being dropped: time without a byte
  SendProgress,  // output waiting for the client: time without a written byte
  LingerIdle,    // lingering: time without a byte
  LingerTotal,   // lingering in all
};
inline constexpr std::size_t kTimerKinds = static_cast<std::size_t>(TimerKind::LingerTotal) + 1;

using ConnectionTimer = TimerHook<Connection>;
using ConnectionTimers = TimerList<Connection>;

// One timer list per kind, with the durations of the settings.
class Deadlines {
 public:
  explicit Deadlines(const http::ConnectionSettings& s) noexcept
      : lists_{ConnectionTimers(s.request_head_timeout),  ConnectionTimers(s.keep_alive_timeout),
               ConnectionTimers(s.later_head_timeout),    ConnectionTimers(s.body_progress_timeout),
               ConnectionTimers(s.send_progress_timeout), ConnectionTimers(s.linger_idle_timeout),
               ConnectionTimers(s.linger_total_timeout)} {}

  ConnectionTimers& operator[](TimerKind kind) noexcept {
    return lists_[static_cast<std::size_t>(kind)];
  }

  // Calls on_expired(connection, kind) for every timer that has run out at
  // `now`, kind by kind, each kind in arming order.
  template <class OnExpired>
  void expire(ConnectionTimers::TimePoint now, OnExpired&& on_expired) {
    for (std::size_t k = 0; k < kTimerKinds; ++k) {
      while (ConnectionTimer* h = lists_[k].pop_expired(now)) {
        on_expired(*h->owner, static_cast<TimerKind>(k));
      }
    }
  }

 private:
  std::array<ConnectionTimers, kTimerKinds> lists_;
};

// Told when a connection has closed, so that it can be freed.
class ConnectionOwner {
 public:
  virtual void connection_closed(Connection& c) noexcept = 0;

 protected:
  ~ConnectionOwner() = default;
};

struct ConnectionContext {
  ConnectionContext(EventLoop& loop, WorkerClock& clock, http::Service& service,
                    const http::ConnectionSettings& settings, ConnectionOwner& owner,
                    const ConnectionMemory& memory = {})
      : loop(loop),
        clock(clock),
        service(service),
        owner(owner),
        deadlines(settings),
        buffers(memory.budget),
        blocked_socket(memory.blocked_socket),
        watch(memory.watch),
        workers(memory.workers) {
    shed_answer.reserve(256);
  }
  ConnectionContext(const ConnectionContext&) = delete;
  ConnectionContext& operator=(const ConnectionContext&) = delete;

  EventLoop& loop;
  // The date of every answer and the "now" of every deadline.
  const WorkerClock& clock;
  http::Service& service;
  ConnectionOwner& owner;
  http::Response response;  // reset for every answer
  http::RequestHead head;   // filled by every parse
  Deadlines deadlines;
  BufferPool buffers;
  // The kernel's queues of a socket whose client does not take its answers.
  const std::size_t blocked_socket;
  const MemoryWatch* const watch;
  const std::size_t workers;
  // Connections that hold memory beyond their own cost, in the order of
  // their last progress (a byte read or written), oldest first: when the
  // budget runs short, they are shed from the front. A list of hooks like a
  // timer list, but never expired by time.
  ConnectionTimers holders{std::chrono::milliseconds(0)};
  // The 408 of a connection shed while its head was incomplete, written
  // without taking a buffer when memory is what is short.
  std::string shed_answer;
  bool stopping = false;  // a graceful stop has begun: every answer closes its connection
};

}  // namespace talomer::server
