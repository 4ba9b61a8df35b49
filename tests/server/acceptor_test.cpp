// The acceptor on its own, over descriptors that tests choose.

#include "server/acceptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace talomer::server {
namespace {

// A listening descriptor that the event poll cannot watch would leave a
// thread that never accepts: starting reports it instead, and no thread is
// left behind to stop.
TEST(Acceptor, ListenerThatCannotBeWatchedFailsTheStart) {
  Acceptor acceptor(
      UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), 1,
      [](std::size_t) { ADD_FAILURE() << "no worker was handed anything"; },
      [](const IoError& e) { ADD_FAILURE() << e.display(); });
  ASSERT_TRUE(acceptor.open().ok());
  const Status started = acceptor.start({});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().os_code(), EPERM) << started.error().display();
  acceptor.stop();
}

}  // namespace
}  // namespace talomer::server
