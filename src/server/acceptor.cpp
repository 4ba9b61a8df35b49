#include "server/acceptor.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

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
  // The acceptor sleeps in accept itself rather than in its poll: one call
  // per connection instead of a wait, the accept and a last accept that
  // finds the backlog empty. So the socket blocks from here on; the poll
  // keeps only the wake-up channel, for the times when nothing may be
  // accepted (no worker available, a pause after an error). Both are
  // checked before the thread exists: a thread that could not be woken
  // would never see the stop, and one without a listening socket would
  // never accept.
  int accepting = 0;
  socklen_t size = sizeof accepting;
  if (::getsockopt(listener_.get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0) {
    return IoError::os(errno);
  }
  if (!accepting) return IoError::os(EINVAL);
  const int flags = ::fcntl(listener_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return IoError::os(errno);
  }
  if (auto added = poll_.add(waker_.fd(), EPOLLIN, &woken_); !added.ok()) return added;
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
    // A socket that no longer listens ends a blocked accept (and any later
    // one) at once; connections still in the backlog are reset, as closing
    // it would, and new attempts are refused from here on.
    ::shutdown(listener_.get(), SHUT_RD);
    thread_.join();
  }
  listener_.reset();
}

void Acceptor::worker_available(std::size_t index) {
  {
    std::lock_guard lock(mu_);
    messages_.push_back({Message::Kind::Available, index});
  }
  waker_.wake();
}

void Acceptor::replace_worker(std::size_t index, std::shared_ptr<Worker> worker) {
  {
    std::lock_guard lock(mu_);
    messages_.push_back({Message::Kind::Replace, index, std::move(worker)});
  }
  waker_.wake();
}

bool Acceptor::take_messages() {
  {
    std::lock_guard lock(mu_);
    if (messages_.empty()) return true;
    batch_.swap(messages_);
  }
  bool go_on = true;
  for (Message& m : batch_) {
    switch (m.kind) {
      case Message::Kind::Stop:
        go_on = false;
        break;
      case Message::Kind::Available:
        if (m.index < workers_.size() && workers_[m.index]->alive()) available_.set(m.index);
        break;
      case Message::Kind::Replace:
        if (m.index < workers_.size()) {
          workers_[m.index] = std::move(m.worker);
          available_.set(m.index);
        }
        break;
    }
  }
  batch_.clear();
  return go_on;
}

void Acceptor::run() {
  pthread_setname_np(pthread_self(), "talomer-accept");
  // A new connection does not preempt the worker that runs on this
  // processor: the acceptor runs once that worker has finished its turn (or
  // at the next scheduler tick) and takes every connection that arrived
  // meanwhile, instead of two thread switches for each one. A processor
  // with nothing else to do runs it at once all the same. Without the
  // policy (not allowed by a seccomp filter, say) it only costs more.
  sched_param no_priority{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &no_priority);

  auto paused_since = std::chrono::steady_clock::now();
  // Messages are taken before every accept: a worker that became available
  // or was replaced while the acceptor slept in accept counts for the
  // connection that woke it.
  while (take_messages()) {
    int wait_ms = -1;
    if (paused_) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - paused_since)
                              .count();
      if (waited >= kAcceptPauseMs) {
        paused_ = false;
      } else {
        wait_ms = int(kAcceptPauseMs - waited);
      }
    }
    // Accept only while some worker can take a connection and no pause
    // holds; otherwise new connections wait in the kernel's backlog.
    if (!paused_ && any_available()) {
      accept_one();
      if (paused_) paused_since = std::chrono::steady_clock::now();
      continue;
    }
    woken_.raised = false;
    if (auto polled = poll_.poll(wait_ms); !polled.ok()) {
      // It would fail again at once, for good: the controller ends the
      // process rather than let this thread spin.
      on_failure_(polled.error());
      break;
    }
    if (woken_.raised) waker_.drain();
  }
}

void Acceptor::accept_one() {
  UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (fd) {
    // A connection that no worker took closes with `fd`.
    hand_off(fd);
    return;
  }
  const int err = errno;
  // Connections that failed before we took them, and interrupted calls,
  // are passed over.
  if (err == ECONNREFUSED || err == ECONNABORTED || err == ECONNRESET || err == EINTR ||
      err == EPROTO || err == EAGAIN || err == EWOULDBLOCK) {
    return;
  }
  // Out of descriptors or memory: rest, and let the backlog hold them. (A
  // stop ends the accept this way too, and is seen before the rest.)
  paused_ = true;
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
    if (const auto open = w->hand_off(fd)) {
      if (*open >= max_per_worker_) available_.reset(i);
      return true;
    }
    // Its thread ended between the check and the hand-off.
    available_.reset(i);
    on_worker_dead_(i);
  }
  return false;
}

}  // namespace talomer::server
