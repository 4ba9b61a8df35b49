// The real binary serves under its system-call allow-list: no new
// privileges and a seccomp filter on every one of its threads. Builds that
// leave the filter out (the sanitized ones) must show neither.

#include <csignal>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// One field of a /proc status file, without its name and colon.
std::string status_field(const fs::path& status, const std::string& name) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return "<no " + name + " field>";
}

TEST(Sandbox, EveryThreadOfTheServingProcessRunsUnderTheFilter) {
  const bool filtered = TALOMER_BINARY_FILTERED;
  Talomer t;
  ASSERT_TRUE(t.wait_serving());
  const fs::path proc = "/proc/" + std::to_string(t.pid());
  EXPECT_EQ(status_field(proc / "status", "NoNewPrivs"), filtered ? "\t1" : "\t0");
  EXPECT_EQ(status_field(proc / "status", "Seccomp"), filtered ? "\t2" : "\t0");

  // main, the acceptor and the workers, each by its own status.
  std::size_t threads = 0;
  for (const auto& task : fs::directory_iterator(proc / "task")) {
    SCOPED_TRACE(task.path().string());
    EXPECT_EQ(status_field(task.path() / "status", "Seccomp"), filtered ? "\t2" : "\t0");
    ++threads;
  }
  EXPECT_EQ(threads, t.thread_names().size());
  EXPECT_GE(threads, 3u) << "main, the acceptor and at least one worker";

  // And it still stops as it should, the vault closed on the way.
  t.signal(SIGTERM);
  expect_clean_exit(t.wait_exit());
  EXPECT_EQ(t.out(), kBanner);
  EXPECT_EQ(t.err(), "");
}

// The filter's SIGSYS handler reports refused calls only: a SIGSYS that
// someone sends keeps its default effect.
TEST(Sandbox, ASigsysFromOutsideEndsTheProcessByTheSignal) {
  Talomer t;
  ASSERT_TRUE(t.wait_serving());
  t.signal(SIGSYS);
  const auto st = t.wait_exit();
  ASSERT_TRUE(st) << "still running";
  EXPECT_FALSE(st->exited) << "exited with status " << st->code;
  EXPECT_EQ(st->code, SIGSYS);
  EXPECT_EQ(t.err(), "");
}

}  // namespace
}  // namespace e2e
