#include "server/acceptor.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "server/worker.hpp"

namespace talomer::server {

namespace {
// After an accept error the listening socket rests this long.
constexpr int kAcceptPauseMs = 500;

}  // namespace

Acceptor::Acceptor(UniqueFd listener, std::size_t max_connections_per_worker,
                   std::function<void(std::size_t)> on_worker_dead,
                   std::function<void(const IoError&)> on_failure)
    : listener_(std::move(listener)),
      max_per_worker_(max_connections_per_worker),
      on_worker_dead_(std::move(on_worker_dead)),
      on_failure_(std::move(on_failure)) {}

Acceptor::~Acceptor() {
  stop();
}

Status Acceptor::open() {
  if (auto opened = poll_.open(); !opened.ok()) return opened;
  return waker_.open();
}

Status Acceptor::start(std::vector<std::shared_ptr<Worker>> workers) {
  // Registered before the thread exists: a thread that could not be woken
  // would never see the stop, and one without the listening socket would
  // never accept.
  if (auto added = poll_.add(waker_.fd(), EPOLLIN, &woken_); !added.ok()) return added;
  if (auto added = poll_.add(listener_.get(), EPOLLIN, &readable_); !added.ok()) return added;
  listening_ = true;
  workers_ = std::move(workers);
  for (std::size_t i = 0; i < workers_.size() && i < kMaxWorkers; ++i) available_.set(i);
  try {
    thread_ = std::thread(&Acceptor::run, this);
  } catch (const std::system_error& e) {
    return IoError::custom(ErrorKind::Other, IoError::os(e.code().value()));
  }
  return {};
}

void Acceptor::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      messages_.push_back({Message::Kind::Stop});
    }
    waker_.wake();
    thread_.join();
  }
  listener_.reset();
}

void Acceptor::worker_available(std::size_t index) noexcept {
  if (index >= kMaxWorkers) return;
  room_notices_[index / 64].fetch_or(std::uint64_t{1} << (index % 64), std::memory_order_release);
  waker_.wake();
}

void Acceptor::replace_worker(std::size_t index, std::shared_ptr<Worker> worker) {
  {
    std::lock_guard lock(mu_);
    messages_.push_back({Message::Kind::Replace, index, std::move(worker)});
  }
  waker_.wake();
}

void Acceptor::run() {
  pthread_setname_np(pthread_self(), "talomer-accept");
  // A new connection does not preempt the worker that runs on this
  // processor: the acceptor runs once that worker has finished its turn (or
  // at the next scheduler tick) and takes every connection that arrived
  // meanwhile in one pass, instead of two thread switches for each one. A
  // processor with nothing else to do runs it at once all the same. Without
  // the policy (refused by a seccomp filter, say) it only costs more.
  sched_param no_priority{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &no_priority);
  ReadyFlag& woken = woken_;
  ReadyFlag& readable = readable_;

  auto paused_since = std::chrono::steady_clock::now();
  while (running_) {
    int timeout = -1;
    if (paused_) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - paused_since)
                        .count();
      timeout = waited >= kAcceptPauseMs ? 0 : int(kAcceptPauseMs - waited);
    }
    woken.raised = readable.raised = false;
    if (auto polled = poll_.poll(timeout); !polled.ok()) {
      // It would fail again at once, for good: the controller ends the
      // process rather than let this thread spin.
      on_failure_(polled.error());
      break;
    }

    if (woken.raised) {
      waker_.drain();
      std::vector<Message> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(messages_);
      }
      for (Message& m : batch) {
        switch (m.kind) {
          case Message::Kind::Stop:
            running_ = false;
            break;
          case Message::Kind::Replace:
            if (m.index < workers_.size()) {
              workers_[m.index] = std::move(m.worker);
              available_.set(m.index);
            }
            break;
        }
      }
      if (!running_) break;
      for (std::size_t word = 0; word < room_notices_.size(); ++word) {
        std::uint64_t bits = room_notices_[word].exchange(0, std::memory_order_acquire);
        while (bits) {
          const std::size_t i = word * 64 + std::size_t(std::countr_zero(bits));
          bits &= bits - 1;
          if (i < workers_.size() && workers_[i]->alive()) available_.set(i);
        }
      }
    }
    if (paused_) {
      auto waited = std::chrono::steady_clock::now() - paused_since;
      if (waited >= std::chrono::milliseconds(kAcceptPauseMs)) paused_ = false;
    }
    if (readable.raised && !paused_) {
      accept_pass();
      if (paused_) paused_since = std::chrono::steady_clock::now();
    }
    // Listen only while some worker can take a connection and no pause holds;
    // otherwise new connections wait in the kernel's backlog.
    bool want = !paused_ && any_available();
    if (want != listening_) {
      if (want) {
        listening_ = poll_.add(listener_.get(), EPOLLIN, &readable).ok();
        if (!listening_) {
          // Out of kernel memory for the watch: rest as after an accept
          // error, and try again then.
          paused_ = true;
          paused_since = std::chrono::steady_clock::now();
        }
      } else {
        poll_.remove(listener_.get());
        listening_ = false;
      }
    }
  }
  if (listening_) poll_.remove(listener_.get());
  listening_ = false;
}

void Acceptor::accept_pass() {
  while (any_available()) {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      // Connections that failed before we took them are passed over.
      if (err == ECONNREFUSED || err == ECONNABORTED || err == ECONNRESET || err == EINTR ||
          err == EPROTO) {
        continue;
      }
      // Out of descriptors or memory: rest, and let the backlog hold them.
      paused_ = true;
      return;
    }
    // A connection that no worker took closes with `fd`.
    hand_off(fd);
  }
}

bool Acceptor::hand_off(UniqueFd& fd) {
  const std::size_t n = workers_.size();
  for (std::size_t tries = 0; tries < n; ++tries) {
    std::size_t i = next_;
    next_ = (next_ + 1) % n;
    if (!available_.test(i)) continue;
    Worker* w = workers_[i].get();
    if (!w->alive()) {
      available_.reset(i);
      on_worker_dead_(i);
      continue;
    }
    if (const auto taken = w->hand_off(fd)) {
      if (taken->open >= max_per_worker_ || taken->queue_full) available_.reset(i);
      return true;
    }
    // Its thread ended between the check and the hand-off.
    available_.reset(i);
    on_worker_dead_(i);
  }
  return false;
}

}  // namespace talomer::server
