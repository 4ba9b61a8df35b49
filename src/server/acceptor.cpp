#include "server/acceptor.hpp"

#include <pthread.h>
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
                   std::function<void(std::size_t)> on_worker_dead)
    : listener_(std::move(listener)),
      max_per_worker_(max_connections_per_worker),
      on_worker_dead_(std::move(on_worker_dead)) {}

Acceptor::~Acceptor() {
  stop();
}

std::optional<IoError> Acceptor::open() {
  if (auto e = poll_.open()) return e;
  return waker_.open();
}

std::optional<IoError> Acceptor::start(std::vector<Worker*> workers) {
  workers_ = std::move(workers);
  for (std::size_t i = 0; i < workers_.size() && i < kMaxWorkers; ++i) available_.set(i);
  try {
    thread_ = std::thread(&Acceptor::run, this);
  } catch (const std::system_error& e) {
    return IoError::custom(ErrorKind::Other, IoError::os(e.code().value()));
  }
  return std::nullopt;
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

void Acceptor::worker_available(std::size_t index) {
  {
    std::lock_guard lock(mu_);
    messages_.push_back({Message::Kind::Available, index});
  }
  waker_.wake();
}

void Acceptor::replace_worker(std::size_t index, Worker* worker) {
  {
    std::lock_guard lock(mu_);
    messages_.push_back({Message::Kind::Replace, index, worker});
  }
  waker_.wake();
}

void Acceptor::run() {
  pthread_setname_np(pthread_self(), "talomer-accept");
  ReadyFlag woken;
  ReadyFlag readable;
  poll_.add(waker_.fd(), EPOLLIN, &woken);
  if (poll_.add(listener_.get(), EPOLLIN, &readable)) listening_ = true;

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
    poll_.poll(timeout);

    if (woken.raised) {
      waker_.drain();
      std::vector<Message> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(messages_);
      }
      for (const Message& m : batch) {
        switch (m.kind) {
          case Message::Kind::Stop:
            running_ = false;
            break;
          case Message::Kind::Available:
            if (m.index < workers_.size() && workers_[m.index]->alive()) available_.set(m.index);
            break;
          case Message::Kind::Replace:
            if (m.index < workers_.size()) {
              workers_[m.index] = m.worker;
              available_.set(m.index);
            }
            break;
        }
      }
      if (!running_) break;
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
        listening_ = poll_.add(listener_.get(), EPOLLIN, &readable);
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
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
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
    if (!hand_off(fd)) ::close(fd);
  }
}

bool Acceptor::hand_off(int fd) {
  const std::size_t n = workers_.size();
  for (std::size_t tries = 0; tries < n; ++tries) {
    std::size_t i = next_;
    next_ = (next_ + 1) % n;
    if (!available_.test(i)) continue;
    Worker* w = workers_[i];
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
