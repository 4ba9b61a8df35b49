// The running server in-process: workers, acceptor and controller on their
// own threads, clients over loopback TCP, stops by request.

#include "server/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fatal.hpp"
#include "support/client.hpp"

namespace talomer::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every application built gets the next number, so an answer tells which
// worker instance served it. Workers start one after the other: worker i's
// first application is number i + 1.
std::atomic<int> g_applications{0};

// The target that makes the application fail the way running out of memory
// would, which ends its worker's thread.
constexpr std::string_view kFailTarget = "/fail";
// The target whose handler finds that the process cannot go on.
constexpr std::string_view kFatalTarget = "/fatal";
// The target whose handler never returns: its worker can no longer stop.
constexpr std::string_view kStuckTarget = "/stuck";
std::atomic<bool> g_stuck{false};

class NumberedService final : public http::Service {
 public:
  explicit NumberedService(int number) : number_(number) {}
  void dispatch(const http::Request& request, http::Response& response) override {
    if (request.target == kFailTarget) throw std::bad_alloc();
    if (request.target == kFatalTarget) fatal_stop("the application cannot go on");
    if (request.target == kStuckTarget) {
      g_stuck = true;
      for (;;) std::this_thread::sleep_for(1h);
    }
    std::string& body = response.body_buffer();
    body = "app " + std::to_string(number_) + " ";
    body += request.target;
    response.use_buffer_body();
  }

 private:
  const int number_;
};

http::Application numbered_application() {
  http::Application app{std::make_unique<NumberedService>(++g_applications), {}};
  // Connections end only when the client or the stop ends them.
  app.settings.keep_alive_timeout = 60s;
  return app;
}

using test_support::Client;

// A client connected to the server under test.
Client connected_to(std::uint16_t port) {
  Client c;
  EXPECT_TRUE(c.connect(port)) << std::strerror(errno);
  return c;
}

// Sends one request and returns the answer's body.
std::optional<std::string> ask(Client& c, std::string_view target) {
  c.send("GET " + std::string(target) + " HTTP/1.1\r\n\r\n");
  const std::string response = c.read_response(3000ms);
  if (response.empty()) return std::nullopt;
  return test_support::body_of(response);
}

// The number of the application that served an answer's body.
int application_of(const std::string& body) {
  return body.starts_with("app ") ? std::stoi(body.substr(4)) : -1;
}

// Runs the server's wait on its own thread with its own event loop.
class ServerTest : public testing::Test {
 protected:
  void start(ServerConfig config) {
    g_applications = 0;
    config.listen_for_signals = false;
    server_ = std::make_unique<HttpServer>(&numbered_application, config);
    ASSERT_TRUE(server_->bind("127.0.0.1", 0).ok());
    port_ = server_->local_port();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(loop_.open().ok());
    thread_ = std::thread([this] {
      try {
        result_ = server_->run().wait(loop_);
      } catch (const FatalStop&) {
        fatal_stop_.store(true);
      }
      done_.store(true);
    });
    const auto end = Clock::now() + 5s;
    while (!server_->serving() && Clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(server_->serving());
  }

  // Waits up to `limit` for the server's wait to return.
  bool finished_within(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done_.load() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    return done_.load();
  }

  void stop_and_join(StopMode mode) {
    if (!thread_.joinable()) return;
    server_->request_stop(mode);
    thread_.join();
    EXPECT_TRUE(result_.ok()) << result_.error().display();
  }

  void TearDown() override { stop_and_join(StopMode::Forced); }

  void expect_refused() {
    Client c;
    EXPECT_FALSE(c.connect(port_));
    EXPECT_EQ(errno, ECONNREFUSED);
  }

  // Sends a request that makes the application of the worker that takes
  // it fail, and waits until that worker's thread has ended.
  void fail_a_worker() {
    Client failing = connected_to(port_);
    failing.send("GET " + std::string(kFailTarget) + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(failing.closed_without_data(3000ms));
  }

  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  EventLoop loop_;  // the controller's, as the main runtime is in the service
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> fatal_stop_{false};
  Status result_;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

TEST_F(ServerTest, ConnectionsAreSpreadOverTheWorkersInTurn) {
  start({.workers = 3});
  EXPECT_EQ(server_->worker_count(), 3u);
  std::vector<Client> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(connected_to(port_));
    const auto body = ask(clients.back(), "/n" + std::to_string(i));
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(body->ends_with(" /n" + std::to_string(i))) << *body;
    EXPECT_EQ(application_of(*body), i % 3 + 1) << *body;
  }
  // A connection stays with its worker.
  for (int i = 0; i < 6; ++i) {
    const auto body = ask(clients[std::size_t(i)], "/again");
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(application_of(*body), i % 3 + 1) << *body;
  }
}

// With room for one connection per worker, a worker takes a connection again
// exactly when its own has ended: the acceptor counts each worker's open
// connections, and the worker counts them down.
TEST_F(ServerTest, FullWorkersLeaveConnectionsInTheBacklog) {
  start({.workers = 2, .max_connections_per_worker = 1});
  Client first = connected_to(port_);
  Client second = connected_to(port_);
  const auto first_body = ask(first, "/1");
  const auto second_body = ask(second, "/2");
  ASSERT_TRUE(first_body.has_value());
  ASSERT_TRUE(second_body.has_value());
  EXPECT_EQ(application_of(*first_body), 1);
  EXPECT_EQ(application_of(*second_body), 2);

  // The kernel completes the handshake, but no worker takes it.
  Client third = connected_to(port_);
  third.send("GET /3 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(third.read_response(300ms), "");

  // Worker 0 comes first in turn, but is still full: worker 1 takes it.
  second.close();
  const std::string body = test_support::body_of(third.read_response(3000ms));
  EXPECT_TRUE(body.ends_with(" /3")) << "not served after a worker had room again: " << body;
  EXPECT_EQ(application_of(body), 2) << body;
  // The first connection is still served meanwhile.
  const auto again = ask(first, "/1b");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(application_of(*again), 1);

  // Both workers full again: the next one waits in the backlog once more.
  Client fourth = connected_to(port_);
  fourth.send("GET /4 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(fourth.read_response(300ms), "");
}

TEST_F(ServerTest, DeadWorkerIsReplaced) {
  start({.workers = 3});
  // The first connection goes to worker 0, whose application then fails:
  // its thread ends, and the connection with it.
  Client failing = connected_to(port_);
  failing.send("GET " + std::string(kFailTarget) + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(failing.closed_without_data(3000ms));

  // Every new connection is served; within a few, the replacement of
  // worker 0 (application 4) serves one.
  bool replacement_served = false;
  for (int i = 0; i < 30 && !replacement_served; ++i) {
    Client c = connected_to(port_);
    const auto body = ask(c, "/r" + std::to_string(i));
    ASSERT_TRUE(body.has_value()) << "connection " << i << " not served";
    EXPECT_NE(application_of(*body), 1) << *body;
    replacement_served = application_of(*body) == 4;
    if (!replacement_served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(replacement_served);

  // The replacement took worker 0's place: three connections held open at
  // once go to three workers, the two survivors and the replacement.
  std::vector<Client> held;
  std::vector<int> apps;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connected_to(port_));
    const auto body = ask(held.back(), "/h" + std::to_string(i));
    ASSERT_TRUE(body.has_value());
    apps.push_back(application_of(*body));
  }
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (std::vector<int>{2, 3, 4}));

  held.clear();
  stop_and_join(StopMode::Graceful);
  EXPECT_EQ(server_->worker_count(), 3u);
}

// Each replacement is freed once the acceptor has taken it into the
// rotation: what replaced workers held (their wake-up channels) does not
// pile up while the server runs.
TEST_F(ServerTest, ReplacedWorkersAreReleased) {
  start({.workers = 1});
  const std::size_t before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    fail_a_worker();
    // The acceptor learns of the dead worker at the next hand-off; the
    // replacement (application round + 2) then serves.
    bool replaced = false;
    for (int i = 0; i < 50 && !replaced; ++i) {
      Client c = connected_to(port_);
      const auto body = ask(c, "/r");
      replaced = body.has_value() && application_of(*body) == round + 2;
      if (!replaced) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(replaced) << "round " << round;
  }
  // The clients are gone; their sockets close on the server's side as soon
  // as it reads their end.
  const auto end = Clock::now() + 3s;
  while (open_descriptors() != before && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_descriptors(), before);
}

// A fatal stop on a worker thread ends the process as one on the main
// thread would: the server's wait ends in the fatal stop, after the
// diagnostic, instead of the worker being replaced as after a failure.
TEST_F(ServerTest, FatalStopOnAWorkerReachesTheMainThread) {
  start({.workers = 2});
  Client c = connected_to(port_);
  testing::internal::CaptureStderr();
  c.send("GET " + std::string(kFatalTarget) + " HTTP/1.1\r\n\r\n");
  const bool ended = finished_within(5000ms);
  const std::string diagnostic = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(fatal_stop_.load());
  EXPECT_NE(diagnostic.find("the application cannot go on"), std::string::npos) << diagnostic;
  thread_.join();
}

// A wait of the controller that fails for good (here its descriptor no
// longer names an event poll) ends in the fatal stop instead of a loop that
// spins and never sees the stop.
TEST_F(ServerTest, ControllerWhosePollFailsEndsInAFatalStop) {
  start({.workers = 1});
  // The wait under way goes on with the poll it began with; the next one
  // meets an eventfd.
  const UniqueFd poll(::dup(loop_.fd()));
  const UniqueFd not_a_poll(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(poll && not_a_poll);
  ASSERT_EQ(::dup2(not_a_poll.get(), loop_.fd()), loop_.fd());
  // A dead worker wakes the controller without stopping it, once a hand-off
  // finds it dead (a connection handed over just before its thread ended
  // goes with it).
  fail_a_worker();
  bool ended = false;
  for (int i = 0; i < 30 && !ended; ++i) {
    Client next;
    next.connect(port_);
    ended = finished_within(100ms);
  }
  // Otherwise give the poll back, so that the stop of TearDown gets through.
  if (!ended) {
    ASSERT_EQ(::dup2(poll.get(), loop_.fd()), loop_.fd());
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(fatal_stop_.load());
}

TEST_F(ServerTest, GracefulStopWaitsForTheClient) {
  start({.workers = 2});
  Client idle = connected_to(port_);
  ASSERT_TRUE(ask(idle, "/a").has_value());

  const auto stop_began = Clock::now();
  ASSERT_TRUE(server_->request_stop(StopMode::Graceful));
  // Past the first once-per-second check, the connection still holds it.
  EXPECT_FALSE(finished_within(1500ms));
  expect_refused();
  // The open connection runs on and is served.
  const auto body = ask(idle, "/b");
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(body->ends_with(" /b"));

  idle.close();
  EXPECT_TRUE(finished_within(3000ms));
  EXPECT_LT(Clock::now() - stop_began, 5s);
  thread_.join();
  EXPECT_TRUE(result_.ok());
  expect_refused();
}

TEST_F(ServerTest, ForcedStopDropsConnectionsAtOnce) {
  start({.workers = 2});
  Client idle = connected_to(port_);
  Client mid_request = connected_to(port_);
  ASSERT_TRUE(ask(idle, "/a").has_value());
  mid_request.send("GET /b HTTP/1.1\r\nHost");

  const auto stop_began = Clock::now();
  ASSERT_TRUE(server_->request_stop(StopMode::Forced));
  EXPECT_TRUE(idle.closed_without_data(1000ms));
  EXPECT_TRUE(mid_request.closed_without_data(1000ms));
  EXPECT_TRUE(finished_within(2000ms));
  // The final pause before completing.
  EXPECT_GE(Clock::now() - stop_began, 300ms);
  thread_.join();
  EXPECT_TRUE(result_.ok());
  expect_refused();
}

// A worker whose thread never comes back to its loop cannot answer a stop.
// The stop must not wait for it for good, nor free what it still uses: the
// process ends with a diagnostic, soon after the stop's own bound.
TEST_F(ServerTest, AWorkerThatNeverStopsEndsTheProcessAsAFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Without a bound of its own the stop would hang: end it sooner.
        ::alarm(20);
        start({.workers = 1});
        Client c = connected_to(port_);
        c.send("GET /stuck HTTP/1.1\r\n\r\n");
        const auto end = Clock::now() + 5s;
        while (!g_stuck.load() && Clock::now() < end) std::this_thread::sleep_for(1ms);
        server_->request_stop(StopMode::Forced);
        thread_.join();
      },
      testing::ExitedWithCode(kFatalExitStatus),
      "worker thread 'talomer-w0' did not stop in time; the process ends without it");
}

}  // namespace
}  // namespace talomer::server
