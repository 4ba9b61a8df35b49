// The socket transport over a real loopback connection: what a connection
// whose reading pauses, or whose answers wait, asks of the kernel.

#include "server/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace talomer::server {
namespace {

using namespace std::chrono_literals;

struct Meminfo {
  std::uint32_t rmem_alloc = 0;
  std::uint32_t rcvbuf = 0;
};

Meminfo meminfo(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len), 0);
  return {info[SK_MEMINFO_RMEM_ALLOC], info[SK_MEMINFO_RCVBUF]};
}

// A listener left to the kernel's default receive queue, as the server's is,
// one connection to it, and the accepted end as a transport.
class HeldInputTest : public testing::Test {
 protected:
  void SetUp() override {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    client_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(client_);
    (void)::connect(client_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    ASSERT_TRUE(accepted);
    server_fd_ = accepted.get();
    server_.adopt(std::move(accepted));
  }

  // Writes as much as the connection takes for `period`; returns the bytes.
  std::size_t send_for(std::chrono::milliseconds period) {
    const std::string block(16 * 1024, 'u');
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::send(client_.get(), block.data(), block.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent += std::size_t(n);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return sent;
  }

  UniqueFd client_;
  SocketTransport server_;
  int server_fd_ = -1;
};

TEST_F(HeldInputTest, WhatCameBeforeIsReportedAndTheQueueDoesNotGrowWhileUnread) {
  // Input that came while the server was still reading, and stays unread.
  (void)send_for(100ms);
  int queued = 0;
  ASSERT_EQ(::ioctl(server_fd_, FIONREAD, &queued), 0);
  const std::size_t before = std::size_t(queued);
  ASSERT_GT(before, 32u * 1024) << "the default receive queue took less than 32 KiB";
  const std::uint32_t size = meminfo(server_fd_).rcvbuf;
  const std::size_t reach = server_.pause_input();
  // The kernel counts each packet's bookkeeping too: never less than the
  // bytes, and never less than the queue's size.
  EXPECT_GE(reach, before);
  EXPECT_GE(reach, size);
  // The queue is left to the kernel: not fixed, so that its autotuning goes
  // on once it is read again.
  int asked = 0;
  socklen_t len = sizeof asked;
  ASSERT_EQ(::getsockopt(server_fd_, SOL_SOCKET, SO_RCVBUF, &asked, &len), 0);
  EXPECT_EQ(std::uint32_t(asked), size);

  // The client keeps sending: while nothing is read, the kernel takes no
  // more than the reach, short of a packet.
  (void)send_for(500ms);
  const Meminfo after = meminfo(server_fd_);
  EXPECT_EQ(after.rcvbuf, size) << "the queue does not grow while it is not read";
  EXPECT_LE(after.rmem_alloc, reach + SocketTransport::kOnePacket) << "reach " << reach;

  // Nothing that was taken is lost: it is all there to read, in order.
  std::string got(before + 4096, '\0');
  std::size_t total = 0;
  for (;;) {
    const IoResult r = server_.read({got.data(), got.size()});
    if (r.status != IoStatus::Done) break;
    total += r.bytes;
  }
  EXPECT_GE(total, before);
}

// What the kernel holds of the server's answers is what the client has not
// taken yet, and nothing once it has read them.
TEST_F(HeldInputTest, WhatWasWrittenAndNotTakenIsReportedUntilTheClientReads) {
  EXPECT_EQ(server_.send_queued(), 0u);
  // Written until the client's queue and then the server's are full.
  const std::string answers(16 * 1024, 'a');
  std::size_t written = 0;
  for (;;) {
    const IoResult w = server_.write(answers);
    if (w.status != IoStatus::Done) break;
    written += w.bytes;
  }
  const std::size_t queued = server_.send_queued();
  EXPECT_GE(queued, 16u * 1024) << "the server's send queue is full: " << written << " written";

  std::string got(answers.size(), '\0');
  std::size_t total = 0;
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (total < written && std::chrono::steady_clock::now() < end) {
    const ssize_t n = ::recv(client_.get(), got.data(), got.size(), 0);
    if (n > 0) {
      total += std::size_t(n);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(total, written);
  std::size_t left = queued;
  for (int i = 0; i < 200 && left > 0; ++i) {
    std::this_thread::sleep_for(5ms);
    left = server_.send_queued();
  }
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace talomer::server
