#include "server/worker.hpp"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "common/fatal.hpp"
#include "server/worker_core.hpp"

namespace talomer::server {

namespace {
// A clock that fires once per check interval from now on, watched by `loop`.
Result<UniqueFd> start_stop_clock(EventLoop& loop, EventHandler* handler) {
  UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd) return IoError::os(errno);
  itimerspec spec{};
  spec.it_interval.tv_sec = Worker::kCheckInterval.count();
  spec.it_value.tv_sec = Worker::kCheckInterval.count();
  if (::timerfd_settime(fd.get(), 0, &spec, nullptr) != 0) return IoError::os(errno);
  if (auto added = loop.add(fd.get(), EPOLLIN, handler); !added.ok())
    return std::move(added).error();
  return fd;
}
}  // namespace

Worker::Worker(std::size_t index, http::ApplicationFactory factory, std::size_t max_connections,
               const ConnectionMemory& memory, std::function<void(std::size_t)> on_available,
               std::function<void()> on_fatal_stop)
    : index_(index),
      factory_(factory),
      max_connections_(max_connections),
      memory_(memory),
      on_available_(std::move(on_available)),
      on_fatal_stop_(std::move(on_fatal_stop)) {}

Worker::~Worker() {
  join();
}

Result<void, std::string> Worker::start() {
  if (auto opened = waker_.open(); !opened.ok())
    return "failed to create the worker's wake-up channel: " + opened.error().display();
  std::promise<Result<void, std::string>> ready;
  auto ready_future = ready.get_future();
  try {
    thread_ = std::thread(&Worker::thread_main, this, std::move(ready));
  } catch (const std::system_error& e) {
    return "failed to spawn thread 'talomer-w" + std::to_string(index_) +
           "': " + IoError::os(e.code().value()).display();
  }
  return ready_future.get();
}

void Worker::thread_main(std::promise<Result<void, std::string>> ready) {
  // First in, so last out: the controller may join once this is set.
  struct EndSignal {
    std::promise<void>& ended;
    ~EndSignal() { ended.set_value(); }
  } end_signal{ended_};
  char name[16];
  std::snprintf(name, sizeof name, "talomer-w%zu", index_);
  pthread_setname_np(pthread_self(), name);
  bool reported = false;
  try {
    WorkerClock clock;
    WorkerCore core(factory_(), clock, WorkerCore::kTickInterval, memory_, max_connections_);
    if (auto opened = core.open(); !opened.ok()) {
      std::string text = "failed to build the worker's runtime: " + opened.error().display();
      write_fatal_diagnostic(text);
      ready.set_value(text);
      return;
    }
    // Edge-triggered: every wake-up is a write, and every write raises a
    // new edge, so the counter need not be read back on each hand-off (it
    // cannot come near its limit of 2^64 - 2).
    if (auto added = core.loop().add(waker_.fd(), EPOLLIN | EPOLLET, this); !added.ok()) {
      std::string text = "failed to watch the worker's wake-up channel: " + added.error().display();
      write_fatal_diagnostic(text);
      ready.set_value(text);
      return;
    }
    core.on_connection_end = [this] {
      if (open_connections_.fetch_sub(1, std::memory_order_acq_rel) == max_connections_) {
        on_available_(index_);
      }
    };
    // Without its own clock the graceful stop still advances, on the
    // worker's half-second tick.
    core.on_tick = [this] {
      if (!stop_clock_ && ++stop_half_seconds_ % 2 == 0) check_stop();
      refresh_queue_limit();
    };
    core_ = &core;
    {
      std::lock_guard lock(mu_);
      queue_limit_ = queue_limit();
    }
    alive_.store(true, std::memory_order_release);
    // Once the loop is over, by a stop or a failure, the worker takes no
    // more connections: those handed over while its connections are still
    // being closed would be closed unanswered, where the acceptor can offer
    // them to the next worker. Declared after the core, so that it runs
    // before the core's end, also when an exception ends the loop.
    struct StopTaking {
      Worker& worker;
      ~StopTaking() { worker.stop_taking(); }
    } stop_taking{*this};
    reported = true;
    ready.set_value({});
    // A loop that can no longer wait ends the thread like a failure of the
    // application: the worker is replaced.
    while (!finished_ && core.run_once(-1).ok()) {
    }
    core_ = nullptr;
  } catch (const FatalStop&) {
    // The diagnostic is written. The process ends from the main thread,
    // which learns of it here, or from the failed start of this worker.
    core_ = nullptr;
    if (reported) {
      on_fatal_stop_();
    } else {
      ready.set_value(std::string("a fatal stop while building the worker's application"));
    }
  } catch (...) {
    // The thread ends; the acceptor notices at its next hand-off and the
    // controller starts a replacement.
    core_ = nullptr;
    if (!reported) {
      // Building the application or the runtime failed (out of memory).
      std::string text = "failed to build the worker's application";
      write_fatal_diagnostic(text);
      ready.set_value(text);
    }
  }
  stop_taking();
  // Connections handed over but not yet served would wait forever: close them.
  // So would stop requests that came after the last turn.
  std::vector<Pending> orphans;
  std::vector<StopRequest> unanswered;
  {
    std::lock_guard lock(mu_);
    orphans.swap(pending_);
    unanswered.swap(stop_requests_);
  }
  open_connections_.fetch_sub(orphans.size(), std::memory_order_acq_rel);
  orphans.clear();
  for (auto& r : replies_) r.set_value(false);
  replies_.clear();
  for (StopRequest& s : unanswered) s.reply.set_value(false);
}

void Worker::stop_taking() noexcept {
  std::lock_guard lock(mu_);
  taking_connections_ = false;
  alive_.store(false, std::memory_order_release);
}

std::optional<Worker::HandedOff> Worker::hand_off(UniqueFd& fd) {
  bool was_empty;
  bool full;
  std::size_t open;
  {
    std::lock_guard lock(mu_);
    if (!taking_connections_) return std::nullopt;
    // Counted before the worker can see it, so that its end is never
    // counted first.
    open = open_connections_.fetch_add(1, std::memory_order_acq_rel) + 1;
    was_empty = pending_.empty();
    pending_.push_back({std::move(fd)});
    full = pending_.size() + unserved_ >= queue_limit_;
    if (full) passed_over_ = true;
  }
  // A queue that was not empty has a wake-up on its way already: the
  // worker takes the whole queue at once.
  if (was_empty) waker_.wake();
  return HandedOff{open, full};
}

std::future<bool> Worker::request_stop(bool graceful) {
  std::promise<bool> reply;
  auto f = reply.get_future();
  {
    std::lock_guard lock(mu_);
    // A thread that is ending takes the requests queued so far under this
    // lock, and answers them; later ones are answered here.
    if (!alive() || !taking_connections_) {
      reply.set_value(true);
      return f;
    }
    stop_requests_.push_back({graceful, std::move(reply)});
  }
  waker_.wake();
  return f;
}

bool Worker::ended_by(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  return ended_future_.wait_until(deadline) == std::future_status::ready;
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::on_events(std::uint32_t) {
  // The two queues trade places, so both keep their capacity: handing
  // connections over allocates nothing once they have grown. A new queue is
  // taken only once the last one has been served.
  std::vector<StopRequest> stops;
  {
    std::lock_guard lock(mu_);
    if (next_ == batch_.size()) {
      batch_.clear();
      next_ = 0;
      batch_.swap(pending_);
    }
    stops.swap(stop_requests_);
  }
  // New connections are served a slice at a time, the loop's other work in
  // between: a flood of connections that each cost a first pass does not
  // hold up, for a whole queue's worth, the clients the worker already has
  // (an upload waiting for its next turn). A stop takes them all at once.
  const bool all_at_once = stopping_ || !stops.empty();
  const std::size_t end =
      all_at_once ? batch_.size() : std::min(batch_.size(), next_ + kServeSlice);
  while (next_ < end) core_->serve(std::move(batch_[next_++].fd));
  if (all_at_once) {
    // The queue behind the batch too: a stop that finds no connection open
    // ends the worker, and what still waits there would be closed unanswered.
    {
      std::lock_guard lock(mu_);
      batch_.clear();
      next_ = 0;
      batch_.swap(pending_);
    }
    while (next_ < batch_.size()) core_->serve(std::move(batch_[next_++].fd));
  }
  bool more;
  bool room_again = false;
  const std::size_t limit = queue_limit();
  {
    std::lock_guard lock(mu_);
    unserved_ = batch_.size() - next_;
    queue_limit_ = limit;
    // More to serve comes back after what else is ready, by a wake-up of its
    // own: the acceptor wakes the worker only for a queue that was empty.
    more = unserved_ > 0 || !pending_.empty();
    room_again = room_again_locked();
  }
  if (room_again) on_available_(index_);
  if (more) waker_.wake();
  for (StopRequest& s : stops) {
    if (!stopping_) {
      stopping_ = true;
      graceful_ = s.graceful;
      if (graceful_) {
        core_->begin_stop();
        // Without a clock of its own (no descriptor left, say) the stop is
        // checked on the worker's tick instead.
        if (auto clock = start_stop_clock(core_->loop(), &stop_clock_handler_); clock.ok()) {
          stop_clock_ = std::move(clock).value();
        }
      }
    } else if (!s.graceful) {
      graceful_ = false;
    }
    replies_.push_back(std::move(s.reply));
  }
  if (!stops.empty()) {
    if (stop_taking_if_drained()) {
      finish(true);
    } else if (!graceful_) {
      core_->close_all();
      finish(false);
    }
  }
}

std::size_t Worker::queue_limit() const noexcept {
  if (memory_.queued_socket == 0) return kMaxQueued;
  return std::clamp(core_->memory_room() / memory_.queued_socket, kMinQueued, kMaxQueued);
}

void Worker::refresh_queue_limit() {
  const std::size_t limit = queue_limit();
  bool room_again = false;
  {
    std::lock_guard lock(mu_);
    queue_limit_ = limit;
    room_again = room_again_locked();
  }
  if (room_again) on_available_(index_);
}

bool Worker::room_again_locked() noexcept {
  // A full queue made the acceptor pass this worker over: it has room
  // again, unless it holds all the connections it may.
  if (!passed_over_ || pending_.size() + unserved_ >= queue_limit_ ||
      open_connections_.load(std::memory_order_acquire) >= max_connections_) {
    return false;
  }
  passed_over_ = false;
  return true;
}

void Worker::finish(bool clean) {
  finished_ = true;
  for (auto& r : replies_) r.set_value(clean);
  replies_.clear();
}

void Worker::check_stop() {
  if (!stopping_ || finished_) return;
  ++checks_;
  const bool clean = stop_taking_if_drained();
  if (!clean && checks_ < kGraceChecks) return;
  if (!clean) core_->close_all();
  finish(clean);
}

bool Worker::stop_taking_if_drained() {
  // A connection handed over counts from then on, not from when the loop
  // serves it.
  if (core_->connection_count() != 0) return false;
  std::lock_guard lock(mu_);
  if (!pending_.empty() || next_ != batch_.size()) return false;
  // Under the same lock as the look at the queue: one handed over between
  // this answer and the thread's end would be closed unanswered.
  taking_connections_ = false;
  alive_.store(false, std::memory_order_release);
  return true;
}

}  // namespace talomer::server
