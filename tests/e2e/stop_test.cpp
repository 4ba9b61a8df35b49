// Stop signals and the worker threads of the real binary.
//
// Time bounds here are loose on purpose: the lower ones hold by design (the
// final pause of 300 ms), the upper ones only tell a stop that finished from
// one that hangs, on a machine shared with other builds.

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<Ms>(Clock::now() - start).count();
}

// Closes the connection that holds a graceful stop: the worker stops at its
// next once-per-second check, and the process ends cleanly soon after.
void expect_stop_once_closed(Talomer& t, Client& held) {
  held.close();
  const auto closed = Clock::now();
  auto st = t.wait_exit(5s);
  EXPECT_LT(ms_since(closed), 3000);
  expect_clean_exit(st);
  EXPECT_EQ(t.err(), "");
}

// A connection that a worker has taken over: it has been answered once and
// now sits idle.
Client served_connection() {
  Client c;
  EXPECT_TRUE(c.connect());
  c.send(get("/nada"));
  EXPECT_EQ(status_of(c.read_response()), 404);
  return c;
}

TEST(Stop, SigtermWithoutConnectionsExitsAfterTheFinalPause) {
  Talomer t;
  ASSERT_TRUE(t.wait_serving());
  const auto start = Clock::now();
  t.signal(SIGTERM);
  auto st = t.wait_exit(5s);
  const long long took = ms_since(start);
  expect_clean_exit(st);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 2000);
  EXPECT_EQ(t.out(), kBanner);
  EXPECT_EQ(t.err(), "");
}

TEST(Stop, SigtermFinishesAHalfSentRequestAndRefusesNewConnections) {
  Talomer t;
  ASSERT_TRUE(t.wait_serving());
  Client held = served_connection();
  held.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n");
  const auto start = Clock::now();
  t.signal(SIGTERM);

  // The listening socket closes soon after the signal; a connection that
  // slips in before that is closed at once and holds nothing up.
  bool refused = false;
  while (!refused && ms_since(start) < 2000) {
    Client late;
    refused = !late.connect() && errno == ECONNREFUSED;
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused) << "a connection attempt after the stop began is refused";

  std::this_thread::sleep_until(start + 200ms);
  EXPECT_TRUE(t.running());
  held.send("\r\n");
  const std::string response = mask_dates(held.read_response());
  EXPECT_EQ(head_of(response),
            "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(golden_landing_page().size()) +
                "\r\nconnection: close\r\n"
                "content-type: text/html; charset=utf-8\r\ndate: <date>\r\n\r\n");
  EXPECT_EQ(body_of(response), golden_landing_page());

  // An answer after the stop began closes its connection, so the worker
  // stops at its next check without waiting for the client.
  EXPECT_TRUE(held.closed_without_data(2s)) << "the connection stays open after its answer";
  const auto st = t.wait_exit(3s);
  EXPECT_LT(ms_since(start), 2500);
  expect_clean_exit(st);
  EXPECT_EQ(t.err(), "");
}

TEST(Stop, SigintAndSigquitDropConnectionsAtOnceAndExitWithZero) {
  for (int signo : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(signo));
    Talomer t;
    ASSERT_TRUE(t.wait_serving());
    Client idle = served_connection();
    const auto start = Clock::now();
    t.signal(signo);
    EXPECT_TRUE(idle.closed_without_data(2s));
    EXPECT_LT(ms_since(start), 250) << "dropped before the final pause, not after it";
    auto st = t.wait_exit(5s);
    const long long took = ms_since(start);
    expect_clean_exit(st);
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(t.err(), "");
  }
}

TEST(Stop, SigintDuringAGracefulStopChangesNothing) {
  Talomer t;
  ASSERT_TRUE(t.wait_serving());
  Client held = served_connection();
  const auto start = Clock::now();
  t.signal(SIGTERM);
  std::this_thread::sleep_for(50ms);
  t.signal(SIGINT);

  // Past the first once-per-second check: a forced stop would have ended
  // the process long ago, the graceful one still waits for `held`.
  std::this_thread::sleep_until(start + 1100ms);
  EXPECT_TRUE(t.running());
  held.send(get("/"));
  EXPECT_EQ(status_of(held.read_response()), 200) << "the held connection is still served";
  EXPECT_TRUE(t.running());

  expect_stop_once_closed(t, held);
}

// A processor quota on the control group lowers the worker count below the
// affinity count; the unrestricted case is only checked without one.
bool cpu_quota_set() {
  std::string v2;
  std::getline(std::ifstream("/sys/fs/cgroup/cpu.max"), v2);
  long long v1 = -1;
  std::ifstream("/sys/fs/cgroup/cpu/cpu.cfs_quota_us") >> v1;
  return (!v2.empty() && !v2.starts_with("max")) || v1 > 0;
}

TEST(Stop, OneWorkerThreadPerAvailableProcessor) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  struct Row {
    std::vector<std::string> prefix;
    int workers;
  };
  std::vector<Row> rows = {{{"taskset", "-c", "0"}, 1}};
  if (CPU_ISSET(0, &mine) && CPU_ISSET(1, &mine)) rows.push_back({{"taskset", "-c", "0,1"}, 2});
  if (!cpu_quota_set()) rows.push_back({{}, CPU_COUNT(&mine)});

  for (const auto& row : rows) {
    SCOPED_TRACE(row.prefix.empty() ? "no restriction" : row.prefix.back());
    Talomer::Options options;
    options.command_prefix = row.prefix;
    Talomer t(options);
    ASSERT_TRUE(t.wait_serving());
    std::vector<std::string> expected = {"talomer-accept"};
    for (int i = 0; i < row.workers; ++i) expected.push_back("talomer-w" + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    // A sanitizer runtime may add a thread of its own (named after the
    // process, "main"); the service's threads are the named ones.
    std::vector<std::string> ours;
    for (const std::string& name : t.thread_names()) {
      if (name.starts_with("talomer-")) ours.push_back(name);
    }
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(t.thread_names().front(), "main");
    t.signal(SIGTERM);
    expect_clean_exit(t.wait_exit(5s));
    EXPECT_EQ(t.err(), "");
  }
}

}  // namespace
}  // namespace e2e
