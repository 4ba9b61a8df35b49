// A worker's connections driven on the test thread over socket pairs: the
// test turns the loop and the tick itself, and holds the worker's clock, so
// deadlines run out when the test moves time and nothing runs behind its
// back.

#include "server/worker_core.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/golden.hpp"
#include "support/hand_clock.hpp"
#include "support/http_text.hpp"
#include "support/occurrences.hpp"
#include "support/scripted_transport.hpp"
#include "web/router.hpp"

namespace talomer::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the service saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::string body;  // the body bytes available to the handler
  bool has_body = false;
  bool complete = false;
  bool incomplete = false;
};

// Answers "METHOD target"; a target under /big gets a body of `big_size`
// bytes that starts with the target, so answers can be told apart.
class RecordingService final : public http::Service {
 public:
  explicit RecordingService(std::vector<Seen>& seen) : seen_(seen) {}

  void dispatch(const http::Request& request, http::Response& response) override {
    Seen s;
    s.method = request.method;
    s.target = request.target;
    if (request.body) {
      s.has_body = true;
      auto bytes = request.body->available();
      s.body.assign(bytes.data(), bytes.size());
      s.complete = request.body->complete();
      s.incomplete = request.body->incomplete();
    }
    seen_.push_back(s);
    std::string& body = response.body_buffer();
    if (request.target.starts_with("/big")) {
      body.assign(request.target);
      body.resize(big_size, '.');
    } else {
      body.assign(request.method);
      body += ' ';
      body += request.target;
    }
    response.use_buffer_body();
  }

  static constexpr std::size_t big_size = 8192;

 private:
  std::vector<Seen>& seen_;
};

std::string ok_answer(std::string_view body, std::string_view connection = {}) {
  std::string a = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  if (!connection.empty()) a += "connection: " + std::string(connection) + "\r\n";
  a += "date: <date>\r\n\r\n";
  a += body;
  return a;
}

struct Received {
  std::string bytes;
  bool eof = false;    // the server closed (end of stream or reset)
  bool reset = false;  // ... by a reset, which can destroy answers not yet read
};

class WorkerCoreTest : public testing::Test {
 protected:
  void start(http::ConnectionSettings settings = {}) {
    core_ = std::make_unique<WorkerCore>(
        http::Application{std::make_unique<RecordingService>(seen_), settings}, clock_);
    ASSERT_TRUE(core_->open().ok());
    core_->on_connection_end = [this] { ++ended_; };
  }

  // Serves one end of a fresh socket pair; returns the client end.
  int connect(int type = SOCK_STREAM) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    clients_.emplace_back(fds[1]);
    last_server_fd_ = fds[0];
    core_->serve(UniqueFd(fds[0]));
    return fds[1];
  }

  // Answers carry the date of the worker's clock, which the test holds.
  std::string mask_dates(std::string_view text) const {
    return test_support::mask_clock_dates(text, clock_);
  }

  void pump(int turns = 4) {
    for (int i = 0; i < turns; ++i) ASSERT_TRUE(core_->run_once(0).ok());
  }

  static void send_all(int fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  // Turns the worker's loop and collects what the client receives until
  // `want` bytes have arrived, the server closed, or `limit` has passed.
  Received receive(int fd, std::size_t want, std::chrono::milliseconds limit = 2000ms) {
    Received r;
    const auto end = Clock::now() + limit;
    std::vector<char> buf(1 << 16);
    while (r.bytes.size() < want && !r.eof && Clock::now() < end) {
      pump(1);
      for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
          r.bytes.append(buf.data(), std::size_t(n));
          continue;
        }
        if (n == 0 || errno == ECONNRESET) r.eof = true;
        if (n < 0 && errno == ECONNRESET) r.reset = true;
        break;
      }
      // A moment for bytes in flight; poll returns as soon as they are there.
      if (r.bytes.size() < want && !r.eof) {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 1);
      }
    }
    return r;
  }
  Received receive_until_close(int fd, std::chrono::milliseconds limit = 2000ms) {
    return receive(fd, std::string::npos, limit);
  }

  WorkerClock clock_ = test_support::hand_clock();
  std::vector<Seen> seen_;
  int ended_ = 0;
  int last_server_fd_ = -1;  // owned by the core
  std::unique_ptr<WorkerCore> core_;
  std::vector<UniqueFd> clients_;  // closed after the core is gone
};

TEST_F(WorkerCoreTest, SmallAnswerLeavesInOneWrite) {
  start();
  // A packet socket keeps write boundaries: one record is one write.
  const int client = connect(SOCK_SEQPACKET);
  send_all(client, "GET /uno HTTP/1.1\r\nHost: x\r\n\r\n");
  pump();
  char buf[4096];
  ssize_t n = ::recv(client, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(mask_dates(std::string(buf, std::size_t(n))), ok_answer("GET /uno"));
  EXPECT_EQ(::recv(client, buf, sizeof buf, 0), -1) << "a second write";
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_FALSE(seen_[0].has_body);
  EXPECT_EQ(core_->connection_count(), 1u);

  // Requests read together are answered together, in order, in one write,
  // the continue answer in its place.
  send_all(client,
           "GET /a HTTP/1.1\r\n\r\n"
           "POST /b HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"
           "HEAD /c HTTP/1.1\r\n\r\n");
  pump();
  n = ::recv(client, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(mask_dates(std::string(buf, std::size_t(n))),
            ok_answer("GET /a") + "HTTP/1.1 100 Continue\r\n\r\n" + ok_answer("POST /b") +
                "HTTP/1.1 200 OK\r\ncontent-length: 7\r\ndate: <date>\r\n\r\n");
  EXPECT_EQ(::recv(client, buf, sizeof buf, 0), -1);
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_EQ(seen_[2].target, "/b");
  EXPECT_EQ(seen_[2].body, "hi");
  EXPECT_TRUE(seen_[2].complete);
  EXPECT_EQ(seen_[3].method, "HEAD");
  EXPECT_EQ(core_->connection_count(), 1u);
}

TEST_F(WorkerCoreTest, PipelinedThenHalfClosedIsAnsweredThenClosed) {
  start();
  const int client = connect();
  send_all(client,
           "GET /1 HTTP/1.1\r\n\r\n"
           "GET /2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
           "GET /3 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
  const Received r = receive_until_close(client);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(mask_dates(r.bytes),
            ok_answer("GET /1") +
                "HTTP/1.0 200 OK\r\ncontent-length: 6\r\nconnection: keep-alive\r\n"
                "date: <date>\r\n\r\nGET /2" +
                ok_answer("GET /3", "close"));
  EXPECT_EQ(seen_.size(), 3u);
  EXPECT_EQ(core_->connection_count(), 0u);
  EXPECT_EQ(ended_, 1);
}

TEST_F(WorkerCoreTest, CloseDispositionEndsAfterTheAnswer) {
  start();
  const int client = connect();
  // Nothing after a request that asked to close is served.
  send_all(client, "GET /x HTTP/1.1\r\nConnection: close\r\n\r\nGET /y HTTP/1.1\r\n\r\n");
  const Received r = receive_until_close(client);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(mask_dates(r.bytes), ok_answer("GET /x", "close"));
  ASSERT_EQ(seen_.size(), 1u);
  ::close(clients_.back().release());
  pump();
  EXPECT_EQ(core_->connection_count(), 0u);
}

TEST_F(WorkerCoreTest, ClientThatDoesNotReadStopsBeingServed) {
  start();
  const int client = connect();
  // A small send buffer, so that the output bound decides what is taken.
  const int small = 16 * 1024;
  ASSERT_EQ(::setsockopt(last_server_fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // Requests of about 1 KiB, each answered with 8 KiB.
  const std::string pad(1000, 'p');
  int queued = 0;
  std::string unsent;
  auto push = [&](bool add_more) {
    if (unsent.empty() && add_more) {
      for (int i = 0; i < 16; ++i) {
        unsent +=
            "GET /big/" + std::to_string(queued++) + " HTTP/1.1\r\nx-pad: " + pad + "\r\n\r\n";
      }
    }
    if (unsent.empty()) return false;
    ssize_t n = ::send(client, unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    unsent.erase(0, std::size_t(n));
    return true;
  };

  // Send until neither the client nor the server makes progress.
  std::size_t served = 0;
  for (int still = 0; still < 20;) {
    const bool sent = push(true);
    pump();
    const bool moved = sent || seen_.size() != served;
    served = seen_.size();
    still = moved ? 0 : still + 1;
    ASSERT_LT(queued, 100000) << "the client never blocked";
  }
  EXPECT_EQ(core_->connection_count(), 1u);
  EXPECT_GT(std::size_t(queued), served + 16) << "requests were waiting";

  // What was taken fits the server's socket send buffer, plus the output
  // bound (32767 bytes), plus the one answer that crossed it.
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  ASSERT_EQ(::getsockopt(last_server_fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
  // (ok_answer holds a masked date: 6 characters in place of 29)
  const std::size_t answer =
      ok_answer(std::string(RecordingService::big_size, '.')).size() - 6 + 29;
  // The kernel lets the write that finds the buffer almost full overshoot
  // it, by up to half its size.
  EXPECT_LE(served * answer, 2 * std::size_t(sndbuf) + 32767 + answer)
      << served << " answers taken while the client read nothing";

  // Once the client reads, every request is answered, in order.
  std::string got;
  std::vector<char> buf(1 << 16);
  const auto end = Clock::now() + 10s;
  const std::size_t want = std::size_t(queued) * answer;
  while (got.size() < want && Clock::now() < end) {
    push(false);
    pump(1);
    ssize_t n;
    while ((n = ::recv(client, buf.data(), buf.size(), 0)) > 0) got.append(buf.data(), n);
  }
  ASSERT_EQ(got.size(), want);
  ASSERT_EQ(seen_.size(), std::size_t(queued));
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 8192\r\ndate: <date>\r\n\r\n";
  for (int i = 0; i < queued; ++i) {
    const std::string one = mask_dates(got.substr(std::size_t(i) * answer, answer));
    const std::string target = "/big/" + std::to_string(i);
    ASSERT_EQ(one.substr(0, head.size()), head) << i;
    ASSERT_EQ(one.substr(head.size(), target.size()), target);
  }
  EXPECT_EQ(core_->connection_count(), 1u);
}

// Every timer of a connection, one row each, with the service's own
// settings: the client brings the connection into the timer's state, then
// time moves on tick by tick. The connection must still be there at the
// last tick before its timeout and be ended the way the timer says at the
// tick its timeout falls on (a row whose state waited for another timer
// would end too early or too late).
TEST_F(WorkerCoreTest, EachTimerEndsItsStateAfterItsTimeout) {
  using std::chrono::milliseconds;
  const std::string timeout408 =
      "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n"
      "date: <date>\r\n\r\n";
  auto exchange = [this](int client, std::string_view request, std::string_view answer) {
    send_all(client, request);
    EXPECT_EQ(mask_dates(receive(client, answer.size()).bytes), answer);
  };
  auto answered = [=](int client) {
    exchange(client, "GET /a HTTP/1.1\r\n\r\n", ok_answer("GET /a"));
  };
  // An upload answered before its body is complete: the server ends its
  // side and reads and drops what still arrives.
  auto lingering = [this](int client) {
    send_all(client, "POST /up HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
    const Received r = receive_until_close(client);
    EXPECT_EQ(mask_dates(r.bytes), ok_answer("POST /up", "close"));
    EXPECT_TRUE(r.eof);
  };
  struct Row {
    const char* state;
    milliseconds http::ConnectionSettings::*timeout;
    std::function<void(int client)> enter;
    std::string keeps_sending;  // sent at every turn of the wait
    // What the client receives at the expiry; nullopt: it never reads.
    std::optional<std::string> last_bytes;
    // The expiry answers and then waits for the client's end.
    bool waits_for_client;
  };
  const std::vector<Row> rows = {
      {"first request head not complete", &http::ConnectionSettings::request_head_timeout,
       [=](int c) { send_all(c, "GET / HT"); }, "", timeout408, true},
      {"idle after an answer", &http::ConnectionSettings::keep_alive_timeout, answered, "", "",
       false},
      {"later request head not complete", &http::ConnectionSettings::later_head_timeout,
       [=](int c) {
         answered(c);
         send_all(c, "GET /b HT");
       },
       "", timeout408, true},
      {"dropped chunked body without a byte", &http::ConnectionSettings::body_progress_timeout,
       [=](int c) {
         exchange(c, "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                  ok_answer("POST /c"));
         send_all(c, "ffffffff\r\nabc");
       },
       "", "", false},
      {"answers the client does not read", &http::ConnectionSettings::send_progress_timeout,
       [this](int c) {
         const int small = 16 * 1024;
         ASSERT_EQ(::setsockopt(last_server_fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
         std::string burst;
         for (int i = 0; i < 16; ++i) burst += "GET /big HTTP/1.1\r\n\r\n";
         while (::send(c, burst.data(), burst.size(), MSG_NOSIGNAL) > 0) pump(1);
       },
       "", std::nullopt, false},
      {"lingering without a byte", &http::ConnectionSettings::linger_idle_timeout, lingering, "",
       "", false},
      {"lingering while the client goes on sending",
       &http::ConnectionSettings::linger_total_timeout, lingering, "x", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    const http::ConnectionSettings s;
    const milliseconds timeout = s.*row.timeout;
    seen_.clear();
    ended_ = 0;
    start(s);
    const int client = connect();
    row.enter(client);
    // The client sends only while the connection is there to take it.
    auto turn = [&] {
      if (!row.keeps_sending.empty() && core_->connection_count() == 1) {
        send_all(client, row.keeps_sending);
      }
      pump();
      core_->tick();
    };
    turn();
    ASSERT_EQ(core_->connection_count(), 1u) << "ended at once";
    const milliseconds tick = WorkerCore::kTickInterval;
    for (milliseconds waited = tick; waited < timeout; waited += tick) {
      clock_.advance(tick);
      turn();
      ASSERT_EQ(core_->connection_count(), 1u) << "ended " << waited.count() << " ms in";
    }
    clock_.advance(tick);
    turn();
    if (row.last_bytes) {
      const Received r = receive_until_close(client, 500ms);
      EXPECT_EQ(mask_dates(r.bytes), *row.last_bytes);
      EXPECT_TRUE(r.eof);
      // A client still sending when it is let go may see a reset; it read
      // its answer long before.
      if (row.keeps_sending.empty()) {
        EXPECT_FALSE(r.reset);
      }
    }
    if (row.waits_for_client) {
      EXPECT_EQ(core_->connection_count(), 1u) << "the client may still be sending";
      ::shutdown(client, SHUT_WR);
      pump();
    }
    EXPECT_EQ(core_->connection_count(), 0u) << "still held after its timeout";
    EXPECT_EQ(ended_, 1);
  }
}

TEST_F(WorkerCoreTest, FirstByteWithinKeepAliveHasNoHeadDeadline) {
  start();
  const int client = connect();
  send_all(client, "GET /a HTTP/1.1\r\n\r\n");
  receive(client, ok_answer("GET /a").size());
  clock_.advance(4500ms);  // within the keep-alive time
  core_->tick();
  send_all(client, "GET /b HT");
  pump();
  // Past both 5 s bounds: the first head's and the keep-alive time.
  for (int i = 0; i < 20; ++i) {
    clock_.advance(500ms);
    core_->tick();
  }
  EXPECT_EQ(core_->connection_count(), 1u);
  send_all(client, "TP/1.1\r\n\r\n");
  const Received r = receive(client, ok_answer("GET /b").size());
  EXPECT_FALSE(r.eof);
  EXPECT_EQ(mask_dates(r.bytes), ok_answer("GET /b"));
}

TEST_F(WorkerCoreTest, UnfinishedUploadIsAnsweredThenDrainedUntilClientCloses) {
  start();  // long linger timeouts: only the client ends it
  const int client = connect();
  send_all(client, "POST /up HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
  Received r = receive_until_close(client);
  EXPECT_TRUE(r.eof) << "the sending side is shut down after the answer";
  // The answer says that the connection closes, so that a client keeping
  // connections alive sends its next request elsewhere.
  EXPECT_EQ(mask_dates(r.bytes), ok_answer("POST /up", "close"));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].body, "abc");
  EXPECT_FALSE(seen_[0].complete);
  EXPECT_FALSE(seen_[0].incomplete);

  // The server goes on reading and dropping: far more than the socket
  // buffers hold gets through, and none of it is taken as a request.
  const std::string chunk(64 * 1024, 'z');
  std::size_t sent = 0;
  const auto end = Clock::now() + 5s;
  while (sent < 4 * 1024 * 1024 && Clock::now() < end) {
    ssize_t n = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) sent += std::size_t(n);
    pump(1);
  }
  EXPECT_GE(sent, 4u * 1024 * 1024);
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_EQ(core_->connection_count(), 1u);

  ::close(clients_.back().release());
  pump();
  EXPECT_EQ(core_->connection_count(), 0u);
  EXPECT_EQ(ended_, 1);
}

TEST_F(WorkerCoreTest, DropAllReleasesEveryConnection) {
  start();
  const int idle = connect();
  const int mid_head = connect();
  const int fresh = connect();
  send_all(idle, "GET /a HTTP/1.1\r\n\r\n");
  receive(idle, ok_answer("GET /a").size());
  send_all(mid_head, "GET /b HTTP/1.1\r\nHost:");
  pump();
  EXPECT_EQ(core_->connection_count(), 3u);

  core_->close_all();
  EXPECT_EQ(core_->connection_count(), 0u);
  EXPECT_EQ(ended_, 3);
  for (int fd : {idle, mid_head, fresh}) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "fd " << fd << " n " << n;
  }
  EXPECT_EQ(seen_.size(), 1u);
  // The worker goes on serving new connections.
  const int later = connect();
  send_all(later, "GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(mask_dates(receive(later, ok_answer("GET /c").size()).bytes), ok_answer("GET /c"));
}

// The worker stops from inside its loop: a stop request arrives on its
// wake-up channel, and the graceful check runs on the tick. Connections
// with events in the same batch must not be touched once dropped.
TEST_F(WorkerCoreTest, DropAllFromAnEventOfTheSameBatch) {
  struct Stopper final : EventHandler {
    WorkerCore* core = nullptr;
    Waker waker;
    void on_events(std::uint32_t) override {
      waker.drain();
      core->close_all();
    }
  } stopper;
  start();
  stopper.core = core_.get();
  ASSERT_TRUE(stopper.waker.open().ok());
  ASSERT_TRUE(core_->loop().add(stopper.waker.fd(), EPOLLIN, &stopper).ok());
  const int a = connect();
  const int b = connect();
  pump();
  // The wake-up becomes ready first, so the batch lists it before the
  // connections that it drops.
  stopper.waker.wake();
  send_all(a, "GET /a HTTP/1.1\r\n\r\n");
  send_all(b, "GET /b HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(core_->run_once(0).ok());
  EXPECT_EQ(core_->connection_count(), 0u);
  EXPECT_EQ(ended_, 2);
  EXPECT_TRUE(seen_.empty());
  core_->loop().remove(stopper.waker.fd());
}

TEST_F(WorkerCoreTest, CleanCloseIsReleasedAtOnceWithoutLingering) {
  start();  // long linger timeouts: only the rule can end it this soon
  const int client = connect();
  send_all(client, "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n");
  const Received r = receive_until_close(client);
  EXPECT_TRUE(r.eof);
  EXPECT_FALSE(r.reset);
  EXPECT_EQ(mask_dates(r.bytes), ok_answer("GET /x", "close"));
  // The client still holds its socket, but has nothing more to send.
  EXPECT_EQ(core_->connection_count(), 0u);
}

// A chunked body whose trailer turns out malformed after its answer was
// written: the client is still sending, so the server lingers instead of
// letting the kernel answer the close with a reset that destroys the answer.
TEST_F(WorkerCoreTest, MalformedTrailerAfterTheAnswerNeverResets) {
  start();
  const int client = connect();
  // The answer goes out before the trailer comes (a trailer malformed in
  // what arrives with the head makes the answer say close instead).
  const std::string head = "POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  ASSERT_EQ(::send(client, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  Received r = receive(client, ok_answer("POST /t").size(), 2s);
  ASSERT_EQ(mask_dates(r.bytes), ok_answer("POST /t"));
  // More than the server reads at once, so input is left unread.
  std::string request = "0\r\nno colon\r\n";
  request += std::string(300 * 1024, 'j');
  std::size_t sent = 0;
  const auto end = Clock::now() + 5s;
  while ((sent < request.size() || !r.eof) && Clock::now() < end) {
    if (sent < request.size()) {
      const ssize_t n = ::send(client, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += std::size_t(n);
    }
    const Received more = receive(client, r.bytes.size() + 1, 5ms);
    r.bytes += more.bytes;
    r.eof = more.eof;
    r.reset = more.reset;
  }
  EXPECT_EQ(sent, request.size());
  EXPECT_FALSE(r.reset);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(mask_dates(r.bytes), ok_answer("POST /t"));
  ::close(clients_.back().release());
  pump();
  EXPECT_EQ(core_->connection_count(), 0u);
}

// Once a graceful stop has begun, every answer closes its connection and
// says so, so that busy keep-alive clients go elsewhere instead of being
// dropped with requests unanswered when the grace period ends.
TEST_F(WorkerCoreTest, AfterAGracefulStopBeganAnswersSayCloseAndClose) {
  start();
  const int busy = connect();
  const int busy10 = connect();
  send_all(busy, "GET /a HTTP/1.1\r\n\r\n");
  send_all(busy10, "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const std::string kept10 =
      "HTTP/1.0 200 OK\r\ncontent-length: 6\r\nconnection: keep-alive\r\ndate: <date>\r\n\r\n"
      "GET /a";
  receive(busy, ok_answer("GET /a").size());
  EXPECT_EQ(mask_dates(receive(busy10, kept10.size() - 6 + 29).bytes), kept10);
  core_->begin_stop();
  send_all(busy, "GET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n");
  send_all(busy10, "GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Received r = receive_until_close(busy);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(mask_dates(r.bytes), ok_answer("GET /b", "close"));
  r = receive_until_close(busy10);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(mask_dates(r.bytes),
            "HTTP/1.0 200 OK\r\ncontent-length: 6\r\ndate: <date>\r\n\r\nGET /b");
}

// --- slots ----------------------------------------------------------------

// A worker at its cap of connections makes room for a newcomer: the idle
// kept-alive connections give up their slots first, then those whose last
// progress is oldest (a byte now and then is not progress); a connection
// making progress keeps its slot.
using test_support::ScriptedTransport;

TEST(WorkerCoreSlots, AtTheCapIdleConnectionsGoFirstThenTricklersNeverAnUpload) {
  WorkerClock clock = test_support::hand_clock();
  std::deque<ScriptedTransport> io;  // addresses stay; outlives the core
  constexpr std::size_t kCap = 8;
  WorkerCore core(web::make_application(), clock, WorkerCore::kTickInterval, {}, kCap);
  ASSERT_TRUE(core.open().ok());
  const auto serve = [&](std::string first_bytes) -> std::pair<Connection*, ScriptedTransport*> {
    ScriptedTransport& t = io.emplace_back();
    if (!first_bytes.empty()) t.reads = {{IoStatus::Done, std::move(first_bytes)}};
    return {&core.serve(t), &t};
  };
  const std::string chunked = "POST /formular HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

  // Three tricklers, then an upload, all with chunked bodies nobody reads.
  std::vector<std::pair<Connection*, ScriptedTransport*>> tricklers;
  for (int i = 0; i < 3; ++i) tricklers.push_back(serve(chunked + "1\r\na\r\n"));
  auto [upload, upload_io] = serve(chunked);
  for (auto& [c, t] : tricklers) ASSERT_EQ(c->phase(), Phase::DroppingBody);
  ASSERT_EQ(upload->phase(), Phase::DroppingBody);
  const std::string piece = "10000\r\n" + std::string(0x10000, 'u') + "\r\n";
  // Three seconds: the upload sends 64 KiB a tick, each trickler one byte.
  for (int tick = 1; tick <= 6; ++tick) {
    clock.advance(500ms);
    core.tick();
    upload_io->reads = {{IoStatus::Done, piece}};
    upload->on_events(EPOLLIN);
    if (tick == 2) {
      for (auto& [c, t] : tricklers) {
        t->reads = {{IoStatus::Done, "1\r\nb\r\n"}};
        c->on_events(EPOLLIN);
      }
    }
  }
  // Three clients kept alive after their answers, the newest connections.
  std::vector<std::pair<Connection*, ScriptedTransport*>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(serve("GET / HTTP/1.1\r\n\r\n"));
  for (auto& [c, t] : idle) ASSERT_EQ(c->phase(), Phase::Idle);
  ASSERT_EQ(core.connection_count(), kCap - 1);

  const auto closed = [](const auto& list) {
    std::size_t n = 0;
    for (const auto& [c, t] : list) n += t->closed;
    return n;
  };
  // Each newcomer that brings the worker to its cap is taken (its head is on
  // its way), and one other connection gives up its slot: the idle ones
  // first, the one idle longest first.
  std::vector<std::pair<Connection*, ScriptedTransport*>> newcomers;
  for (std::size_t i = 1; i <= 3; ++i) {
    newcomers.push_back(serve("GET / HTTP/1.1\r\n"));
    EXPECT_TRUE(idle[i - 1].second->closed);
    EXPECT_EQ(closed(idle), i);
    EXPECT_EQ(closed(tricklers), 0u);
    EXPECT_EQ(core.connection_count(), kCap - 1);
  }
  for (const auto& [c, t] : idle) {
    EXPECT_FALSE(t->was_reset);
    EXPECT_EQ(occurrences(t->written, "HTTP/1.1 "), 1u) << "nothing written but its answer";
  }
  // Then the tricklers.
  for (std::size_t i = 1; i <= 3; ++i) {
    newcomers.push_back(serve("GET / HTTP/1.1\r\n"));
    EXPECT_EQ(closed(tricklers), i);
  }
  // Nobody else is idle or stalled: the newcomer is taken beside the
  // others, and the upload goes on.
  newcomers.push_back(serve("GET / HTTP/1.1\r\n"));
  EXPECT_EQ(core.connection_count(), kCap);
  EXPECT_FALSE(upload_io->closed);
  EXPECT_EQ(upload->phase(), Phase::DroppingBody);
  for (const auto& [c, t] : newcomers) {
    ASSERT_FALSE(t->closed);
    t->reads = {{IoStatus::Done, "\r\n"}};
    c->on_events(EPOLLIN);
    EXPECT_EQ(test_support::body_of(t->written), test_support::golden_landing_page());
  }
  for (auto& t : io) EXPECT_FALSE(t.misused());
}

}  // namespace
}  // namespace talomer::server
