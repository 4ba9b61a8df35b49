// The connection's state machine over a scripted transport: each test lays
// out what the reads return and which readiness events arrive, including
// orderings the kernel rarely produces, and checks what was written, and
// how and when the connection ended.

#include "server/connection.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <string>

#include "server/worker_core.hpp"
#include "web/router.hpp"

namespace talomer::http {
namespace {

// One result of a read, in order. `Data` may be cut by the reader's buffer.
struct Step {
  IoStatus status;
  std::string bytes = {};
};

class ScriptedTransport final : public Transport {
 public:
  std::deque<Step> reads;
  std::size_t write_budget = std::numeric_limits<std::size_t>::max();
  bool fail_writes = false;
  std::string written;
  bool shut = false;
  bool closed = false;
  bool unread_at_close = false;  // the kernel would answer such a close with a reset

  IoResult read(std::span<char> into) noexcept override {
    EXPECT_FALSE(closed) << "read after close";
    if (reads.empty()) return {IoStatus::WouldBlock, 0};
    Step& s = reads.front();
    if (s.status != IoStatus::Done) {
      const IoStatus st = s.status;
      if (st != IoStatus::End) reads.pop_front();  // the end stays the end
      return {st, 0};
    }
    const std::size_t n = std::min(into.size(), s.bytes.size());
    std::memcpy(into.data(), s.bytes.data(), n);
    s.bytes.erase(0, n);
    if (s.bytes.empty()) reads.pop_front();
    return {IoStatus::Done, n};
  }
  IoResult write(std::span<const char> from) noexcept override {
    EXPECT_FALSE(shut) << "write after shutting down the sending side";
    if (fail_writes) return {IoStatus::Failed, 0};
    if (write_budget == 0) return {IoStatus::WouldBlock, 0};
    const std::size_t n = std::min(from.size(), write_budget);
    written.append(from.data(), n);
    write_budget -= n;
    return {IoStatus::Done, n};
  }
  void shutdown_write() noexcept override { shut = true; }
  void close() noexcept override {
    EXPECT_FALSE(closed) << "closed twice";
    closed = true;
    unread_at_close = std::any_of(reads.begin(), reads.end(),
                                  [](const Step& s) { return s.status == IoStatus::Done; });
  }
};

std::string without_dates(std::string s) {
  for (std::size_t pos = 0; (pos = s.find("date: ", pos)) != std::string::npos;) {
    s.replace(pos + 6, 29, "<date>");
    pos += 6;
  }
  return s;
}

const std::string k404 = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: <date>\r\n\r\n";
const std::string k404Close =
    "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\ndate: <date>\r\n\r\n";

constexpr std::uint32_t kPeerDone = EPOLLIN | EPOLLRDHUP;
constexpr std::uint32_t kPeerReset = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;

class ScriptedConnectionTest : public testing::Test {
 protected:
  ScriptedConnectionTest() : core_(web::make_application()) {
    EXPECT_FALSE(core_.open().has_value());
  }
  Connection& serve() { return core_.serve(io_, sockaddr_in{}); }

  WorkerCore core_;
  ScriptedTransport io_;
};

TEST_F(ScriptedConnectionTest, RequestsAndTheEndOfTheStreamInOneEvent) {
  // Nothing at first; then two requests and the client's end, reported
  // together. The short read must not hide the end of the stream.
  io_.reads = {{IoStatus::WouldBlock},
               {IoStatus::Done, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"},
               {IoStatus::End}};
  Connection& c = serve();
  EXPECT_EQ(c.phase(), Connection::Phase::FirstHead);
  c.on_events(kPeerDone);
  EXPECT_EQ(without_dates(io_.written), k404 + k404Close);
  EXPECT_TRUE(io_.shut);
  EXPECT_TRUE(io_.closed);
  EXPECT_FALSE(io_.unread_at_close);
  EXPECT_EQ(core_.connection_count(), 0u);
}

TEST_F(ScriptedConnectionTest, EndOfStreamAfterAPartialHeadClosesWithoutAnswer) {
  for (const char* partial : {"GET /a HT", "GET /a HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(partial);
    io_ = ScriptedTransport{};
    io_.reads = {{IoStatus::Done, "GET /0 HTTP/1.1\r\n\r\n"},
                 {IoStatus::Done, partial},
                 {IoStatus::End}};
    // The first read is short: the rest comes with the next event.
    Connection& c = serve();
    EXPECT_EQ(c.phase(), Connection::Phase::Idle);
    c.on_events(kPeerDone);
    EXPECT_EQ(without_dates(io_.written), k404);
    EXPECT_TRUE(io_.closed);
    EXPECT_FALSE(io_.unread_at_close);
  }
}

TEST_F(ScriptedConnectionTest, EndOfStreamWhileTheAnswerIsBeingWritten) {
  io_.write_budget = 100;  // the landing page does not fit
  io_.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  Connection& c = serve();
  EXPECT_EQ(c.phase(), Connection::Phase::Exchanging);
  EXPECT_EQ(io_.written.size(), 100u);

  io_.reads = {{IoStatus::End}};
  c.on_events(kPeerDone);
  EXPECT_FALSE(io_.closed) << "half-close: the answer is still owed";

  io_.write_budget = std::numeric_limits<std::size_t>::max();
  c.on_events(EPOLLOUT);
  EXPECT_TRUE(io_.written.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(io_.written.size(), io_.written.find("\r\n\r\n") + 4 + 1933);
  EXPECT_TRUE(io_.shut);
  EXPECT_TRUE(io_.closed);
}

TEST_F(ScriptedConnectionTest, ResetRightAfterDataStillAnswersWhatArrived) {
  io_.reads = {{IoStatus::WouldBlock},
               {IoStatus::Done, "GET /a HTTP/1.1\r\n\r\n"},
               {IoStatus::Reset}};
  Connection& c = serve();
  c.on_events(kPeerReset);
  EXPECT_EQ(without_dates(io_.written), k404Close);
  EXPECT_TRUE(io_.closed);
}

TEST_F(ScriptedConnectionTest, FailuresReleaseAtOnce) {
  // A reset with no data before it, then a write that fails.
  io_.reads = {{IoStatus::Reset}};
  serve();
  EXPECT_TRUE(io_.closed);
  EXPECT_EQ(io_.written, "");

  io_ = ScriptedTransport{};
  io_.fail_writes = true;
  io_.reads = {{IoStatus::Done, "GET /a HTTP/1.1\r\n\r\n"}};
  serve();
  EXPECT_TRUE(io_.closed);
  EXPECT_FALSE(io_.shut);
  EXPECT_EQ(core_.connection_count(), 0u);
}

TEST_F(ScriptedConnectionTest, ClosingLingersOnlyWhileTheClientMayStillSend) {
  // Asked to close, with nothing more sent: released at once.
  io_.reads = {{IoStatus::Done, "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"}};
  serve();
  EXPECT_EQ(without_dates(io_.written), k404Close);
  EXPECT_TRUE(io_.closed);

  // An upload still arriving: the answer says close, then the server reads
  // and drops until the client is done, and never closes with unread input.
  io_ = ScriptedTransport{};
  io_.reads = {{IoStatus::Done, "POST /a HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc"}};
  Connection& up = serve();
  EXPECT_EQ(without_dates(io_.written), k404Close);
  EXPECT_TRUE(io_.shut);
  EXPECT_EQ(up.phase(), Connection::Phase::Lingering);
  io_.reads = {{IoStatus::Done, std::string(99997, 'u')}, {IoStatus::End}};
  up.on_events(kPeerDone);
  EXPECT_TRUE(io_.closed);
  EXPECT_FALSE(io_.unread_at_close);
}

}  // namespace
}  // namespace talomer::http
