// The stop-signal listener's one owner: it wakes the controller while it
// lives, and when it goes, by any way out, the signals stay caught but wake
// no one, so no handler writes to a descriptor that may be closed and
// reused by then.

#include "server/signals.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "server/event_loop.hpp"

namespace talomer::server {
namespace {

// The wake-ups counted on `fd` since the last call; 0 when there were none.
std::uint64_t wake_ups(int fd) {
  std::uint64_t n = 0;
  if (::read(fd, &n, sizeof n) != sizeof n) {
    EXPECT_EQ(errno, EAGAIN);
    return 0;
  }
  return n;
}

TEST(StopSignals, WakeWhileOwnedAndAreMutedWhenTheOwnerGoes) {
  const UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(wake);
  try {
    StopSignals signals(wake.get());
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(wake_ups(wake.get()), 1u);
    EXPECT_EQ(signals.first(), SIGTERM);
    // A later one wakes again but does not change the kind of stop.
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(wake_ups(wake.get()), 1u);
    EXPECT_EQ(signals.first(), SIGTERM);
    // The owner goes by an exception, as in a fatal stop.
    throw std::runtime_error("fatal");
  } catch (const std::runtime_error&) {
  }
  // Still caught (the test process lives on), and nobody is woken.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(wake_ups(wake.get()), 0u);
}

}  // namespace
}  // namespace talomer::server
