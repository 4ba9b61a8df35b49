// The HTTP/1.x connection behaviour of the real binary, seen from a client:
// timeouts, keep-alive and close rules, error answers, pipelining, request
// bodies that no handler reads, and the bounds that protect the service from
// clients that send faster than they read.
//
// After its last answer on a connection whose client has not closed, the
// service shuts down its sending side and reads and drops what still
// arrives until the client closes (at most 5 s without data and 30 s in
// all; 1 s after a keep-alive expiry), so that unread upload bytes never
// make the kernel reset the connection and destroy the answer. Several tests
// below pin that down: the client sees the end of the stream, never a reset.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "support/occurrences.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: <date>\r\n\r\n";
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string kClose = "connection: close\r\n";

std::string error_head(std::string_view status_line, std::string_view connection_field) {
  return std::string(status_line) + "\r\ncontent-length: 0\r\n" + std::string(connection_field) +
         "date: <date>\r\n\r\n";
}
const std::string kBadRequest = error_head("HTTP/1.1 400 Bad Request", "connection: close\r\n");
const std::string kTooLarge =
    error_head("HTTP/1.1 431 Request Header Fields Too Large", "connection: close\r\n");
const std::string kTimeout = error_head("HTTP/1.1 408 Request Timeout", "connection: close\r\n");

std::string page_head(std::string_view version = "HTTP/1.1", std::string_view connection = "") {
  return std::string(version) +
         " 200 OK\r\ncontent-length: " + std::to_string(golden_landing_page().size()) + "\r\n" +
         std::string(connection) + "content-type: text/html; charset=utf-8\r\ndate: <date>\r\n\r\n";
}

std::string analysis_head(std::string_view version = "HTTP/1.1", std::string_view connection = "") {
  return std::string(version) +
         " 200 OK\r\ncontent-length: " + std::to_string(golden_impact_analysis().size()) + "\r\n" +
         std::string(connection) + "content-type: application/json\r\ndate: <date>\r\n\r\n";
}

const std::string kNext = get("/nada");  // a follow-up request: 404 when it is served

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.wait_listening()); }
  void TearDown() override {
    EXPECT_TRUE(server_.running());
    EXPECT_EQ(server_.err(), "");
  }

  Client open() {
    Client c;
    EXPECT_TRUE(c.connect()) << std::strerror(errno);
    return c;
  }

  // Seconds until the service no longer holds the server end of `c`'s
  // connection, or a negative value if it still does after `timeout`.
  double seconds_until_released(const Client& c, Ms timeout) {
    const auto start = Clock::now();
    while (Clock::now() - start < timeout) {
      if (!holds_connection(server_.pid(), c)) return seconds_since(start);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // The stream ends cleanly (end of stream, no reset) within `timeout`,
  // without any further byte.
  void expect_clean_end(Client& c, Ms timeout = 2s) {
    EXPECT_TRUE(c.closed_without_data(timeout)) << "the connection should have ended";
    EXPECT_FALSE(c.reset_seen()) << "the connection was reset";
  }

  // One timer's client: what it does, and what it expects of the service.
  using TimerRow = std::pair<const char*, std::function<void(Client&)>>;

  // Runs every row on a client of its own, all at once, so that a test
  // waits for its longest timer only.
  void run_at_once(const std::vector<TimerRow>& rows) {
    std::vector<std::thread> threads;
    for (const auto& [timer, run] : rows) {
      threads.emplace_back([&timer, &run, this] {
        SCOPED_TRACE(timer);
        try {
          Client c = open();
          run(c);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  Talomer server_;
};

// --- timeouts -------------------------------------------------------------

// What each timer does is pinned down with millisecond timeouts at the worker
// level (tests/server/worker_core_test.cpp). Here one client per timer shows
// that the real binary runs with its bounds; the clients of a test run at
// once. The service keeps time with a clock cached on a 500 ms tick, so the
// phase of a client against that tick moves its deadline by up to 0.5 s: a
// timeout may run out up to 0.5 s early and, for scheduling slack, 100 ms
// late. An emulated machine (the arm64 VM on a host of two processors,
// several tests at once) schedules in much coarser steps: there the
// environment may widen that slack (TALOMER_E2E_SLACK, in seconds); the early
// side, which the tick fixes, stays as it is.
const double kSlack = [] {
  const char* wider = std::getenv("TALOMER_E2E_SLACK");
  return wider != nullptr ? std::max(0.1, std::atof(wider)) : 0.1;
}();

void expect_timeout_after(double seconds, double bound) {
  EXPECT_GE(seconds, bound - 0.5);
  EXPECT_LE(seconds, bound + kSlack);
}

TEST_F(ConnectionTest, FiveSecondTimeoutsOfTheRealBinary) {
  const std::vector<TimerRow> rows = {
      {"first head not complete 5 s after the connection was taken: 408, then the end",
       [](Client& c) {
         const auto start = Clock::now();
         c.send("GET / HT");
         const std::string got = c.read_response(8s);
         const double after = seconds_since(start);
         std::printf("408 after %.3f s\n", after);
         EXPECT_EQ(mask_dates(got), kTimeout);
         expect_timeout_after(after, 5.0);
         EXPECT_TRUE(c.closed_without_data(2s));
         EXPECT_FALSE(c.reset_seen());
       }},
      {"idle after an answer for 5 s: the stream ends silently; a request after that is "
       "not answered and the connection is let go within 1 s",
       [this](Client& c) {
         c.send(kNext);
         EXPECT_EQ(mask_dates(c.read_response()), kNotFound);
         const auto answered = Clock::now();
         EXPECT_TRUE(c.closed_without_data(8s));
         const double expiry = seconds_since(answered);
         EXPECT_FALSE(c.reset_seen());
         c.send(kNext);
         const double released = seconds_until_released(c, 3s);
         std::printf("keep-alive expiry after %.3f s, released %.3f s later\n", expiry, released);
         expect_timeout_after(expiry, 5.0);
         EXPECT_GE(released, 0) << "still held 3 s after the keep-alive expiry";
         EXPECT_LE(released, 1.0 + kSlack);
         EXPECT_EQ(c.read_for(100ms), "") << "nothing is answered after the expiry";
       }},
      {"a later head begun in time may take longer than the 5 s bounds",
       [](Client& c) {
         c.send(kNext);
         ASSERT_EQ(mask_dates(c.read_response()), kNotFound);
         std::this_thread::sleep_for(500ms);
         const std::string second = get("/nada", "HTTP/1.1", "X-Slow: 1\r\n");
         c.send(second.substr(0, 1));
         // The rest dribbles in, a piece every 500 ms, over 5.5 s: the head
         // takes longer than 5 s from its first byte, and its end comes 6 s
         // after the answer.
         const std::size_t pieces = 13;
         const std::size_t step = (second.size() - 1 + pieces - 1) / pieces;
         for (std::size_t at = 1; at < second.size(); at += step) {
           std::this_thread::sleep_for(500ms);
           c.send(second.substr(at, step));
         }
         EXPECT_EQ(mask_dates(c.read_response(2s)), kNotFound);
         c.send(kNext);
         EXPECT_EQ(mask_dates(c.read_response()), kNotFound) << "the connection stays open";
       }},
      {"lingering after the last answer: released after 5 s without a byte",
       [this](Client& c) {
         c.send(post("/formular", "Content-Length: 1000\r\n", "0123456789"));
         EXPECT_EQ(mask_dates(head_of(c.read_response())), analysis_head("HTTP/1.1", kClose));
         const auto answered = Clock::now();
         expect_clean_end(c);
         // The client neither sends nor closes.
         const double released = seconds_until_released(c, 8s);
         const double after = released < 0 ? -1 : seconds_since(answered);
         std::printf("silent uploader released %.3f s after its answer\n", after);
         // Up to one 500 ms tick late: the bound on draining itself is what
         // matters here; when timers fire is pinned down at the worker level.
         EXPECT_GE(after, 4.5);
         EXPECT_LE(after, 5.5 + kSlack);
       }},
  };
  run_at_once(rows);
}

// The 30 s and 60 s bounds, one client each, all at once: about a minute of
// waiting, which runs beside the rest of the suite.
TEST_F(ConnectionTest, LongTimeoutsOfTheRealBinary) {
  const std::vector<TimerRow> rows = {
      {"a later head not complete 60 s after its first byte: 408",
       [](Client& c) {
         c.send(kNext);
         ASSERT_EQ(mask_dates(c.read_response()), kNotFound);
         const auto first_byte = Clock::now();
         c.send("GET /nada HT");
         const std::string got = c.read_response(65s);
         const double after = seconds_since(first_byte);
         std::printf("later head: 408 after %.3f s\n", after);
         EXPECT_EQ(mask_dates(got), kTimeout);
         expect_timeout_after(after, 60.0);
       }},
      {"a released chunked body without a byte for 60 s: released",
       [this](Client& c) {
         // Answered at once; the rest of the body is read and dropped while
         // it arrives, and it stops arriving.
         c.send(post("/formular", "Transfer-Encoding: chunked\r\n", "5\r\nab"));
         EXPECT_EQ(mask_dates(head_of(c.read_response())), analysis_head());
         const auto last_byte = Clock::now();
         const double released = seconds_until_released(c, 65s);
         const double after = released < 0 ? -1 : seconds_since(last_byte);
         std::printf("stalled chunked body released after %.3f s\n", after);
         expect_timeout_after(after, 60.0);
       }},
      {"answers the client does not read, none written for 60 s: released",
       [this](Client& c) {
         // Enough pipelined requests that their answers fill both sides'
         // socket buffers; the client never reads.
         std::string many;
         for (int i = 0; i < 2000; ++i) many += get("/");
         // Taken by the service first, or the check below could see a
         // connection still in the backlog as already released.
         const auto taken = Clock::now();
         while (!holds_connection(server_.pid(), c) && seconds_since(taken) < 2) {
           std::this_thread::sleep_for(5ms);
         }
         c.send(many);
         const auto sent = Clock::now();
         const double released = seconds_until_released(c, 70s);
         const double after = released < 0 ? -1 : seconds_since(sent);
         std::printf("never-reading client released after %.3f s\n", after);
         // The last byte written is a little after the requests were sent.
         EXPECT_GE(after, 59.5);
         EXPECT_LE(after, 62.0);
       }},
      {"lingering while the client keeps sending: released 30 s after the answer",
       [this](Client& c) {
         c.send(post("/formular", "Content-Length: 100000000\r\n", "0123456789"));
         EXPECT_EQ(mask_dates(head_of(c.read_response())), analysis_head("HTTP/1.1", kClose));
         const auto answered = Clock::now();
         double released = -1;
         // A byte every second keeps the 5 s idle bound from running out.
         while (seconds_since(answered) < 40) {
           if (!holds_connection(server_.pid(), c)) {
             released = seconds_since(answered);
             break;
           }
           c.send("x");
           std::this_thread::sleep_for(50ms);
           if (!holds_connection(server_.pid(), c)) {
             released = seconds_since(answered);
             break;
           }
           std::this_thread::sleep_for(950ms);
         }
         std::printf("busy uploader released %.3f s after its answer\n", released);
         EXPECT_GE(released, 29.5);
         EXPECT_LE(released, 31.0 + kSlack);
       }},
  };
  run_at_once(rows);
}

// --- keep-alive disposition -------------------------------------------------

TEST_F(ConnectionTest, VersionAndConnectionFieldDecideWhetherTheConnectionStaysOpen) {
  struct Case {
    const char* name;
    std::string request;
    std::string head;
    bool stays_open;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0 without Connection", get("/", "HTTP/1.0"), page_head("HTTP/1.0"), false},
      {"HTTP/1.0 keep-alive", get("/", "HTTP/1.0", "Connection: keep-alive\r\n"),
       page_head("HTTP/1.0", "connection: keep-alive\r\n"), true},
      {"HTTP/1.0 Keep-ALIVE with blanks", get("/", "HTTP/1.0", "Connection:  Keep-ALIVE \r\n"),
       page_head("HTTP/1.0", "connection: keep-alive\r\n"), true},
      {"HTTP/1.0 list", get("/", "HTTP/1.0", "Connection: keep-alive, close\r\n"),
       page_head("HTTP/1.0"), false},
      {"HTTP/1.1 without Connection", get("/"), page_head(), true},
      {"HTTP/1.1 close", get("/", "HTTP/1.1", "Connection: close\r\n"),
       page_head("HTTP/1.1", "connection: close\r\n"), false},
      {"HTTP/1.1 CLOSE", get("/", "HTTP/1.1", "Connection: CLOSE\r\n"),
       page_head("HTTP/1.1", "connection: close\r\n"), false},
      {"HTTP/1.1 list", get("/", "HTTP/1.1", "Connection: keep-alive, close\r\n"), page_head(),
       true},
      {"HTTP/1.1 last field keep-alive",
       get("/", "HTTP/1.1", "Connection: close\r\nConnection: Keep-Alive\r\n"), page_head(), true},
      {"HTTP/1.1 last field close",
       get("/", "HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n"),
       page_head("HTTP/1.1", "connection: close\r\n"), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c = open();
    // A second request in the same write: served only on a connection
    // that stays open; after a request that asked to close it is ignored.
    c.send(k.request + kNext);
    const std::string r = c.read_response();
    EXPECT_EQ(mask_dates(head_of(r)), k.head);
    EXPECT_EQ(body_of(r), golden_landing_page());
    if (k.stays_open) {
      EXPECT_EQ(mask_dates(c.read_response()), kNotFound);
      c.send(kNext);
      EXPECT_EQ(mask_dates(c.read_response()), kNotFound);
    } else {
      expect_clean_end(c);
    }
  }
}

// The service never switches protocols, so a request that asks for an
// upgrade, or a CONNECT, ends its connection after the answer. The answer
// says so: a proxy that reuses its upstream connections would otherwise send
// its next client's request into a connection that is closing. What follows
// such a request on the connection is never served (with Upgrade: websocket
// and CONNECT it is read as their body until the client closes).
TEST_F(ConnectionTest, UpgradeAndConnectAreAnsweredWithCloseAndNothingAfterThemIsServed) {
  struct Case {
    const char* name;
    std::string request;
    std::string head;
    std::string body;
  };
  const std::string not_found_close = error_head("HTTP/1.1 404 Not Found", kClose);
  const std::vector<Case> cases = {
      {"Connection: upgrade alone", get("/", "HTTP/1.1", "Connection: upgrade\r\n"),
       page_head("HTTP/1.1", kClose), golden_landing_page()},
      {"Connection: Upgrade with Upgrade: websocket",
       get("/", "HTTP/1.1", "Upgrade: websocket\r\nConnection: Upgrade\r\n"),
       page_head("HTTP/1.1", kClose), golden_landing_page()},
      {"Upgrade: websocket alone", get("/", "HTTP/1.1", "Upgrade: websocket\r\n"),
       page_head("HTTP/1.1", kClose), golden_landing_page()},
      {"another protocol, with a body",
       post("/formular", "Upgrade: foo/1\r\nConnection: upgrade\r\nContent-Length: 3\r\n", "a=1"),
       analysis_head("HTTP/1.1", kClose), golden_impact_analysis()},
      {"HTTP/1.0 upgrade: no keep-alive", get("/", "HTTP/1.0", "Connection: upgrade\r\n"),
       page_head("HTTP/1.0"), golden_landing_page()},
      {"CONNECT", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       not_found_close, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c = open();
    c.send(k.request + kNext);
    const std::string r = c.read_response();
    EXPECT_EQ(mask_dates(head_of(r)), k.head);
    EXPECT_EQ(body_of(r), k.body);
    c.shutdown_write();
    expect_clean_end(c);
  }
}

// --- pipelining and order ---------------------------------------------------

TEST_F(ConnectionTest, RequestsInOneWriteAreAnsweredInOrderOnTheSameConnection) {
  Client c = open();
  c.send(get("/") + post("/formular", "Content-Length: 3\r\n", "a=1") + kNext +
         "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + get("/?a=1"));
  std::string r = c.read_response();
  EXPECT_EQ(mask_dates(head_of(r)), page_head());
  EXPECT_EQ(body_of(r), golden_landing_page());
  r = c.read_response();
  EXPECT_EQ(mask_dates(head_of(r)), analysis_head());
  EXPECT_EQ(body_of(r), golden_impact_analysis());
  EXPECT_EQ(mask_dates(c.read_response()), kNotFound);
  // HEAD / gets the fall-through head and no body bytes: the next bytes are
  // the next answer's status line.
  EXPECT_EQ(mask_dates(c.read_response(10s, true)), kNotFound);
  r = c.read_response();
  EXPECT_EQ(mask_dates(head_of(r)), page_head());
  EXPECT_EQ(body_of(r), golden_landing_page());
  EXPECT_EQ(c.read_for(200ms), "");
  c.send(kNext);
  EXPECT_EQ(mask_dates(c.read_response()), kNotFound);
}

TEST_F(ConnectionTest, ErrorAnswerWaitsBehindTheAnswersToEarlierRequests) {
  Client c = open();
  c.send(get("/") + "GET / HTTP/1.1\nHost: x\n\n" + kNext);
  const std::string r = c.read_response();
  EXPECT_EQ(mask_dates(head_of(r)), page_head());
  EXPECT_EQ(body_of(r), golden_landing_page());
  // The connection ends after the 400, and the answer says so although the
  // last parsed request kept the connection open; the request behind the
  // malformed one is never answered.
  EXPECT_EQ(mask_dates(c.read_response()), kBadRequest);
  expect_clean_end(c);
}

TEST_F(ConnectionTest, HalfClosedClientStillGetsItsAnswers) {
  {
    Client c = open();
    c.send(get("/"));
    c.shutdown_write();
    const std::string r = c.read_until_close();
    EXPECT_EQ(mask_dates(head_of(r)), page_head());
    EXPECT_EQ(body_of(r), golden_landing_page());
    EXPECT_FALSE(c.reset_seen());
  }
  {
    Client c = open();
    c.send(get("/") + kNext);
    c.shutdown_write();
    std::string r = c.read_response();
    EXPECT_EQ(mask_dates(head_of(r)), page_head());
    EXPECT_EQ(body_of(r), golden_landing_page());
    // The last answer says that the connection closes when the server has
    // read the client's end before writing it; whether it has depends on
    // how the end and the requests reach it.
    const std::string last = mask_dates(c.read_response());
    const std::string last_closing =
        "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n" + kClose + "date: <date>\r\n\r\n";
    EXPECT_TRUE(last == kNotFound || last == last_closing) << last;
    expect_clean_end(c);
    EXPECT_LT(seconds_until_released(c, 2s), 0.5);
  }
}

// --- malformed requests and limits -----------------------------------------

TEST_F(ConnectionTest, MalformedHeadsAndOtherVersionsGet400ThenTheConnectionEnds) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n"},
      {"bare LF", "GET / HTTP/1.1\nHost: x\n\n"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n"},
      {"folded field", "GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n"},
      {"two spaces in request line", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    Client c = open();
    c.send(request + kNext);
    EXPECT_EQ(mask_dates(c.read_response()), kBadRequest);
    expect_clean_end(c);
  }
}

TEST_F(ConnectionTest, BrokenBodyFramingGets400ThenTheConnectionEnds) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Content-Length twice, equal",
       post("/formular", "Content-Length: 3\r\nContent-Length: 3\r\n", "a=1")},
      {"Content-Length twice, different",
       post("/formular", "Content-Length: 3\r\nContent-Length: 4\r\n", "a=1")},
      {"Transfer-Encoding gzip", post("/formular", "Transfer-Encoding: gzip\r\n", "a=1")},
      {"Transfer-Encoding twice",
       post("/formular", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
            "3\r\na=1\r\n0\r\n\r\n")},
      {"Transfer-Encoding with Content-Length",
       post("/formular", "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n",
            "3\r\na=1\r\n0\r\n\r\n")},
      {"HTTP/1.0 POST without length", post("/formular", "", "", "HTTP/1.0")},
      {"HTTP/1.0 with Transfer-Encoding",
       post("/formular", "Transfer-Encoding: chunked\r\n", "3\r\na=1\r\n0\r\n\r\n", "HTTP/1.0")},
      {"signed Content-Length", post("/formular", "Content-Length: +3\r\n", "a=1")},
      {"Content-Length beyond 64 bits",
       post("/formular", "Content-Length: 99999999999999999999\r\n", "a=1")},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    Client c = open();
    c.send(request + kNext);
    const std::string r = c.read_response();
    EXPECT_EQ(status_of(r), 400) << r;
    EXPECT_EQ(header_of(r, "content-length"), "0");
    EXPECT_TRUE(is_http_date(header_of(r, "date").value_or(""))) << r;
    expect_clean_end(c);
  }
}

std::string request_with_fields(std::size_t fields) {
  std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  for (std::size_t i = 1; i < fields; ++i) r += "X-Field-" + std::to_string(i) + ": v\r\n";
  return r + "\r\n";
}

// A complete GET / head of exactly `size` bytes.
std::string head_of_size(std::size_t size) {
  std::string r = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  r.append(size - r.size() - 4, 'p');
  return r + "\r\n\r\n";
}

TEST_F(ConnectionTest, HeadLimitsAreNinetySixFieldsAndLessThan128KiBIncomplete) {
  {
    SCOPED_TRACE("96 fields");
    Client c = open();
    c.send(request_with_fields(96));
    const std::string r = c.read_response();
    EXPECT_EQ(mask_dates(head_of(r)), page_head());
    EXPECT_EQ(body_of(r), golden_landing_page());
  }
  {
    SCOPED_TRACE("head of exactly 131072 bytes");
    Client c = open();
    const std::string head = head_of_size(131072);
    ASSERT_EQ(head.size(), 131072u);
    c.send(head);
    EXPECT_EQ(mask_dates(head_of(c.read_response())), page_head());
  }
  const std::vector<std::pair<const char*, std::string>> too_large = {
      {"97 fields", request_with_fields(97)},
      {"head of 131073 bytes", head_of_size(131073)},
      {"140000 bytes without end of head", "GET / HTTP/1.1\r\nX-Pad: " + std::string(140000, 'p')},
  };
  for (const auto& [name, request] : too_large) {
    SCOPED_TRACE(name);
    Client c = open();
    c.send(request);
    EXPECT_EQ(mask_dates(c.read_response()), kTooLarge);
    expect_clean_end(c);
  }
}

// --- continue answer ----------------------------------------------------------

TEST_F(ConnectionTest, ExpectStartingWith100GetsTheContinueAnswerFirst) {
  struct Case {
    const char* name;
    std::string request;
    bool gets_continue;
    std::string final_head;
  };
  const std::vector<Case> cases = {
      {"POST /formular", post("/formular", "Expect: 100-continue\r\nContent-Length: 3\r\n", "a=1"),
       true, analysis_head()},
      {"fall-through", post("/nada", "Expect: 100-continue\r\nContent-Length: 3\r\n", "a=1"), true,
       kNotFound},
      {"other letter case",
       post("/formular", "Expect: 100-Continue\r\nContent-Length: 3\r\n", "a=1"), true,
       analysis_head()},
      {"HTTP/1.0",
       post("/formular", "Expect: 100-continue\r\nContent-Length: 3\r\n", "a=1", "HTTP/1.0"), true,
       analysis_head("HTTP/1.0")},
      {"not 100-", post("/formular", "Expect: 200-ok\r\nContent-Length: 3\r\n", "a=1"), false,
       analysis_head()},
      {"100 without dash", post("/formular", "Expect: 100continue\r\nContent-Length: 3\r\n", "a=1"),
       false, analysis_head()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c = open();
    c.send(k.request);
    if (k.gets_continue) {
      EXPECT_EQ(c.read_response(), kContinue);
    }
    EXPECT_EQ(mask_dates(head_of(c.read_response())), k.final_head);
  }
}

TEST_F(ConnectionTest, ContinueThenAnswerBeforeTheBodyThenTheStreamEnds) {
  // A client that waits for the continue answer before sending its body:
  // the answer does not wait for the body, and the connection ends after it
  // because the body is still to come. Sending it then does not reset.
  Client c = open();
  c.send(post("/formular", "Expect: 100-continue\r\nContent-Length: 3\r\n"));
  EXPECT_EQ(c.read_response(), kContinue);
  const std::string r = c.read_response();
  EXPECT_EQ(mask_dates(head_of(r)), analysis_head("HTTP/1.1", kClose));
  EXPECT_EQ(body_of(r), golden_impact_analysis());
  expect_clean_end(c);
  c.send("a=1");
  c.shutdown_write();
  EXPECT_GE(seconds_until_released(c, 1s), 0);
  EXPECT_FALSE(c.reset_seen());
}

// --- request bodies that no handler reads ---------------------------------

TEST_F(ConnectionTest, CompleteBodyKeepsTheConnectionOpenIncompleteOneEndsIt) {
  {
    SCOPED_TRACE("complete body in the same write");
    Client c = open();
    c.send(post("/formular", "Content-Length: 5\r\n", "hello"));
    const std::string r = c.read_response();
    EXPECT_EQ(mask_dates(head_of(r)), analysis_head());
    EXPECT_EQ(body_of(r), golden_impact_analysis());
    c.send(kNext);
    EXPECT_EQ(mask_dates(c.read_response()), kNotFound);
  }
  {
    SCOPED_TRACE("10 of 1000 bytes");
    Client c = open();
    c.send(post("/formular", "Content-Length: 1000\r\n", "0123456789"));
    const std::string r = c.read_response();
    EXPECT_EQ(mask_dates(head_of(r)), analysis_head("HTTP/1.1", kClose));
    expect_clean_end(c);
    // The client closes: the service lets go of the connection.
    c.shutdown_write();
    const double released = seconds_until_released(c, 2s);
    EXPECT_GE(released, 0);
    EXPECT_LT(released, 0.5);
  }
}

TEST_F(ConnectionTest, LargeUploadInFlightGetsItsAnswerAndNeverAReset) {
  constexpr std::size_t kUpload = 20 << 20;
  Client c = open();
  c.send(post("/formular", "Content-Length: " + std::to_string(kUpload) + "\r\n"));
  std::atomic<std::size_t> sent{0};
  int send_error = 0;
  std::thread uploader([&] {
    const std::string piece(64 << 10, 'u');
    while (sent < kUpload) {
      ssize_t n =
          ::send(c.fd(), piece.data(), std::min(piece.size(), kUpload - sent), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        send_error = errno;
        return;
      }
      sent += std::size_t(n);
    }
  });
  const std::string r = c.read_response(20s);
  const bool ended = c.closed_without_data(20s);
  const std::size_t sent_at_end = sent;
  uploader.join();
  EXPECT_EQ(mask_dates(head_of(r)), analysis_head("HTTP/1.1", kClose));
  EXPECT_EQ(body_of(r), golden_impact_analysis());
  EXPECT_TRUE(ended);
  EXPECT_FALSE(c.reset_seen());
  EXPECT_EQ(send_error, 0) << std::strerror(send_error);
  EXPECT_EQ(sent, kUpload);
  std::printf("upload: %zu bytes sent when the end of stream was seen, %zu in all\n", sent_at_end,
              sent.load());
  ASSERT_TRUE(holds_connection(server_.pid(), c)) << "released before the client closed";
  c.shutdown_write();
  const double released = seconds_until_released(c, 2s);
  EXPECT_GE(released, 0);
  EXPECT_LT(released, 0.5);
}

TEST_F(ConnectionTest, ChunkedBodyIsDroppedToItsEndAndTheNextRequestServed) {
  Client c = open();
  c.send(post("/formular", "Transfer-Encoding: chunked\r\n", "5;ext=1\r\nhello\r\n"));
  const std::string r = c.read_response();
  EXPECT_EQ(mask_dates(head_of(r)), analysis_head());
  EXPECT_EQ(body_of(r), golden_impact_analysis());
  // The rest of the body arrives after the answer, in pieces.
  for (std::string_view piece :
       {"1", "0\r\n", "0123456789ABCDEF\r", "\n", "00000000000000000002\r\nxy\r\n",
        "0;last\r\nX-Trailer: v\r", "\n\r\n"}) {
    std::this_thread::sleep_for(50ms);
    c.send(piece);
  }
  EXPECT_EQ(c.read_for(200ms), "");
  c.send(kNext);
  EXPECT_EQ(mask_dates(c.read_response()), kNotFound);
  c.send(post("/formular", "Transfer-Encoding: chunked\r\n", "3\r\na=1\r\n0\r\n\r\n") + kNext);
  EXPECT_EQ(mask_dates(head_of(c.read_response())), analysis_head());
  EXPECT_EQ(mask_dates(c.read_response()), kNotFound);
}

TEST_F(ConnectionTest, MalformedChunkEndsTheConnectionAtOnce) {
  Client c = open();
  c.send(post("/formular", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n"));
  EXPECT_EQ(mask_dates(head_of(c.read_response())), analysis_head());
  const auto start = Clock::now();
  c.send("zz\r\n" + kNext);
  // Released at once: the end comes without an answer to the request
  // behind the broken chunk (a reset is allowed here).
  EXPECT_TRUE(c.closed_without_data(2s));
  EXPECT_LT(seconds_since(start), 0.5);

  // A chunk already malformed when the answer is written: the answer says
  // that the connection closes, and nothing behind the chunk is served.
  Client d = open();
  d.send(post("/formular", "Transfer-Encoding: chunked\r\n", "5\t\r\nhello\r\n0\r\n\r\n") + kNext);
  const std::string r = d.read_response();
  EXPECT_EQ(mask_dates(head_of(r)), analysis_head("HTTP/1.1", kClose));
  EXPECT_EQ(body_of(r), golden_impact_analysis());
  EXPECT_TRUE(d.closed_without_data(2s));
}

// --- memory bound under pipelining ------------------------------------------

// Reads `expected` responses of identical length (the first one's) from the
// socket, checking each status line; returns how many arrived.
std::size_t count_identical_responses(int fd, std::size_t expected, std::string_view status_line,
                                      Ms timeout) {
  const auto start = Clock::now();
  std::string buf;
  std::size_t pos = 0;
  std::size_t length = 0;
  std::size_t count = 0;
  std::vector<char> chunk(1 << 16);
  while (count < expected && Clock::now() - start < timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    buf.append(chunk.data(), std::size_t(n));
    if (length == 0) {
      const std::size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      length = end + 4 + std::stoul(header_of(buf, "content-length").value_or("0"));
    }
    while (buf.size() - pos >= length) {
      if (std::string_view(buf).substr(pos, status_line.size()) != status_line) return count;
      pos += length;
      ++count;
    }
    if (pos > (1u << 20)) {
      buf.erase(0, pos);
      pos = 0;
    }
  }
  return count;
}

// --- answers the kernel still holds ------------------------------------------

// Twelve pipelined GET /, the last with `extra` fields, from a client whose
// receive buffer is 4 KiB: their answers (25 KB) all go into the kernel at
// once, and wait there for the client to take them.
Client small_window_client(const std::string& extra = "") {
  Client c;
  EXPECT_TRUE(c.connect(8080, 4096)) << std::strerror(errno);
  std::string twelve;
  for (int i = 0; i < 11; ++i) twelve += get("/");
  twelve += get("/", "HTTP/1.1", extra);
  c.send(twelve);
  return c;
}

// Reads `n` page answers at about `bytes_per_second`; the answers read.
std::size_t read_pages_slowly(Client& c, std::size_t n, std::size_t bytes_per_second, Ms timeout) {
  const std::size_t page = page_head().size() + golden_landing_page().size();
  std::string got;
  const auto start = Clock::now();
  char piece[256];
  const std::size_t per_read = std::min(sizeof piece, bytes_per_second / 10);
  while (got.size() < n * page && Clock::now() - start < timeout) {
    const ssize_t r = ::recv(c.fd(), piece, per_read, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (r > 0) got.append(piece, std::size_t(r));
    std::this_thread::sleep_for(100ms);
  }
  return occurrences(got, "HTTP/1.1 200 OK\r\n");
}

TEST_F(ConnectionTest, AnswersInTheKernelReachASlowReaderAndOutliveTheLastWrite) {
  std::thread slow([this] {
    // Reads at 2.5 KB/s: ten seconds for all of them, twice the keep-alive
    // time, without a pause of a whole deadline: a client taking its
    // answers, not an idle one.
    Client c = small_window_client();
    const std::size_t got = read_pages_slowly(c, 12, 2500, 20s);
    EXPECT_EQ(got, 12u) << "a client still taking its answers is not cut off";
    EXPECT_FALSE(c.reset_seen());
    EXPECT_TRUE(holds_connection(server_.pid(), c)) << "kept alive after its answers";
  });
  std::thread closing([this] {
    // The last request says close: after the last write the service still
    // holds the connection while the kernel holds the answers, instead of
    // leaving them to an orphaned socket, and ends it once they are taken.
    Client c = small_window_client("Connection: close\r\n");
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(holds_connection(server_.pid(), c)) << "left to the kernel";
    const std::string all = c.read_until_close(10s);
    EXPECT_EQ(occurrences(all, "HTTP/1.1 200 OK\r\n"), 12u);
    EXPECT_FALSE(c.reset_seen());
    const double released = seconds_until_released(c, 3s);
    EXPECT_GE(released, 0.0) << "still held once its answers were taken";
    EXPECT_LT(released, 2.0 + kSlack);
  });
  slow.join();
  closing.join();
}

TEST_F(ConnectionTest, ClientThatDoesNotReadIsThrottledAndGetsEveryAnswerInOrder) {
  {
    // Warm up: the worker's buffers exist before the baseline.
    Client w = open();
    w.send(get("/"));
    ASSERT_EQ(status_of(w.read_response()), 200);
  }
  std::this_thread::sleep_for(200ms);
  const long before = rss_kib(server_.pid());

  constexpr std::size_t kRequests = 200000;
  std::string request = get("/", "HTTP/1.1", "User-Agent: " + std::string(50, 'a') + "\r\n");
  std::string all;
  all.reserve(request.size() * kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) all += request;

  Client c = open();
  std::atomic<std::size_t> sent{0};
  std::atomic<int> send_error{0};
  std::thread sender([&] {
    while (sent < all.size()) {
      // In pieces, so that `sent` shows how far the sender got.
      ssize_t n = ::send(c.fd(), all.data() + sent,
                         std::min<std::size_t>(all.size() - sent, 1 << 16), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        send_error = errno;
        return;
      }
      sent += std::size_t(n);
    }
  });
  // Wait until the sender makes no progress for a second: the service has
  // stopped reading, and the kernel buffers are full.
  std::size_t last = 0;
  auto still_since = Clock::now();
  while (seconds_since(still_since) < 1.0 && sent < all.size()) {
    std::this_thread::sleep_for(50ms);
    if (sent != last) {
      last = sent;
      still_since = Clock::now();
    }
  }
  const std::size_t stuck_at = sent;
  long during = 0;
  for (int i = 0; i < 5; ++i) {
    during = std::max(during, rss_kib(server_.pid()));
    std::this_thread::sleep_for(100ms);
  }
  const std::size_t count =
      count_identical_responses(c.fd(), kRequests, "HTTP/1.1 200 OK\r\n", 300s);
  sender.join();

  std::printf(
      "pipelining: %zu requests, %zu bytes; sender stuck after %zu bytes; service VmRSS %ld KiB "
      "before, %ld KiB while stuck (+%ld KiB); %zu answers read\n",
      kRequests, all.size(), stuck_at, before, during, during - before, count);
  RecordProperty("request_bytes", std::to_string(all.size()));
  RecordProperty("sender_stuck_after_bytes", std::to_string(stuck_at));
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_stuck_kib", std::to_string(during));
  ASSERT_GT(before, 0);
  EXPECT_LT(stuck_at, all.size()) << "the sender was never held back";
  EXPECT_LT(during - before, 4096) << "the service buffered what it could not answer yet";
  EXPECT_EQ(count, kRequests);
  EXPECT_EQ(send_error, 0) << std::strerror(send_error);
  EXPECT_EQ(sent, all.size());
  EXPECT_EQ(c.read_for(200ms), "") << "more answers than requests";
}

}  // namespace
}  // namespace e2e
