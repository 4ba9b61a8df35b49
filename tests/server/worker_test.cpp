// One worker on its own thread, driven directly: what it takes from the
// acceptor once its loop is over.

#include "server/worker.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/transport.hpp"
#include "support/http_text.hpp"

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

// A handler that holds the worker's loop until the test lets it go.
std::atomic<bool> g_holding{false};
std::atomic<bool> g_release{false};

class HoldingService final : public http::Service {
 public:
  void dispatch(const http::Request&, http::Response& response) override {
    g_holding = true;
    for (int i = 0; i < 500 && !g_release; ++i) std::this_thread::sleep_for(10ms);
    response.reset(404);
  }
};

http::Application holding_application() {
  return {std::make_unique<HoldingService>(), {}};
}

TEST(Worker, ConnectionsWaitingForItsLoopAreBounded) {
  // Two descriptors per connection, as many connections as may wait.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * Worker::kMaxQueued + 64) GTEST_SKIP() << "too few descriptors";
  std::atomic<int> available{0};
  Worker worker(
      0, &holding_application, 100000, {}, [&](std::size_t) { ++available; }, [] {});
  ASSERT_TRUE(worker.start().ok());
  std::vector<UniqueFd> clients;
  const auto hand_off_one = [&](const std::string& request) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd server(pair[0]);
    clients.emplace_back(pair[1]);
    if (!request.empty()) {
      EXPECT_EQ(::send(pair[1], request.data(), request.size(), MSG_NOSIGNAL),
                ssize_t(request.size()));
    }
    return worker.hand_off(server);
  };
  // The loop is held by a request; what comes next waits for it.
  ASSERT_TRUE(hand_off_one("GET / HTTP/1.1\r\n\r\n").has_value());
  for (int i = 0; i < 500 && !g_holding; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(g_holding);
  const std::string get = "GET / HTTP/1.1\r\n\r\n";
  for (std::size_t i = 1; i < Worker::kMaxQueued; ++i) {
    const auto taken = hand_off_one(get);
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(taken->queue_full) << i;
  }
  const auto last = hand_off_one(get);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->queue_full) << "the acceptor passes it over from here";
  EXPECT_EQ(last->open, Worker::kMaxQueued + 1);
  // The loop goes on and takes them all: there is room again.
  g_release = true;
  for (int i = 0; i < 500 && available == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(available, 1);
  // More come while it serves them, a slice at a time: every one of them,
  // queued before or after, is answered.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(hand_off_one(get).has_value());
  std::size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    std::string got;
    char buf[256];
    while (got.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::recv(clients[i].get(), buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, std::size_t(n));
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    if (got.starts_with("HTTP/1.1 404 ")) ++answered;
  }
  EXPECT_EQ(answered, clients.size());
  (void)worker.request_stop(false).get();
  worker.join();
}

// The kernel holds whatever a client sends before its worker first reads
// it: a worker takes only as many connections to serve later as its budget
// has room for, at what the kernel may hold for each.
std::atomic<bool> g_gate_holding{false};
std::atomic<bool> g_gate_open{false};

class BudgetGateService final : public http::Service {
 public:
  void dispatch(const http::Request&, http::Response& response) override {
    g_gate_holding = true;
    for (int i = 0; i < 500 && !g_gate_open; ++i) std::this_thread::sleep_for(10ms);
    response.reset(404);
  }
};

TEST(Worker, ConnectionsWaitingForItsLoopAreBoundedByItsBudget) {
  g_gate_holding = false;
  g_gate_open = false;
  constexpr std::size_t kRoomFor = 25;
  const ConnectionMemory memory{.budget = kRoomFor * 8192, .queued_socket = 8192};
  std::atomic<int> available{0};
  Worker worker(
      0,
      [] {
        return http::Application{std::make_unique<BudgetGateService>(), {}};
      },
      100000, memory, [&](std::size_t) { ++available; }, [] {});
  ASSERT_TRUE(worker.start().ok());
  std::vector<UniqueFd> clients;
  const auto hand_off_one = [&] {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd server(pair[0]);
    clients.emplace_back(pair[1]);
    const std::string get = "GET / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(::send(pair[1], get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    return worker.hand_off(server);
  };
  ASSERT_TRUE(hand_off_one().has_value());
  for (int i = 0; i < 500 && !g_gate_holding; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(g_gate_holding);
  for (std::size_t i = 1; i < kRoomFor; ++i) {
    const auto taken = hand_off_one();
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(taken->queue_full) << i;
  }
  const auto last = hand_off_one();
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->queue_full) << "the acceptor passes it over from here";
  // The loop goes on and serves them: there is room again.
  g_gate_open = true;
  for (int i = 0; i < 500 && available == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(available, 1);
  (void)worker.request_stop(false);
  worker.join();
}

// Requests for /gate wait there, in arrival order, until the test has opened
// the gate for them: the worker's loop stops at a known connection.
std::atomic<int> g_at_gate{0};
std::atomic<int> g_gate_opened{0};
constexpr std::string_view kServedBody = "served";

class GateService final : public http::Service {
 public:
  void dispatch(const http::Request& request, http::Response& response) override {
    if (request.target == "/gate") {
      const int me = g_at_gate++;
      for (int i = 0; i < 1000 && g_gate_opened <= me; ++i) std::this_thread::sleep_for(10ms);
    }
    response.set_body(kServedBody);
  }
};

http::Application gate_application() {
  return {std::make_unique<GateService>(), {}};
}

bool wait_at_gate(int count) {
  for (int i = 0; i < 1000 && g_at_gate < count; ++i) std::this_thread::sleep_for(10ms);
  return g_at_gate == count;
}

TEST(Worker, GracefulStopServesEveryConnectionHandedOver) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  // More than a slice, so that part of the batch is still unserved when
  // the stop comes, with more queued behind it.
  constexpr std::size_t kBatch = 3 * Worker::kServeSlice;
  constexpr std::size_t kBehind = 2 * Worker::kServeSlice;
  if (files.rlim_cur < 2 * (1 + kBatch + kBehind) + 64) GTEST_SKIP() << "too few descriptors";
  g_at_gate = 0;
  g_gate_opened = 0;
  Worker worker(
      0, &gate_application, 100000, {}, [](std::size_t) {}, [] {});
  ASSERT_TRUE(worker.start().ok());
  // A failed assertion must not leave the worker held, or joined unstopped.
  struct LetGo {
    Worker& worker;
    ~LetGo() {
      g_gate_opened = 1 << 20;
      (void)worker.request_stop(false);
    }
  } let_go{worker};
  // Every client has sent its whole request, and asked to close after it:
  // each connection ends in the pass that takes it over.
  std::vector<UniqueFd> clients;
  const auto hand_off_one = [&](std::string_view target) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd server(pair[0]);
    clients.emplace_back(pair[1]);
    const std::string request = test_support::get(target, "HTTP/1.1", "Connection: close\r\n");
    ASSERT_EQ(::send(pair[1], request.data(), request.size(), MSG_NOSIGNAL),
              ssize_t(request.size()));
    ASSERT_TRUE(worker.hand_off(server).has_value());
  };
  // The loop waits at the first gate while a whole batch queues up behind it.
  hand_off_one("/gate");
  ASSERT_TRUE(wait_at_gate(1));
  hand_off_one("/gate");
  for (std::size_t i = 1; i < kBatch; ++i) hand_off_one("/");
  ++g_gate_opened;
  // It waits again at the batch's first connection, with the rest of the
  // batch unserved, while more are handed over and a graceful stop comes.
  ASSERT_TRUE(wait_at_gate(2));
  for (std::size_t i = 0; i < kBehind; ++i) hand_off_one("/");
  auto stopped = worker.request_stop(true);
  ++g_gate_opened;
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(stopped.get()) << "the stop did not end clean";
  worker.join();
  // The worker has ended: every connection it held is closed, and what it
  // wrote waits whole in the clients' sockets.
  std::vector<std::size_t> unanswered;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(clients[i].get(), buf, sizeof buf, 0)) > 0) got.append(buf, std::size_t(n));
    const auto head_end = got.find("\r\n\r\n");
    const bool answered =
        n == 0 && test_support::status_of(got) == 200 && head_end != std::string::npos &&
        std::string_view(got).substr(head_end + 4) == kServedBody &&
        test_support::header_of(got, "content-length") == std::to_string(kServedBody.size());
    if (!answered) unanswered.push_back(i);
  }
  EXPECT_EQ(unanswered.size(), 0u) << "of " << clients.size() << ", the first unanswered is #"
                                   << (unanswered.empty() ? 0 : unanswered.front());
}

}  // namespace
}  // namespace talomer::server
