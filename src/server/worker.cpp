#include "server/worker.hpp"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "common/fatal.hpp"
#include "server/worker_core.hpp"

namespace talomer::server {

namespace {
// Graceful stop: checked one second after it began and then every second,
// for at most this many checks (30 s).
constexpr int kGraceChecks = 30;

// Fires every second from now on.
int start_stop_clock() {
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return -1;
  itimerspec spec{};
  spec.it_interval.tv_sec = 1;
  spec.it_value.tv_sec = 1;
  if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

Worker::Worker(std::size_t index, http::ApplicationFactory factory, std::size_t max_connections,
               std::function<void(std::size_t)> on_available)
    : index_(index),
      factory_(factory),
      max_connections_(max_connections),
      on_available_(std::move(on_available)) {}

Worker::~Worker() {
  join();
  std::lock_guard lock(mu_);
  for (Pending& p : pending_) ::close(p.fd);
}

std::optional<std::string> Worker::start() {
  if (auto e = waker_.open())
    return "failed to create the worker's wake-up channel: " + e->display();
  std::promise<std::optional<std::string>> ready;
  auto ready_future = ready.get_future();
  thread_ = std::thread(&Worker::thread_main, this, std::move(ready));
  return ready_future.get();
}

void Worker::thread_main(std::promise<std::optional<std::string>> ready) {
  char name[16];
  std::snprintf(name, sizeof name, "talomer-w%zu", index_);
  pthread_setname_np(pthread_self(), name);
  bool reported = false;
  try {
    WorkerCore core(factory_());
    if (auto e = core.open()) {
      std::string text = "failed to build the worker's runtime: " + e->display();
      write_fatal_diagnostic(text);
      ready.set_value(text);
      return;
    }
    // Edge-triggered: every wake-up is a write, and every write raises a
    // new edge, so the counter need not be read back on each hand-off (it
    // cannot come near its limit of 2^64 - 2).
    if (!core.loop().add(waker_.fd(), EPOLLIN | EPOLLET, this)) {
      std::string text =
          "failed to watch the worker's wake-up channel: " + IoError::os(errno).display();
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
    };
    core_ = &core;
    alive_.store(true, std::memory_order_release);
    reported = true;
    ready.set_value(std::nullopt);
    while (!finished_) {
      if (!core.run_once(-1)) throw std::runtime_error("event loop failed");
    }
    core_ = nullptr;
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
  alive_.store(false, std::memory_order_release);
  // Connections handed over but not yet served would wait forever: close them.
  std::vector<Pending> orphans;
  {
    std::lock_guard lock(mu_);
    taking_connections_ = false;
    orphans.swap(pending_);
  }
  for (const Pending& p : orphans) {
    ::close(p.fd);
    open_connections_.fetch_sub(1, std::memory_order_acq_rel);
  }
  for (auto& r : replies_) r.set_value(false);
  replies_.clear();
}

std::optional<std::size_t> Worker::hand_off(int fd) {
  bool was_empty;
  std::size_t open;
  {
    std::lock_guard lock(mu_);
    if (!taking_connections_) return std::nullopt;
    // Counted before the worker can see it, so that its end is never
    // counted first.
    open = open_connections_.fetch_add(1, std::memory_order_acq_rel) + 1;
    was_empty = pending_.empty();
    pending_.push_back({fd});
  }
  // A queue that was not empty has a wake-up on its way already: the
  // worker takes the whole queue at once.
  if (was_empty) waker_.wake();
  return open;
}

std::future<bool> Worker::request_stop(bool graceful) {
  std::promise<bool> reply;
  auto f = reply.get_future();
  {
    std::lock_guard lock(mu_);
    if (!alive()) {
      reply.set_value(true);
      return f;
    }
    stop_requests_.push_back({graceful, std::move(reply)});
  }
  waker_.wake();
  return f;
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::on_events(std::uint32_t) {
  // The two queues trade places, so both keep their capacity: handing
  // connections over allocates nothing once they have grown.
  std::vector<Pending>& batch = batch_;
  batch.clear();
  std::vector<StopRequest> stops;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
    stops.swap(stop_requests_);
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      core_->serve(batch[i].fd);
    } catch (...) {
      std::lock_guard lock(mu_);
      pending_.insert(pending_.end(), batch.begin() + std::ptrdiff_t(i) + 1, batch.end());
      throw;
    }
  }
  for (StopRequest& s : stops) {
    if (!stopping_) {
      stopping_ = true;
      graceful_ = s.graceful;
      if (graceful_) {
        core_->begin_stop();
        stop_clock_.reset(start_stop_clock());
        if (stop_clock_) core_->loop().add(stop_clock_.get(), EPOLLIN, &stop_clock_handler_);
      }
    } else if (!s.graceful) {
      graceful_ = false;
    }
    replies_.push_back(std::move(s.reply));
  }
  if (!stops.empty()) {
    if (core_->connection_count() == 0) {
      finish(true);
    } else if (!graceful_) {
      core_->drop_all();
      finish(false);
    }
  }
}

void Worker::finish(bool clean) {
  finished_ = true;
  for (auto& r : replies_) r.set_value(clean);
  replies_.clear();
}

void Worker::check_stop() {
  if (!stopping_ || finished_) return;
  ++checks_;
  const bool clean = core_->connection_count() == 0;
  if (!clean && checks_ < kGraceChecks) return;
  if (!clean) core_->drop_all();
  finish(clean);
}

}  // namespace talomer::server
