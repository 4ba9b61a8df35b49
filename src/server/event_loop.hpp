#pragma once
// A single-threaded event loop over epoll, and the small descriptor types
// it is used with.

#include <sys/epoll.h>

#include <cstdint>

#include "common/result.hpp"

namespace talomer::server {

// Owns a file descriptor; closes it once.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Something registered with an event loop.
class EventHandler {
 public:
  virtual void on_events(std::uint32_t events) = 0;

 protected:
  ~EventHandler() = default;
};

// A handler that only records that its descriptor became ready; loops that
// watch a couple of descriptors check these flags after each poll.
class ReadyFlag final : public EventHandler {
 public:
  void on_events(std::uint32_t) override { raised = true; }
  bool raised = false;
};

// An eventfd used to wake a loop from another thread (or a signal handler).
class Waker {
 public:
  Status open();
  int fd() const noexcept { return fd_.get(); }
  void wake() const noexcept;  // async-signal-safe
  void drain() const noexcept;

 private:
  UniqueFd fd_;
};

class EventLoop {
 public:
  Status open();

  Status add(int fd, std::uint32_t events, EventHandler* handler);
  // Only fails for a descriptor that is not registered, which is then
  // already as the caller wants it.
  void remove(int fd) noexcept;

  // Waits up to `timeout_ms` (-1: without limit) and runs the handlers of
  // the descriptors that are ready. A signal ends the wait early without an
  // error; any other failure of the wait is returned, and repeats on every
  // later call (the loop's descriptor is unusable).
  Status poll(int timeout_ms);

  int fd() const noexcept { return epoll_.get(); }

 private:
  UniqueFd epoll_;
};

}  // namespace talomer::server
