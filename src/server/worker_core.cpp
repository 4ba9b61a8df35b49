#include "server/worker_core.hpp"

#include <malloc.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/memory_watch.hpp"

namespace talomer::server {

namespace {
// When a worker's connections have given back at least half of the most
// they held at once, and at least this much, the memory goes back to the
// system: the allocator keeps freed blocks for reuse, so a burst (a flood of
// stalled clients, a large pipelined load) would otherwise leave its memory
// held for good. Half, not a fixed amount, so that a load that drains over
// several ticks is given back at each of them down to a small rest, however
// many workers it was spread over; steady traffic does not swing that far.
constexpr std::size_t kTrimAtLeast = 256 * 1024;
}  // namespace

WorkerCore::WorkerCore(http::Application app, WorkerClock& clock,
                       std::chrono::milliseconds tick_interval, const ConnectionMemory& memory)
    : app_(std::move(app)),
      clock_(clock),
      tick_interval_(tick_interval),
      context_(loop_, clock, *app_.service, app_.settings, *this, memory) {}

WorkerCore::~WorkerCore() {
  drop_all();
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
  // A connection's end must not allocate (it runs where nothing may fail,
  // when memory is short too): room for every one of them to be closed in
  // one batch is made here, while failing is still allowed.
  if (closed_.capacity() < live_.capacity()) closed_.reserve(live_.capacity());
  return c;
}

void WorkerCore::serve(UniqueFd fd) {
  add_connection().start(std::move(fd));
}

Connection& WorkerCore::serve(Transport& io) {
  Connection& c = add_connection();
  c.start(io);
  return c;
}

Status WorkerCore::run_once(int timeout_ms) {
  Status polled = loop_.poll(timeout_ms);
  free_closed();
  return polled;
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
  if (context_.watch) relieve_memory_pressure();
  BufferPool& buffers = context_.buffers;
  const std::size_t given_back = buffers.given_back_since_peak();
  if (given_back >= kTrimAtLeast && given_back >= buffers.held()) {
    // The load has passed: the spare buffers it left for reuse go too.
    buffers.free_spares();
    ::malloc_trim(0);
    buffers.restart_peak();
  }
  if (on_tick) on_tick();
}

void WorkerCore::relieve_memory_pressure() noexcept {
  const std::uint64_t excess = context_.watch->excess();
  if (excess == 0) return;
  // The kernel holds more for a connection than its charge says, so this
  // share is a floor: the next tick sheds more if it was not enough.
  std::uint64_t share = excess / std::max<std::size_t>(context_.workers, 1) + 1;
  context_.buffers.free_spares();
  while (share > 0) {
    ConnectionTimer* victim = context_.holders.pop_front();
    if (!victim) break;
    const std::size_t freed = victim->owner->held() + kConnectionCost;
    victim->owner->shed();
    share -= std::min<std::uint64_t>(share, freed);
  }
  // Freed buffers go back to the system, not only to the allocator.
  ::malloc_trim(0);
  context_.buffers.restart_peak();
}

void WorkerCore::drop_all() noexcept {
  // The objects stay until the end of the current batch of events (see
  // run_once), which may still name them.
  while (!live_.empty()) live_.back()->drop();
}

void WorkerCore::connection_closed(Connection& c) noexcept {
  std::size_t i = c.live_index;
  std::unique_ptr<Connection> owned = std::move(live_[i]);
  if (i + 1 != live_.size()) {
    live_[i] = std::move(live_.back());
    live_[i]->live_index = i;
  }
  live_.pop_back();
  closed_.push_back(std::move(owned));
  if (on_connection_end) on_connection_end();
}

void WorkerCore::free_closed() noexcept {
  closed_.clear();
}

}  // namespace talomer::server
