// The connection's state machine over a scripted transport: each test lays
// out what the reads return and which readiness events arrive, including
// orderings the kernel rarely produces, and checks what was written, and
// how and when the connection ended.

#include "server/connection.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <array>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/worker_core.hpp"
#include "support/golden.hpp"
#include "support/hand_clock.hpp"
#include "support/http_text.hpp"
#include "support/occurrences.hpp"
#include "support/scripted_transport.hpp"
#include "web/router.hpp"

namespace talomer::server {
namespace {

using namespace std::chrono_literals;

using Step = test_support::ReadStep;
using test_support::ScriptedTransport;

const std::string k404 = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: <date>\r\n\r\n";
const std::string k404Close =
    "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\ndate: <date>\r\n\r\n";

constexpr std::uint32_t kPeerDone = EPOLLIN | EPOLLRDHUP;
constexpr std::uint32_t kPeerReset = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;

class ScriptedConnectionTest : public testing::Test {
 protected:
  ScriptedConnectionTest() : core_(web::make_application(), clock_) {
    EXPECT_TRUE(core_.open().ok());
  }
  Connection& serve() { return core_.serve(io_); }
  void TearDown() override { EXPECT_FALSE(io_.misused()); }
  std::string mask_dates(std::string_view text) const {
    return test_support::mask_clock_dates(text, clock_);
  }

  // Outlive the worker, which may still hold an open connection on them.
  WorkerClock clock_ = test_support::hand_clock();
  ScriptedTransport io_;
  WorkerCore core_;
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
  EXPECT_EQ(mask_dates(io_.written), k404 + k404Close);
  EXPECT_FALSE(io_.shut) << "nothing to linger for: released at once";
  EXPECT_TRUE(io_.closed);
  EXPECT_FALSE(io_.unread_at_close);
  EXPECT_EQ(core_.connection_count(), 0u);
}

TEST_F(ScriptedConnectionTest, EndOfStreamAfterAPartialHeadClosesWithoutAnswer) {
  for (const char* partial : {"GET /a HT", "GET /a HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(partial);
    io_ = ScriptedTransport{};
    io_.reads = {
        {IoStatus::Done, "GET /0 HTTP/1.1\r\n\r\n"}, {IoStatus::Done, partial}, {IoStatus::End}};
    // The first read is short: the rest comes with the next event.
    Connection& c = serve();
    EXPECT_EQ(c.phase(), Connection::Phase::Idle);
    c.on_events(kPeerDone);
    EXPECT_EQ(mask_dates(io_.written), k404);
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
  EXPECT_EQ(test_support::body_of(io_.written), test_support::golden_landing_page());
  EXPECT_FALSE(io_.shut) << "nothing to linger for: released at once";
  EXPECT_TRUE(io_.closed);
}

TEST_F(ScriptedConnectionTest, ResetRightAfterDataStillAnswersWhatArrived) {
  io_.reads = {
      {IoStatus::WouldBlock}, {IoStatus::Done, "GET /a HTTP/1.1\r\n\r\n"}, {IoStatus::Reset}};
  Connection& c = serve();
  c.on_events(kPeerReset);
  EXPECT_EQ(mask_dates(io_.written), k404Close);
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
  EXPECT_EQ(mask_dates(io_.written), k404Close);
  EXPECT_TRUE(io_.closed);

  // An upload still arriving: the answer says close, then the server reads
  // and drops until the client is done, and never closes with unread input.
  io_ = ScriptedTransport{};
  io_.reads = {{IoStatus::Done, "POST /a HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc"}};
  Connection& up = serve();
  EXPECT_EQ(mask_dates(io_.written), k404Close);
  EXPECT_TRUE(io_.shut);
  EXPECT_EQ(up.phase(), Connection::Phase::Lingering);
  io_.reads = {{IoStatus::Done, std::string(99997, 'u')}, {IoStatus::End}};
  up.on_events(kPeerDone);
  EXPECT_TRUE(io_.closed);
  EXPECT_FALSE(io_.unread_at_close);
}

TEST_F(ScriptedConnectionTest, BytesThatCameAfterTheLastReadMakeTheCloseLinger) {
  // The request that asks to close is read in one short read; more bytes
  // come before the answer has gone, with no edge event yet. Closing over
  // them would reset the connection and could destroy the answer.
  io_.reads = {{IoStatus::Done, "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"},
               {IoStatus::Done, "late"}};
  Connection& c = serve();
  EXPECT_EQ(mask_dates(io_.written), k404Close);
  EXPECT_EQ(c.phase(), Connection::Phase::Lingering);
  EXPECT_TRUE(io_.shut);
  EXPECT_FALSE(io_.closed);
  io_.reads = {{IoStatus::End}};
  c.on_events(kPeerDone);
  EXPECT_TRUE(io_.closed);
  EXPECT_FALSE(io_.unread_at_close);
  EXPECT_FALSE(io_.was_reset);
}

TEST_F(ScriptedConnectionTest, PausedReadingResumesWhenTheClientReadsAgain) {
  // Far more pipelined requests than the input and output bounds hold,
  // while the client reads nothing; then one writable event.
  constexpr std::size_t kRequests = 10000;
  std::string flood;
  for (std::size_t i = 0; i < kRequests; ++i) flood += "GET /a HTTP/1.1\r\n\r\n";
  io_.write_budget = 0;
  io_.reads = {{IoStatus::Done, flood}};
  Connection& c = serve();
  EXPECT_EQ(c.phase(), Connection::Phase::Exchanging);
  EXPECT_FALSE(io_.reads.empty()) << "reading did not pause";

  io_.write_budget = std::numeric_limits<std::size_t>::max();
  c.on_events(EPOLLOUT);
  EXPECT_EQ(occurrences(io_.written, "HTTP/1.1 404 Not Found\r\n"), kRequests);
  EXPECT_EQ(c.phase(), Connection::Phase::Idle);
  EXPECT_FALSE(io_.closed);
}

TEST_F(ScriptedConnectionTest, ATurnThatEndsWhereItBeganStillReadsOn) {
  // Requests of 2 KiB fill the input bound exactly, so one turn can read to
  // the bound, answer everything and end in the same phase with empty
  // buffers: reading must still go on, as no readiness event will come.
  const std::string prefix = "GET /a HTTP/1.1\r\nx-pad: ";
  const std::string request = prefix + std::string(2048 - prefix.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(http::kMaxHeadBytes % request.size(), 0u);
  constexpr std::size_t kRequests = 1000;
  std::string flood;
  for (std::size_t i = 0; i < kRequests; ++i) flood += request;
  io_.reads = {{IoStatus::Done, flood}};
  serve();
  // The worker gives it further turns of its own; no event comes.
  for (int turn = 0; turn < 20 && !io_.reads.empty(); ++turn) ASSERT_TRUE(core_.run_once(0).ok());
  EXPECT_EQ(occurrences(io_.written, "HTTP/1.1 404 Not Found\r\n"), kRequests);
}

TEST_F(ScriptedConnectionTest, AClientThatSendsWithoutEndDoesNotKeepTheWorker) {
  // A chunked upload that arrives as fast as it is dropped, beside a client
  // that asks for the page: each has its turn, and the upload reads at most
  // a turn's share (256 KiB) in each.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'u') + "\r\n";
  std::string body;
  for (int i = 0; i < 64; ++i) body += chunk;  // 4 MiB
  io_.reads = {
      {IoStatus::Done, "POST /formular HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body}};
  Connection& upload = serve();
  EXPECT_EQ(upload.phase(), Connection::Phase::DroppingBody);
  const std::size_t left_after_first = io_.reads.front().bytes.size();
  EXPECT_GE(left_after_first, body.size() - 256 * 1024) << "one turn read more than its share";
  ScriptedTransport other;
  other.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  Connection& browser = core_.serve(other);
  EXPECT_EQ(test_support::body_of(other.written), test_support::golden_landing_page());
  ASSERT_TRUE(core_.run_once(0).ok());
  EXPECT_LT(io_.reads.front().bytes.size(), left_after_first) << "its next turn came";
  for (int turn = 0; turn < 20 && !io_.reads.empty(); ++turn) ASSERT_TRUE(core_.run_once(0).ok());
  EXPECT_TRUE(io_.reads.empty());
  io_.reads = {{IoStatus::Done, "0\r\n\r\n"}};
  upload.on_events(EPOLLIN);
  EXPECT_EQ(upload.phase(), Connection::Phase::Idle);
  // The browser leaves before its transport goes.
  other.reads = {{IoStatus::End}};
  browser.on_events(kPeerDone);
  EXPECT_TRUE(other.closed);
}

TEST_F(ScriptedConnectionTest, AClientThatDoesNotReadGetsNothingMoreBuffered) {
  // Answers wait for the client: its further requests stay where they are
  // (in the kernel) instead of being read into buffers of the server's.
  std::string flood;
  for (int i = 0; i < 10000; ++i) flood += "GET /a HTTP/1.1\r\n\r\n";
  io_.write_budget = 0;
  io_.reads = {{IoStatus::Done, flood}};
  Connection& c = serve();
  EXPECT_EQ(c.phase(), Connection::Phase::Exchanging);
  ASSERT_FALSE(io_.reads.empty());
  EXPECT_EQ(io_.reads.front().bytes.size(), flood.size() - 64 * 1024) << "one read, no more";
  // Its own cost, the answers (under 64 KiB) and what that one read left.
  EXPECT_LE(core_.memory_in_use(), kConnectionCost + 64 * 1024 + 64 * 1024);

  c.on_events(EPOLLIN);
  EXPECT_EQ(io_.reads.front().bytes.size(), flood.size() - 64 * 1024);
}

TEST_F(ScriptedConnectionTest, AClientThatPipelinesAndReadsSlowlyHoldsTheBoundAndOneAnswer) {
  // Thousands of requests for the page in one write, then the answers taken
  // 2 KiB at a time: answers always wait, so what was sent must leave the
  // buffer before it grows for the next one, or it grows to hold them all.
  constexpr std::size_t kRequests = 2222;
  std::string flood;
  for (std::size_t i = 0; i < kRequests; ++i) flood += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  io_.write_budget = 0;
  io_.reads = {{IoStatus::Done, flood}};
  Connection& c = serve();
  std::size_t peak = core_.memory_in_use();
  for (int round = 0; round < 10000 && c.phase() == Connection::Phase::Exchanging; ++round) {
    io_.write_budget = 2048;
    c.on_events(EPOLLOUT);
    peak = std::max(peak, core_.memory_in_use());
  }
  EXPECT_EQ(c.phase(), Connection::Phase::Idle);
  EXPECT_EQ(occurrences(io_.written, "HTTP/1.1 200 OK\r\n"), kRequests);
  // Its own cost, its input (one read) and answers under 64 KiB.
  EXPECT_LE(peak, kConnectionCost + 64 * 1024 + 64 * 1024);
}

TEST_F(ScriptedConnectionTest, WaitingForALaterHeadHoldsOnlyItsInput) {
  io_.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nHost: x"}};
  Connection& c = serve();
  EXPECT_EQ(c.phase(), Connection::Phase::LaterHead);
  EXPECT_TRUE(io_.written.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(core_.memory_in_use(), kConnectionCost + 4096) << "no output buffer kept";
}

TEST_F(ScriptedConnectionTest, KeepAliveExpiryReleasesAtOnceWithNothingWritten) {
  // An idle connection has read everything and owes nothing, so closing it
  // takes no time: it is released at the tick its keep-alive time runs out.
  io_.reads = {{IoStatus::Done, "GET /a HTTP/1.1\r\n\r\n"}};
  Connection& c = serve();
  ASSERT_EQ(c.phase(), Connection::Phase::Idle);
  const std::string answered = io_.written;
  clock_.advance(4500ms);
  core_.tick();
  EXPECT_FALSE(io_.closed) << "before its time";
  clock_.advance(500ms);
  core_.tick();
  EXPECT_TRUE(io_.closed);
  EXPECT_FALSE(io_.shut);
  EXPECT_FALSE(io_.was_reset);
  EXPECT_EQ(io_.written, answered);
  EXPECT_EQ(core_.connection_count(), 0u);
}

TEST_F(ScriptedConnectionTest, ProgressRestartsTheDeadlinesThatMeasureIt) {
  // A released chunked body that trickles in, a byte of it every 50 s, and a
  // client that takes its answer a few bytes every 50 s: each goes on past
  // its 60 s bound, and ends 60 s after its last progress.
  {
    io_.reads = {{IoStatus::Done, "POST /formular HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}};
    Connection& c = serve();
    ASSERT_EQ(c.phase(), Connection::Phase::DroppingBody);
    for (int i = 0; i < 4; ++i) {
      clock_.advance(50s);
      core_.tick();
      ASSERT_FALSE(io_.closed) << i;
      io_.reads.push_back({IoStatus::Done, "1\r\nx\r\n"});
      c.on_events(EPOLLIN);
    }
    clock_.advance(59s);
    core_.tick();
    EXPECT_FALSE(io_.closed);
    clock_.advance(1s);
    core_.tick();
    EXPECT_TRUE(io_.closed);
  }
  {
    io_ = ScriptedTransport{};
    io_.write_budget = 0;
    io_.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
    Connection& c = serve();
    ASSERT_EQ(c.phase(), Connection::Phase::Exchanging);
    for (int i = 0; i < 4; ++i) {
      clock_.advance(50s);
      core_.tick();
      ASSERT_FALSE(io_.closed) << i;
      io_.write_budget = 10;
      c.on_events(EPOLLOUT);
    }
    EXPECT_EQ(io_.written.size(), 40u);
    clock_.advance(59s);
    core_.tick();
    EXPECT_FALSE(io_.closed);
    clock_.advance(1s);
    core_.tick();
    EXPECT_TRUE(io_.closed);
  }
}

TEST(ConnectionLifetime, ADestroyedConnectionLeavesNoDeadlineBehind) {
  // A connection destroyed without being released (its worker going away)
  // must take its hooks out of the worker's lists, which live on.
  struct Owner final : ConnectionOwner {
    void connection_ended(Connection&) noexcept override {}
    void wants_turn(Connection&) noexcept override {}
  } owner;
  EventLoop loop;
  WorkerClock clock = test_support::hand_clock();
  auto app = web::make_application();
  ConnectionContext ctx(loop, clock, *app.service, app.settings, owner);
  ScriptedTransport io;
  io.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\nHost: x"}};
  auto c = std::make_unique<Connection>(ctx);
  c->start(io);
  ASSERT_EQ(c->phase(), Connection::Phase::FirstHead);
  c.reset();
  EXPECT_TRUE(io.closed);
  int expired = 0;
  ctx.deadlines.expire(ConnectionTimers::TimePoint::max(),
                       [&](Connection&, TimerKind) { ++expired; });
  EXPECT_EQ(expired, 0);
  EXPECT_FALSE(ctx.memory.has_victims());
  EXPECT_EQ(ctx.memory.in_use(), 0u);
}

// The main exchanges, each run once as it should go and then again with its
// first, second, ... n-th read or write failing, for every call it makes,
// and again with the client resetting the connection or ending its stream
// at that call. A failure releases the connection at once: nothing more is
// written, the transport is closed and not used again. A reset or an end
// may still let what arrived be answered. Whatever happened, the
// connection ends by itself, every byte charged to the budget is given
// back, and no deadline is left in the worker's lists.
TEST(FailingNthCall, EveryMainExchangeEndsCleanly) {
  struct Exchange {
    const char* what;
    std::vector<Step> reads;
    std::size_t write_step = std::numeric_limits<std::size_t>::max();  // per event
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string form =
      "POST /formular HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 14\r\n\r\nmunicipio=Cali";
  const std::vector<Exchange> exchanges = {
      {"the page, kept alive, then the client's end",
       {{IoStatus::Done, get}, {IoStatus::WouldBlock}, {IoStatus::End}}},
      {"the form with its body, then the client's end",
       {{IoStatus::Done, form}, {IoStatus::WouldBlock}, {IoStatus::End}}},
      {"an upload answered before its body arrived, drained while lingering",
       {{IoStatus::Done, "POST /formular HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc"},
        {IoStatus::WouldBlock},
        {IoStatus::Done, std::string(99997, 'u')},
        {IoStatus::End}}},
      {"a chunked body dropped to its end, then the next request",
       {{IoStatus::Done,
         "POST /formular HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
        {IoStatus::WouldBlock},
        {IoStatus::Done, "0\r\n\r\nGET /nada HTTP/1.1\r\n\r\n"},
        {IoStatus::WouldBlock},
        {IoStatus::End}}},
      {"pipelined requests, one asking to continue, then a half-close",
       {{IoStatus::Done, get + "POST /formular HTTP/1.1\r\nExpect: 100-continue\r\n"
                               "Content-Length: 0\r\n\r\nHEAD / HTTP/1.1\r\n\r\n"},
        {IoStatus::End}}},
      {"a malformed request answered 400, the rest drained",
       {{IoStatus::Done, "GET / HTTP/1.2\r\n\r\nmore"},
        {IoStatus::WouldBlock},
        {IoStatus::Done, "and more"},
        {IoStatus::End}}},
      {"an HTTP/1.0 request, closed after its answer",
       {{IoStatus::Done, "GET / HTTP/1.0\r\n\r\n"}}},
      {"the page taken by a client that reads slowly",
       {{IoStatus::Done, get}, {IoStatus::WouldBlock}, {IoStatus::End}},
       300},
  };

  struct Owner final : ConnectionOwner {
    int closed = 0;
    void connection_ended(Connection&) noexcept override { ++closed; }
    // No exchange here is longer than a turn's share.
    void wants_turn(Connection&) noexcept override { ADD_FAILURE() << "a second turn"; }
  } owner;
  EventLoop loop;
  WorkerClock clock = test_support::hand_clock();
  auto app = web::make_application();
  ConnectionContext ctx(loop, clock, *app.service, app.settings, owner,
                        ConnectionMemory{.blocked_socket = 16 * 1024});

  // Serves the exchange to its end; true if the connection ended.
  auto run = [&](const Exchange& e, ScriptedTransport& io) {
    io.reads.assign(e.reads.begin(), e.reads.end());
    io.write_budget = e.write_step;
    Connection c(ctx);
    c.start(io);
    for (int event = 0; event < 1000 && !io.closed; ++event) {
      // A failure ends the connection in the event that meets it.
      if (io.fail_with == IoStatus::Failed && io.fail_call != 0 && io.calls >= io.fail_call) {
        return false;
      }
      io.write_budget = e.write_step;
      c.on_events(EPOLLIN | EPOLLOUT);
    }
    return io.closed;
  };
  auto nothing_left = [&] {
    int expired = 0;
    ctx.deadlines.expire(ConnectionTimers::TimePoint::max(),
                         [&](Connection&, TimerKind) { ++expired; });
    return expired == 0 && !ctx.memory.has_victims() && ctx.memory.in_use() == 0;
  };

  std::size_t runs = 0;
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.what);
    ScriptedTransport clean;
    ASSERT_TRUE(run(e, clean)) << "the exchange does not end by itself";
    ASSERT_FALSE(clean.misused());
    ASSERT_TRUE(nothing_left());
    ASSERT_GT(clean.calls, 1u);
    for (const IoStatus how : {IoStatus::Failed, IoStatus::Reset, IoStatus::End}) {
      for (std::size_t n = 1; n <= clean.calls; ++n) {
        SCOPED_TRACE(std::string(how == IoStatus::Failed  ? "failing"
                                 : how == IoStatus::Reset ? "reset at"
                                                          : "end at") +
                     " call " + std::to_string(n) + " of " + std::to_string(clean.calls));
        ScriptedTransport io;
        io.fail_call = n;
        io.fail_with = how;
        owner.closed = 0;
        EXPECT_TRUE(run(e, io)) << "still open after it";
        if (how == IoStatus::Failed) {
          EXPECT_EQ(io.calls, n) << "used after its failure";
        }
        EXPECT_FALSE(io.misused());
        EXPECT_EQ(owner.closed, 1);
        EXPECT_TRUE(clean.written.starts_with(io.written)) << "wrote what the exchange does not";
        EXPECT_TRUE(nothing_left());
        ++runs;
      }
    }
  }
  std::printf("%zu exchanges, %zu runs each with one failing call, reset or end\n",
              exchanges.size(), runs);
}

// A worker whose budget is small, with several clients at once.
class BudgetedConnectionTest : public testing::Test {
 protected:
  void make_core(std::size_t budget, std::size_t blocked_socket) {
    core_.emplace(web::make_application(), clock_, WorkerCore::kTickInterval,
                  ConnectionMemory{budget, blocked_socket});
    ASSERT_TRUE(core_->open().ok());
  }
  void TearDown() override {
    for (const ScriptedTransport& io : io_) EXPECT_FALSE(io.misused());
  }
  std::string mask_dates(std::string_view text) const {
    return test_support::mask_clock_dates(text, clock_);
  }

  WorkerClock clock_ = test_support::hand_clock();
  std::array<ScriptedTransport, 3> io_;
  std::optional<WorkerCore> core_;
};

const std::string k408Close =
    "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\ndate: "
    "<date>\r\n\r\n";

TEST_F(BudgetedConnectionTest, ShedsTheLongestStalledFirstAndNeverAReadingClient) {
  make_core(72 * 1024, 0);
  auto& [a, b, c] = io_;
  // a: a stalled head holds its cost and a 4 KiB buffer.
  a.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\nHost: a"}};
  core_->serve(a);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost + 4096);
  // b: a long head needs 64 KiB, more than is left: a, longest without
  // progress, is shed, and told so as its deadline would.
  b.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\nx-long: " + std::string(40000, 'b')}};
  Connection& cb = core_->serve(b);
  EXPECT_EQ(mask_dates(a.written), k408Close);
  EXPECT_TRUE(a.closed);
  EXPECT_FALSE(a.was_reset);
  EXPECT_EQ(cb.phase(), Connection::Phase::FirstHead);
  EXPECT_FALSE(b.closed);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost + 64 * 1024);
  // c: a client that sends its head at once is answered; what it needs
  // comes from b, the only one left holding memory.
  c.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  Connection& cc = core_->serve(c);
  EXPECT_EQ(test_support::body_of(c.written), test_support::golden_landing_page());
  EXPECT_EQ(cc.phase(), Connection::Phase::Idle);
  EXPECT_EQ(mask_dates(b.written), k408Close);
  EXPECT_TRUE(b.closed);
  EXPECT_EQ(core_->connection_count(), 1u);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost);
}

TEST_F(BudgetedConnectionTest, AClientThatDoesNotReadIsResetWithItsQueuedAnswers) {
  make_core(48 * 1024, 16 * 1024);
  auto& [a, b, c] = io_;
  // a: its answer does not leave; the kernel's queues are charged too.
  a.write_budget = 0;
  a.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  Connection& ca = core_->serve(a);
  EXPECT_EQ(ca.phase(), Connection::Phase::Exchanging);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost + 4096 + 16 * 1024);
  // b needs 36 KiB: a goes, with a reset so that the kernel drops its queue.
  b.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\nx-long: " + std::string(20000, 'b')}};
  core_->serve(b);
  EXPECT_TRUE(a.was_reset);
  EXPECT_EQ(a.written, "");
  EXPECT_FALSE(b.closed);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost + 32 * 1024);
}

// Reading pauses while answers wait for the client; the kernel may then
// hold as much of the client's input as its receive queue allows (a queue
// that grew with an upload read at speed is large), so that is asked of it
// and charged with the send queue, and given back once the client has taken
// its answers.
TEST_F(BudgetedConnectionTest,
       InputTheKernelMayHoldWhileReadingPausesIsChargedUntilTheAnswersLeave) {
  make_core(256 * 1024, 16 * 1024);
  auto& [a, b, c] = io_;
  a.write_budget = 0;
  a.input_reach = 100 * 1024;
  a.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  Connection& ca = core_->serve(a);
  EXPECT_EQ(ca.phase(), Connection::Phase::Exchanging);
  EXPECT_EQ(a.pauses, 1u);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost + 4096 + 16 * 1024 + 100 * 1024);
  // Still blocked at the next writable event: charged once, asked once.
  ca.on_events(EPOLLOUT);
  EXPECT_EQ(a.pauses, 1u);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost + 4096 + 16 * 1024 + 100 * 1024);
  // The client reads: the answer leaves, and the charge goes with it.
  a.write_budget = std::numeric_limits<std::size_t>::max();
  ca.on_events(EPOLLOUT);
  EXPECT_EQ(test_support::body_of(a.written), test_support::golden_landing_page());
  EXPECT_EQ(ca.phase(), Connection::Phase::Idle);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost);

  // More input in reach than the budget has room for: nothing else can give,
  // so the connection is shed itself, with a reset that frees the kernel's
  // queues.
  b.write_budget = 0;
  b.input_reach = 300 * 1024;
  b.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  core_->serve(b);
  EXPECT_TRUE(b.was_reset);
  EXPECT_EQ(b.written, "");
  EXPECT_EQ(core_->connection_count(), 1u);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost);
}

// The socket's charge lasts while answers wait for the client, whatever
// comes after them: a client that pipelines, blocks for a moment, and has
// part of its next head waiting when the answers have left holds no charge
// for queues that hold nothing of its own.
TEST_F(BudgetedConnectionTest, TheSocketChargeGoesWhenTheAnswersLeaveWhateverFollows) {
  make_core(1024 * 1024, 16 * 1024);
  auto& [a, b, c] = io_;
  a.write_budget = 0;
  a.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: a"}};
  Connection& ca = core_->serve(a);
  ASSERT_EQ(ca.phase(), Connection::Phase::Exchanging);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost + 4096 + 4096 + 16 * 1024);
  a.write_budget = std::numeric_limits<std::size_t>::max();
  ca.on_events(EPOLLOUT);
  ASSERT_EQ(ca.phase(), Connection::Phase::LaterHead);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost + 4096) << "its cost and its partial head";
  // Shed later, it is told why, as a head that took too long would be:
  // no reset for answers that are long gone.
  ca.shed();
  EXPECT_FALSE(a.was_reset);
  EXPECT_TRUE(mask_dates(a.written).ends_with(k408Close));
  EXPECT_EQ(core_->memory_in_use(), 0u);
}

// The same while a released chunked body is read and dropped: the answer
// has left, so its queues hold nothing of the connection's own.
TEST_F(BudgetedConnectionTest, TheSocketChargeGoesWhenTheAnswersLeaveWhileABodyIsDropped) {
  make_core(1024 * 1024, 16 * 1024);
  auto& [a, b, c] = io_;
  a.write_budget = 0;
  a.reads = {{IoStatus::Done,
              "POST /formular HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}};
  Connection& ca = core_->serve(a);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost + 4096 + 16 * 1024);
  a.write_budget = std::numeric_limits<std::size_t>::max();
  ca.on_events(EPOLLOUT);
  EXPECT_EQ(test_support::body_of(a.written), test_support::golden_impact_analysis());
  ASSERT_EQ(ca.phase(), Connection::Phase::DroppingBody);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost);
  a.reads = {{IoStatus::Done, "0\r\n\r\n"}};
  ca.on_events(EPOLLIN);
  EXPECT_EQ(ca.phase(), Connection::Phase::Idle);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost);
}

// Answers that all went into the kernel at once, to a client that does not
// take them, are still held: by the kernel, in the pod's memory. What is
// written beyond an answer's worth is charged as it is written (up to what
// the send queue holds), and when the deadline runs out with it still
// there, the connection is reset, so that it does not outlive it in the
// kernel. A client taking its answers one at a time holds at most its last
// two, is looked at every other answer, and closes plainly.
TEST_F(BudgetedConnectionTest, AnswersLeftInTheKernelArePaidForAndResetAtTheDeadline) {
  make_core(1024 * 1024, 16 * 1024);
  auto& [a, b, c] = io_;
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "GET / HTTP/1.1\r\n\r\n";
  a.queued_by_kernel = 20000;
  a.reads = {{IoStatus::Done, twelve}};
  Connection& ca = core_->serve(a);
  ASSERT_EQ(ca.phase(), Connection::Phase::Delivering) << "not idle while the kernel holds them";
  EXPECT_EQ(occurrences(a.written, "HTTP/1.1 200 OK"), 12u);
  EXPECT_EQ(a.pauses, 0u) << "reading has not paused";
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost + 16 * 1024) << "what the send queue holds";
  // The keep-alive time runs only once the client has its answers; taking
  // none of them for the whole deadline ends the connection.
  clock_.advance(5s);
  core_->tick();
  ASSERT_EQ(ca.phase(), Connection::Phase::Delivering);
  clock_.advance(54s);
  core_->tick();
  ASSERT_EQ(ca.phase(), Connection::Phase::Delivering);
  clock_.advance(1s);
  core_->tick();
  EXPECT_TRUE(a.was_reset) << "reset, not left to the kernel";
  EXPECT_EQ(core_->memory_in_use(), 0u);

  // The same client that takes them later: the next look finds the
  // kernel's queue drained, the charge goes, and it is idle; its next answer
  // costs no look of its own.
  c.queued_by_kernel = 20000;
  c.reads = {{IoStatus::Done, twelve}};
  Connection& cc = core_->serve(c);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost + 16 * 1024);
  c.queued_by_kernel = 0;
  clock_.advance(500ms);
  core_->tick();
  ASSERT_EQ(cc.phase(), Connection::Phase::Idle);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost);
  const std::size_t looks_then = c.looks;
  c.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  cc.on_events(EPOLLIN);
  ASSERT_EQ(cc.phase(), Connection::Phase::Idle);
  EXPECT_EQ(c.looks, looks_then);
  EXPECT_EQ(core_->memory_in_use(), kConnectionCost);
  cc.close();

  b.queued_by_kernel = 2500;  // the last answer, on its way
  b.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  Connection& cb = core_->serve(b);
  const std::size_t answer = b.written.size();
  // A request every half second: charged for its last two answers at most,
  // and looked at every other answer.
  for (int i = 1; i < 10; ++i) {
    clock_.advance(500ms);
    core_->tick();
    b.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
    cb.on_events(EPOLLIN);
    ASSERT_EQ(cb.phase(), Connection::Phase::Idle);
    EXPECT_LE(core_->memory_in_use(), kConnectionCost + 2 * answer) << "at most its last two";
  }
  EXPECT_LE(b.looks, 5u) << "a look every other answer";
  // As fast as it can: one look a tick, and what was written meanwhile
  // charged, up to what the socket's queues hold.
  const std::size_t looks = b.looks;
  for (int i = 0; i < 20; ++i) {
    b.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
    cb.on_events(EPOLLIN);
    EXPECT_LE(core_->memory_in_use(), kConnectionCost + 16 * 1024);
  }
  EXPECT_LE(b.looks, looks + 1);
  EXPECT_EQ(occurrences(b.written, "HTTP/1.1 200 OK"), 30u);
  EXPECT_EQ(b.pauses, 0u);
  // Its answers may still be in the kernel: the next look finds them taken,
  // and the keep-alive time runs from then.
  clock_.advance(5s);
  core_->tick();
  EXPECT_EQ(cb.phase(), Connection::Phase::Idle);
  clock_.advance(5s);
  core_->tick();
  EXPECT_TRUE(b.closed);
  EXPECT_FALSE(b.was_reset);
}

// One whose charge for what it wrote cannot be had gives way, and is reset
// too if the kernel holds its answers: closed plainly, it would leave them
// there, charged to nobody.
TEST_F(BudgetedConnectionTest, OneThatGivesWayWithItsAnswersInTheKernelIsReset) {
  make_core(kConnectionCost + 4096 + 32 * 1024 + 8 * 1024, 16 * 1024);
  auto& [a, b, c] = io_;
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "GET / HTTP/1.1\r\n\r\n";
  a.queued_by_kernel = 20000;
  a.reads = {{IoStatus::Done, twelve}};
  core_->serve(a);
  EXPECT_TRUE(a.closed);
  EXPECT_TRUE(a.was_reset) << "reset, not left to the kernel";
  EXPECT_EQ(core_->memory_in_use(), 0u);
}

// When the budget runs out, the connection that holds the most for the
// least progress goes first: a client holding answers it does not take goes
// before a silent one, and an upload that goes on at its pace, or the one
// asking, is never touched while another holds more.
TEST_F(BudgetedConnectionTest, WhoHoldsTheMostForTheLeastProgressGoesFirst) {
  make_core(256 * 1024, 16 * 1024);
  auto& [holder, silent, upload] = io_;
  // holder: pipelines requests for the page and takes its answers back a
  // little at a time.
  std::string flood;
  for (int i = 0; i < 2222; ++i) flood += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  holder.write_budget = 0;
  holder.reads = {{IoStatus::Done, flood}};
  Connection& ch = core_->serve(holder);
  ASSERT_EQ(ch.phase(), Connection::Phase::Exchanging);
  EXPECT_GT(ch.held(), 64u * 1024) << "answers, the input read, the socket's queues";
  core_->serve(silent);
  // upload: a chunked upload whose answer has gone; its body goes on.
  upload.reads = {
      {IoStatus::Done, "POST /formular HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}};
  Connection& cu = core_->serve(upload);
  ASSERT_EQ(cu.phase(), Connection::Phase::DroppingBody);
  const std::string chunk = "8000\r\n" + std::string(0x8000, 'u') + "\r\n";
  const auto send_more = [&] {
    upload.reads = {{IoStatus::Done, chunk + chunk + chunk + chunk}};
    cu.on_events(EPOLLIN);
  };
  // A second passes: the holder takes 2 KiB at every tick, the upload goes
  // on at its pace, the silent one sends nothing.
  for (int i = 0; i < 2; ++i) {
    clock_.advance(500ms);
    core_->tick();
    holder.write_budget = 2048;
    ch.on_events(EPOLLOUT);
    send_more();
  }
  // A new client needs more than is left (a long head): the holder goes,
  // reset with its queued answers; nobody else.
  ScriptedTransport asking;
  asking.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\nx-long: " + std::string(100000, 'a')}};
  Connection& ca = core_->serve(asking);
  EXPECT_TRUE(holder.was_reset);
  EXPECT_FALSE(silent.closed);
  EXPECT_FALSE(upload.closed);
  EXPECT_EQ(ca.phase(), Connection::Phase::FirstHead);
  send_more();
  upload.reads = {{IoStatus::Done, "0\r\n\r\n"}};
  cu.on_events(EPOLLIN);
  EXPECT_EQ(cu.phase(), Connection::Phase::Idle) << "the upload ended as it would have";
  EXPECT_EQ(test_support::body_of(upload.written), test_support::golden_impact_analysis());
  EXPECT_EQ(core_->connection_count(), 3u);
  core_.reset();  // before `asking` goes
}

// A complete request whose answer cannot get memory: the client was not
// slow, so it is told that the server cannot answer now (503), and that the
// connection closes; never 408, which invites it to repeat the request at once.
TEST_F(BudgetedConnectionTest, ACompleteRequestWithoutMemoryForItsAnswerIsAnswered503) {
  make_core(kConnectionCost + 1024, 0);
  auto& [a, b, c] = io_;
  a.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  core_->serve(a);
  EXPECT_EQ(mask_dates(a.written),
            "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\ndate: "
            "<date>\r\n\r\n");
  EXPECT_TRUE(a.closed);
  EXPECT_FALSE(a.was_reset);
  EXPECT_EQ(core_->connection_count(), 0u);
  EXPECT_EQ(core_->memory_in_use(), 0u);
}

// After a load has passed, the buffers it left for reuse are freed with the
// rest, so that the worker's heap shrinks back, also when it drains over
// several ticks; traffic that only swings a little keeps them.
TEST_F(BudgetedConnectionTest, SpareBuffersGoAsALoadDrainsNotWithASmallSwing) {
  make_core(64 * 1024 * 1024, 16 * 1024);
  std::string pipeline;
  for (int i = 0; i < 20; ++i) pipeline += "GET / HTTP/1.1\r\n\r\n";
  std::deque<ScriptedTransport> io;
  std::vector<Connection*> served;
  // Clients that pipeline and do not read yet: each holds a grown output
  // buffer, all at the same time.
  auto load = [&](std::size_t clients) {
    for (std::size_t i = 0; i < clients; ++i) {
      ScriptedTransport& t = io.emplace_back();
      t.write_budget = 0;
      t.reads = {{IoStatus::Done, pipeline}};
      served.push_back(&core_->serve(t));
    }
  };
  // The clients from `first` to `last` take their answers (their buffers go
  // back to the pool), then leave.
  auto read_and_leave = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      io[i].write_budget = std::numeric_limits<std::size_t>::max();
      served[i]->on_events(EPOLLOUT);
      EXPECT_EQ(occurrences(io[i].written, "HTTP/1.1 200 OK"), 20u);
      io[i].reads = {{IoStatus::End}};
      served[i]->on_events(EPOLLIN);
    }
  };

  // A swing: a few of many leave.
  load(20);
  read_and_leave(0, 4);
  const std::size_t few = core_->spare_bytes();
  ASSERT_GT(few, 0u);
  core_->tick();
  EXPECT_EQ(core_->spare_bytes(), few);

  // A load that passes; most of it before a tick, a small rest after.
  load(100);
  read_and_leave(4, 110);
  ASSERT_GT(core_->spare_bytes(), few);
  core_->tick();
  EXPECT_EQ(core_->spare_bytes(), 0u);
  read_and_leave(110, 120);
  ASSERT_GT(core_->spare_bytes(), 0u);
  core_->tick();
  EXPECT_EQ(core_->spare_bytes(), 0u);
  EXPECT_EQ(core_->connection_count(), 0u);
  EXPECT_EQ(core_->memory_in_use(), 0u);
}

// Connections that hold only their own cost (silent, idle) are in the
// victim order too: a flood of them cannot keep new clients out while it
// waits out its deadlines. The oldest goes first, answered as its phase says.
TEST_F(BudgetedConnectionTest, TheOldestWaitingConnectionsMakeRoomForNewClients) {
  make_core(3 * kConnectionCost, 0);  // two, and an answer's buffer
  auto& [a, b, c] = io_;
  core_->serve(a);  // silent
  b.reads = {{IoStatus::Done, "GET /x HTTP/1.1\r\n\r\n"}};
  Connection& cb = core_->serve(b);
  ASSERT_EQ(cb.phase(), Connection::Phase::Idle);
  const std::string b_answer = b.written;
  c.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  core_->serve(c);
  EXPECT_EQ(mask_dates(a.written), k408Close) << "the silent one, oldest, goes first";
  EXPECT_TRUE(a.closed);
  EXPECT_FALSE(b.closed);
  EXPECT_EQ(test_support::body_of(c.written), test_support::golden_landing_page());
  // Then the idle one, closed as its keep-alive expiry would.
  ScriptedTransport d;
  d.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  core_->serve(d);
  EXPECT_TRUE(b.closed);
  EXPECT_FALSE(b.was_reset);
  EXPECT_EQ(b.written, b_answer) << "nothing more written";
  EXPECT_EQ(test_support::body_of(d.written), test_support::golden_landing_page());
  EXPECT_FALSE(c.closed);
  EXPECT_EQ(core_->connection_count(), 2u);
  core_.reset();  // before `d` goes
}

TEST_F(BudgetedConnectionTest, AByteNowAndThenIsNoProgressBesideAClientKeptAlive) {
  make_core(3 * kConnectionCost, 0);  // two, and an answer's buffer
  auto& [a, b, c] = io_;
  // a: a chunked body, unread, that comes a byte at a time.
  a.reads = {
      {IoStatus::Done, "POST /formular HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n"}};
  Connection& ca = core_->serve(a);
  ASSERT_EQ(ca.phase(), Connection::Phase::DroppingBody);
  clock_.advance(1s);
  core_->tick();
  core_->tick();
  // b: a client kept alive after its answer.
  b.reads = {{IoStatus::Done, "GET /x HTTP/1.1\r\n\r\n"}};
  Connection& cb = core_->serve(b);
  ASSERT_EQ(cb.phase(), Connection::Phase::Idle);
  clock_.advance(1s);
  core_->tick();
  core_->tick();
  // The trickler's byte comes just before a new client needs room.
  a.reads = {{IoStatus::Done, "1\r\ny\r\n"}};
  ca.on_events(EPOLLIN);
  c.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  core_->serve(c);
  EXPECT_EQ(test_support::body_of(c.written), test_support::golden_landing_page());
  EXPECT_TRUE(a.closed) << "the trickler, whose last progress is its start, goes";
  EXPECT_FALSE(b.closed) << "not the client kept alive after its answer";
}

TEST_F(BudgetedConnectionTest, AConnectionWithoutRoomForItsOwnCostIsRefused) {
  make_core(kConnectionCost - 1, 0);
  auto& [a, b, c] = io_;
  a.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  core_->serve(a);
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.written, "");
  EXPECT_EQ(core_->connection_count(), 0u);
}

}  // namespace
}  // namespace talomer::server
