#include "server/worker_core.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

namespace talomer::server {

WorkerCore::WorkerCore(http::Application app, WorkerClock& clock,
                       std::chrono::milliseconds tick_interval, const ConnectionMemory& memory,
                       std::size_t max_connections)
    : app_(std::move(app)),
      clock_(clock),
      tick_interval_(tick_interval),
      max_connections_(max_connections),
      context_(loop_, clock, *app_.service, app_.settings, *this, memory) {}

WorkerCore::~WorkerCore() {
  close_all();
  free_closed();
}

Status WorkerCore::open() {
  if (auto opened = loop_.open(); !opened.ok()) return opened;
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return IoError::os(errno);
  tick_fd_.reset(fd);
  itimerspec spec{};
  spec.it_interval.tv_sec = tick_interval_.count() / 1000;
  spec.it_interval.tv_nsec = tick_interval_.count() % 1000 * 1000000L;
  spec.it_value = spec.it_interval;
  if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) return IoError::os(errno);
  if (auto added = loop_.add(fd, EPOLLIN, this); !added.ok()) return added;
  clock_.refresh();
  return {};
}

Connection& WorkerCore::add_connection() {
  auto conn = std::make_unique<Connection>(context_);
  Connection& c = *conn;
  c.live_index = live_.size();
  live_.push_back(std::move(conn));
  return c;
}

void WorkerCore::serve(UniqueFd fd) {
  Connection& c = add_connection();
  c.start(std::move(fd));
  make_room(c);
}

Connection& WorkerCore::serve(Transport& io) {
  Connection& c = add_connection();
  c.start(io);
  make_room(c);
  return c;
}

void WorkerCore::make_room(const Connection& newcomer) noexcept {
  if (live_.size() >= max_connections_) (void)context_.memory.shed_for_slot(newcomer);
}

Status WorkerCore::run_once(int timeout_ms) {
  // With connections waiting for another turn the loop only looks for
  // what else is ready, then serves them.
  Status polled = loop_.poll(turns_.empty() ? timeout_ms : 0);
  run_turns();
  free_closed();
  return polled;
}

void WorkerCore::wants_turn(Connection& c) noexcept {
  if (c.turn_wanted) return;
  try {
    turns_.push_back(&c);
    c.turn_wanted = true;
  } catch (...) {
    // No room to remember it: it reads on now instead.
    c.take_turn();
  }
}

void WorkerCore::run_turns() {
  serving_turns_.swap(turns_);
  for (Connection* c : serving_turns_) {
    if (c->turn_wanted) c->take_turn();
  }
  serving_turns_.clear();
}

void WorkerCore::on_events(std::uint32_t) {
  std::uint64_t expirations;
  if (::read(tick_fd_.get(), &expirations, sizeof expirations) != sizeof expirations) return;
  tick();
}

void WorkerCore::tick() {
  clock_.refresh();
  // Deadlines are a cached instant plus whole seconds, so each falls on a
  // tick; the clock is read a little early or late at every tick, and an
  // exact comparison would let a timer slip by a whole tick half the time.
  // Half a tick of tolerance makes it run out at the tick it falls on.
  const auto now = clock_.now() + tick_interval_ / 2;
  context_.deadlines.expire(now, [](Connection& c, TimerKind kind) { c.on_timer(kind); });
  context_.memory.tick();
  if (on_tick) on_tick();
}

void WorkerCore::close_all() noexcept {
  // The objects stay until the end of the current batch of events (see
  // run_once), which may still name them.
  while (!live_.empty()) live_.back()->close();
}

void WorkerCore::connection_ended(Connection& c) noexcept {
  std::size_t i = c.live_index;
  std::unique_ptr<Connection> owned = std::move(live_[i]);
  if (i + 1 != live_.size()) {
    live_[i] = std::move(live_.back());
    live_[i]->live_index = i;
  }
  live_.pop_back();
  owned->next_closed = closed_;
  closed_ = owned.release();
  if (on_connection_end) on_connection_end();
}

void WorkerCore::free_closed() noexcept {
  while (Connection* c = closed_) {
    closed_ = c->next_closed;
    if (c->turn_wanted) std::erase(turns_, c);
    delete c;
  }
}

}  // namespace talomer::server
