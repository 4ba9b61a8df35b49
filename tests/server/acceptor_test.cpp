// The acceptor on its own, over descriptors that tests choose.

#include "server/acceptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

namespace talomer::server {
namespace {

// A descriptor that cannot accept would leave a thread that never accepts
// (the thread waits in accept itself): starting reports it instead, and no
// thread is left behind to stop.
TEST(Acceptor, DescriptorThatCannotAcceptFailsTheStart) {
  struct Case {
    const char* what;
    UniqueFd fd;
    int error;
  };
  Case cases[] = {
      {"not a socket", UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), ENOTSOCK},
      {"a socket that does not listen",
       UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), EINVAL},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.fd);
    Acceptor acceptor(
        std::move(c.fd), 1,
        [](std::size_t) { ADD_FAILURE() << "no worker was handed anything"; },
        [](const IoError& e) { ADD_FAILURE() << e.display(); });
    ASSERT_TRUE(acceptor.open().ok());
    const Status started = acceptor.start({});
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().os_code(), c.error) << started.error().display();
    acceptor.stop();
  }
}

}  // namespace
}  // namespace talomer::server
