// One worker on its own thread, driven directly: what it takes from the
// acceptor once its loop is over.

#include "server/worker.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "server/transport.hpp"

namespace talomer::server {
namespace {

using namespace std::chrono_literals;

// The application's end waits until the test lets it go, so that the test
// acts while the worker's connections are being closed.
std::atomic<bool> g_ending{false};
std::atomic<bool> g_let_go{false};

class FailingService final : public http::Service {
 public:
  ~FailingService() override {
    g_ending = true;
    for (int i = 0; i < 500 && !g_let_go; ++i) std::this_thread::sleep_for(10ms);
  }
  void dispatch(const http::Request&, http::Response&) override { throw std::bad_alloc(); }
};

http::Application failing_application() {
  return {std::make_unique<FailingService>(), {}};
}

TEST(Worker, TakesNoConnectionOnceItsLoopIsOver) {
  Worker worker(
      0, &failing_application, 16, {}, [](std::size_t) {}, [] {});
  ASSERT_TRUE(worker.start().ok());
  // A request makes the application fail: the worker's loop ends.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd request(pair[0]);
  UniqueFd client(pair[1]);
  const std::string get = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(client.get(), get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  ASSERT_TRUE(worker.hand_off(request).has_value());
  for (int i = 0; i < 500 && !g_ending; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(g_ending) << "the application did not end";
  // While the worker is still closing, a new connection is refused and
  // stays the acceptor's, to offer to another worker.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd next(pair[0]);
  UniqueFd next_client(pair[1]);
  EXPECT_FALSE(worker.hand_off(next).has_value());
  EXPECT_TRUE(next) << "taken, to be closed unanswered";
  EXPECT_FALSE(worker.alive());
  g_let_go = true;
  worker.join();
}

}  // namespace
}  // namespace talomer::server
