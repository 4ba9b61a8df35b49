/*
 * Wraps epoll and eventfd for a single-threaded loop. Registration stores a handler pointer in the
 * kernel's event entry, and polling calls back through it. A wake from elsewhere makes the eventfd
 * readable, which ends the wait.
 */
#include "server/event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace talomer::server {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Waker::open() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return IoError::os(errno);
  fd_.reset(fd);
  return {};
}

void Waker::wake() const noexcept {
  std::uint64_t one = 1;
  // A full counter already means "woken"; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void Waker::drain() const noexcept {
  // Nothing to read (EAGAIN) means another drain came first: as good.
  std::uint64_t value;
  // One read returns the whole counter and zeroes it, so three wakes need one drain.
  [[maybe_unused]] ssize_t n = ::read(fd_.get(), &value, sizeof value);
}

Status EventLoop::open() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return IoError::os(errno);
  epoll_.reset(fd);
  return {};
}

Status EventLoop::add(int fd, std::uint32_t events, EventHandler* handler) {
  epoll_event ev{};
  ev.events = events;
  // The pointer is borrowed: the handler must outlive its registration.
  ev.data.ptr = handler;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return IoError::os(errno);
  return {};
}

void EventLoop::remove(int fd) noexcept {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

Status EventLoop::poll(int timeout_ms) {
  constexpr int kMaxEvents = 128;
  // With 200 descriptors ready, one call handles 128; the others stay ready for the next.
  epoll_event events[kMaxEvents];
  int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return {};
    return IoError::os(errno);
  }
  for (int i = 0; i < n; ++i) {
    static_cast<EventHandler*>(events[i].data.ptr)->on_events(events[i].events);
  }
  return {};
}

}  // namespace talomer::server
