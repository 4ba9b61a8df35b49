// Serving a kept-alive connection must not touch the heap once its buffers
// have been taken from the worker's pools: the whole request path (read,
// parse, dispatch, response head, write) counted on the serving thread.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "server/acceptor.hpp"
#include "server/worker_core.hpp"
#include "support/allocation_counter.hpp"
#include "web/router.hpp"

namespace talomer::server {
namespace {

constexpr std::string_view kRound =
    "GET / HTTP/1.1\r\nHost: x\r\nAccept: text/html\r\n\r\n"
    "POST /formular HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 14\r\n\r\nmunicipio=Cali"
    "POST /formular HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n0\r\n\r\n"
    "POST /formular HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n"
    "HEAD /nada?x=%41 HTTP/1.1\r\n\r\n";

TEST(SteadyState, KeptAliveConnectionServesWithoutAllocating) {
  WorkerClock clock;
  WorkerCore core(web::make_application(), clock);
  ASSERT_TRUE(core.open().ok());
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  core.serve(UniqueFd(fds[0]));
  const int client = fds[1];

  std::string answers;
  char buf[65536];
  const auto round = [&] {
    ASSERT_EQ(::write(client, kRound.data(), kRound.size()), ssize_t(kRound.size()));
    for (int turns = 0; turns < 100; ++turns) {
      allocation_counter::counting = true;
      ASSERT_TRUE(core.run_once(0).ok());
      allocation_counter::counting = false;
      ssize_t n;
      while ((n = ::read(client, buf, sizeof buf)) > 0) answers.append(buf, std::size_t(n));
      if (answers.find("HTTP/1.1 404") != std::string::npos) break;
    }
  };

  round();  // buffers come from the pools here
  ASSERT_NE(answers.find("HTTP/1.1 404"), std::string::npos) << answers;
  answers.reserve(1 << 20);
  answers.clear();

  allocation_counter::allocations = 0;
  for (int i = 0; i < 50; ++i) {
    round();
    ASSERT_NE(answers.find("HTTP/1.1 404"), std::string::npos);
    answers.clear();
  }
  EXPECT_EQ(allocation_counter::allocations, 0u);
  EXPECT_EQ(core.connection_count(), 1u);
  ::close(client);
}

// A connection that waits (silent since it was accepted, or idle between
// requests) holds no buffer: only its own small record, so that many
// waiting connections cost little.
TEST(SteadyState, WaitingConnectionsHoldNoBuffers) {
  WorkerClock clock;
  WorkerCore core(web::make_application(), clock);
  ASSERT_TRUE(core.open().ok());
  constexpr int kConnections = 200;
  std::vector<int> clients;
  clients.reserve(kConnections);

  allocation_counter::held_bytes = 0;
  allocation_counter::counting = true;
  for (int i = 0; i < kConnections; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    core.serve(UniqueFd(fds[0]));
    clients.push_back(fds[1]);
  }
  ASSERT_TRUE(core.run_once(0).ok());
  allocation_counter::counting = false;
  const long long silent = allocation_counter::held_bytes / kConnections;

  const std::string_view request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  char buf[8192];
  allocation_counter::counting = true;
  for (int c : clients) {
    ASSERT_EQ(::write(c, request.data(), request.size()), ssize_t(request.size()));
    ASSERT_TRUE(core.run_once(0).ok());
  }
  allocation_counter::counting = false;
  for (int c : clients) {
    ASSERT_GT(::read(c, buf, sizeof buf), 0);
  }
  const long long idle = allocation_counter::held_bytes / kConnections;

  std::printf("held per connection: %lld bytes silent, %lld bytes idle after one answer\n", silent,
              idle);
  EXPECT_LE(silent, 512);
  EXPECT_LE(idle, 512);
  EXPECT_EQ(core.connection_count(), std::size_t(kConnections));
  for (int c : clients) ::close(c);
}

// The end of a connection runs where nothing may fail (its release cannot
// throw, and memory may be what is short): it takes nothing from the heap,
// nor does telling the acceptor that a worker has room again.
TEST(SteadyState, ConnectionsEndWithoutAllocating) {
  WorkerClock clock;
  WorkerCore core(web::make_application(), clock);
  ASSERT_TRUE(core.open().ok());
  constexpr int kConnections = 300;
  std::vector<int> clients;
  for (int i = 0; i < kConnections; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    core.serve(UniqueFd(fds[0]));
    clients.push_back(fds[1]);
  }
  for (int c : clients) ::close(c);
  allocation_counter::allocations = 0;
  allocation_counter::counting = true;
  for (int turn = 0; turn < 20 && core.connection_count() > 0; ++turn) {
    ASSERT_TRUE(core.run_once(100).ok());
  }
  allocation_counter::counting = false;
  EXPECT_EQ(core.connection_count(), 0u);
  EXPECT_EQ(allocation_counter::allocations, 0u);

  // Connections that start and end within one batch of hand-offs (a client
  // that connects, sends its request and closes at once) are freed only
  // after the batch: however many there are, each costs its own object and
  // nothing more, also beyond the most connections it has had open at once.
  for (int i = 0; i < 1000; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    allocation_counter::allocations = 0;
    allocation_counter::counting = true;
    core.serve(UniqueFd(pair[0]));
    allocation_counter::counting = false;
    ASSERT_EQ(core.connection_count(), 0u) << "ended in its first pass";
    ASSERT_EQ(allocation_counter::allocations, 1u) << "connection " << i;
  }
  ASSERT_TRUE(core.run_once(0).ok());

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  Acceptor acceptor(
      UniqueFd(fds[0]), 1, [](std::size_t) {}, [](const IoError&) {});
  ASSERT_TRUE(acceptor.open().ok());
  allocation_counter::allocations = 0;
  allocation_counter::counting = true;
  for (std::size_t i = 0; i < 100; ++i) acceptor.worker_available(i % 3);
  allocation_counter::counting = false;
  EXPECT_EQ(allocation_counter::allocations, 0u);
}

}  // namespace
}  // namespace talomer::server
