/*
 * Passes a stop signal from its handler to ordinary code through two lock-free atomics, the
 * descriptor to wake and the first signal's number.
 */
#include "server/signals.hpp"

#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdint>

namespace talomer::server {

namespace {
std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int signo) {
  // The write() below may change the errno of the code this interrupts.
  int saved = errno;
  int expected = 0;
  // Succeeds only from 0: SIGTERM, then SIGINT, leaves SIGTERM.
  g_first_signal.compare_exchange_strong(expected, signo);
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  errno = saved;
}
}  // namespace

StopSignals::StopSignals(int wake_fd) noexcept {
  // Set before the handlers go in, so the first delivery can wake.
  g_wake_fd.store(wake_fd);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM, SIGQUIT}) sigaction(signo, &sa, nullptr);
}

StopSignals::~StopSignals() {
  // At -1 the handler skips its write.
  g_wake_fd.store(-1);
}

int StopSignals::first() const noexcept {
  return g_first_signal.load();
}

}  // namespace talomer::server
