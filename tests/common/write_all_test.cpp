/*
 * Sends a text through a pipe to check that it arrives whole, then writes to a closed descriptor
 * to check that the failure leaves its cause in errno.
 */
#include "common/write_all.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace talomer {
namespace {

TEST(WriteAll, WritesTheWholeTextThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text(1 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string received;
  // Must run during the write: 1 MiB exceeds a default pipe's capacity, so an undrained write
  // would block.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, std::size_t(n));
  });
  EXPECT_TRUE(write_all(fds[1], text));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, text);
}

TEST(WriteAll, FailsWithTheWriteError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  errno = 0;
  EXPECT_FALSE(write_all(fds[1], "x"));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace talomer
