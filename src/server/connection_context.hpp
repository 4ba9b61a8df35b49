#pragma once
// What a connection uses of its worker, and nothing more: the loop it
// registers with, the clock, the service that answers, the records reused
// request after request, its deadlines, the memory governor it takes memory
// from, and where it reports its end. The worker owns all of it but the
// clock, which it is given (so that tests can hold it); connections hold a
// reference.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/parser.hpp"
#include "http/service.hpp"
#include "server/connection_phases.hpp"
#include "server/event_loop.hpp"
#include "server/memory_governor.hpp"
#include "server/timer_list.hpp"
#include "server/worker_clock.hpp"

namespace talomer::server {

class Connection;

using ConnectionTimer = TimerHook<Connection>;
using ConnectionTimers = TimerList<Connection>;

// One timer list per kind, with the durations of the settings.
class Deadlines {
 public:
#define TALOMER_TIMER_LIST_ENTRY(kind, setting) ConnectionTimers(s.setting),
  explicit Deadlines(const http::ConnectionSettings& s) noexcept
      : lists_{TALOMER_TIMER_KINDS(TALOMER_TIMER_LIST_ENTRY)} {}
#undef TALOMER_TIMER_LIST_ENTRY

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

// Told when a connection has ended, so that it can be freed.
class ConnectionOwner {
 public:
  virtual void connection_ended(Connection& c) noexcept = 0;
  // `c` stopped reading at its share of a turn while input still waits:
  // it wants another turn once the others have had theirs.
  virtual void wants_turn(Connection& c) noexcept = 0;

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
        memory(memory) {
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
  MemoryGovernor memory;
  // The answer of a connection shed with one (408 while its head was
  // incomplete, 503 for a request it has no memory to answer), written
  // without taking a buffer when memory is what is short.
  std::string shed_answer;
  bool stopping = false;  // a graceful stop has begun: every answer closes its connection
  // What the connection taking its turn may still read in it: one client
  // that sends as fast as the server drops its bytes must not keep the
  // worker from every other connection.
  std::size_t turn_left = 0;
};

}  // namespace talomer::server
