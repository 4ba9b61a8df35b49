#include "server/worker_core.hpp"

#include <malloc.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>

namespace talomer::server {

namespace {
// Most request heads fit; larger ones grow the buffer up to the head limit.
constexpr std::size_t kInputBufferSize = 4 * 1024;
// Pools keep this many spare buffers; beyond it, buffers are freed.
constexpr std::size_t kMaxPooledBuffers = 256;
// Output buffers hold at least a landing page with its head; those that grew
// past the second size are freed rather than pooled.
constexpr std::size_t kMaxPooledOutput = 64 * 1024;
// When this many fewer connections are open than at the peak since the last
// time, the memory they held goes back to the system: the allocator keeps
// freed small blocks for reuse, so a burst of thousands of connections (a
// flood of stalled clients, say) would otherwise leave its memory held for
// good. Steady traffic never drops this far below its peak.
constexpr std::size_t kTrimAfterDrop = 256;
}  // namespace

WorkerCore::WorkerCore(http::Application app, std::chrono::milliseconds tick_interval)
    : app_(std::move(app)),
      tick_interval_(tick_interval),
      head_timers_(app_.settings.request_head_timeout),
      keep_alive_timers_(app_.settings.keep_alive_timeout),
      disconnect_timers_(app_.settings.disconnect_timeout),
      later_head_timers_(app_.settings.later_head_timeout),
      body_progress_timers_(app_.settings.body_progress_timeout),
      send_progress_timers_(app_.settings.send_progress_timeout),
      linger_idle_timers_(app_.settings.linger_idle_timeout),
      linger_total_timers_(app_.settings.linger_total_timeout),
      // In the order of TimerKind.
      timer_lists_{&head_timers_,        &keep_alive_timers_,    &disconnect_timers_,
                   &later_head_timers_,  &body_progress_timers_, &send_progress_timers_,
                   &linger_idle_timers_, &linger_total_timers_},
      scratch_(new char[kScratchSize]) {
  input_pool_.reserve(kMaxPooledBuffers);
  output_pool_.reserve(kMaxPooledBuffers);
}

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
  date_.refresh();
  return {};
}

Connection& WorkerCore::add_connection() {
  auto conn = std::make_unique<Connection>(*this);
  Connection& c = *conn;
  c.live_index = live_.size();
  live_.push_back(std::move(conn));
  peak_connections_ = std::max(peak_connections_, live_.size());
  return c;
}

void WorkerCore::serve(UniqueFd fd, const sockaddr_in& peer) {
  add_connection().start(std::move(fd), peer);
}

Connection& WorkerCore::serve(Transport& io, const sockaddr_in& peer) {
  Connection& c = add_connection();
  c.start(io, peer);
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
  date_.refresh();
  // Deadlines are a cached instant plus whole seconds, so each falls on a
  // tick; the clock is read a little early or late at every tick, and an
  // exact comparison would let a timer slip by a whole tick half the time.
  // Half a tick of tolerance makes it run out at the tick it falls on.
  const auto now = date_.now() + tick_interval_ / 2;
  for (int k = 0; k < kTimerKinds; ++k) {
    while (TimerHook* h = timer_lists_[k]->pop_expired(now)) {
      static_cast<Connection*>(h->owner)->on_timer(static_cast<TimerKind>(k));
    }
  }
  if (peak_connections_ - live_.size() >= kTrimAfterDrop) {
    ::malloc_trim(0);
    peak_connections_ = live_.size();
  }
  if (on_tick) on_tick();
}

void WorkerCore::drop_all() noexcept {
  // The objects stay until the end of the current batch of events (see
  // run_once), which may still name them.
  while (!live_.empty()) live_.back()->drop();
}

void WorkerCore::connection_closed(Connection* c) noexcept {
  std::size_t i = c->live_index;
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

InputBuffer WorkerCore::take_input_buffer(std::size_t min_capacity) {
  if (min_capacity > kInputBufferSize) {
    const std::size_t cap = std::min(std::bit_ceil(min_capacity), http::kMaxHeadBytes);
    return InputBuffer{std::make_unique<char[]>(cap), cap};
  }
  if (!input_pool_.empty()) {
    InputBuffer b = std::move(input_pool_.back());
    input_pool_.pop_back();
    return b;
  }
  return InputBuffer{std::make_unique<char[]>(kInputBufferSize), kInputBufferSize};
}

void WorkerCore::give_input_buffer(InputBuffer&& buffer) noexcept {
  if (!buffer.data) return;
  if (buffer.capacity == kInputBufferSize && input_pool_.size() < kMaxPooledBuffers) {
    input_pool_.push_back(std::move(buffer));
  }
  buffer = InputBuffer{};
}

std::string WorkerCore::take_output_buffer() {
  std::string s;
  if (output_pool_.empty()) {
    s.reserve(kOutputBufferSize);
  } else {
    s = std::move(output_pool_.back());
    output_pool_.pop_back();
  }
  return s;
}

void WorkerCore::give_output_buffer(std::string&& buffer) noexcept {
  if (buffer.capacity() >= kOutputBufferSize && buffer.capacity() <= kMaxPooledOutput &&
      output_pool_.size() < kMaxPooledBuffers) {
    buffer.clear();
    output_pool_.push_back(std::move(buffer));
  }
  buffer = std::string();
}

}  // namespace talomer::server
