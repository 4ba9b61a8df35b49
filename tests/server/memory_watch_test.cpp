// What the memory group uses, read from its files on every tick, and the
// connections a worker sheds when that passes the high-water mark.

#include "server/memory_watch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "server/cgroup.hpp"
#include "server/worker_core.hpp"
#include "support/fake_root.hpp"
#include "support/hand_clock.hpp"
#include "support/http_text.hpp"
#include "support/scripted_transport.hpp"
#include "web/router.hpp"

namespace talomer::server {
namespace {

using test_support::FakeRoot;

class MemoryWatchTest : public FakeRoot {
 protected:
  void set(const char* name, std::uint64_t value) { put(name, std::to_string(value) + "\n"); }
  MemoryWatch watch(std::uint64_t limit) { return MemoryWatch(limit, {root_ / "a", root_ / "b"}); }
};

TEST_F(MemoryWatchTest, SumsItsFilesAsTheyChange) {
  set("a", 100);
  set("b", 50);
  const MemoryWatch w = watch(1000);
  ASSERT_TRUE(w.active());
  EXPECT_EQ(w.usage(), 150u);
  EXPECT_EQ(w.excess(), 0u);
  set("a", 800);  // read again on every call: the value of now
  EXPECT_EQ(w.usage(), 850u);
  EXPECT_EQ(w.excess(), 850u - 750u);
  put("b", "garbage\n");
  EXPECT_FALSE(w.usage().has_value());
  EXPECT_EQ(w.excess(), 0u);
}

TEST_F(MemoryWatchTest, WatchesNothingWithoutItsFiles) {
  set("a", 1);
  EXPECT_FALSE(watch(1000).active()) << "b is missing";
  EXPECT_FALSE(MemoryWatch().usage().has_value());
}

TEST_F(FakeRoot, UsageFilesOfTheProcessGroup) {
  put("proc/self/cgroup", "0::/pod/c\n");
  put("sys/fs/cgroup/pod/c/memory.current", "1\n");
  EXPECT_EQ(cgroup_memory_usage_files(root_),
            std::vector<std::filesystem::path>{root_ / "sys/fs/cgroup/pod/c/memory.current"});
  put("proc/self/cgroup", "4:memory:/job\n");
  put("proc/self/mountinfo", "40 32 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
  put("sys/fs/cgroup/memory/job/memory.usage_in_bytes", "1\n");
  put("sys/fs/cgroup/memory/job/memory.kmem.tcp.usage_in_bytes", "1\n");
  EXPECT_EQ(cgroup_memory_usage_files(root_),
            (std::vector<std::filesystem::path>{
                root_ / "sys/fs/cgroup/memory/job/memory.usage_in_bytes",
                root_ / "sys/fs/cgroup/memory/job/memory.kmem.tcp.usage_in_bytes"}));
}

TEST_F(MemoryWatchTest, AWorkerShedsItsShareOfTheExcessOnItsTick) {
  set("a", 100);
  set("b", 0);
  const MemoryWatch w = watch(1000);
  test_support::ScriptedTransport io[3];
  WorkerClock clock = test_support::hand_clock();
  WorkerCore core(web::make_application(), clock, WorkerCore::kTickInterval,
                  ConnectionMemory{.watch = &w, .workers = 2});
  ASSERT_TRUE(core.open().ok());
  for (auto& t : io) {
    t.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\nHost: x"}};
    core.serve(t);
  }
  core.tick();
  EXPECT_EQ(core.connection_count(), 3u) << "below the mark";

  // Over the mark by a few bytes: the stalled head that made no progress
  // for longest goes, answered as its deadline would.
  set("a", 760);
  core.tick();
  EXPECT_TRUE(io[0].closed);
  EXPECT_TRUE(io[0].written.starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_FALSE(io[1].closed);
  EXPECT_EQ(core.connection_count(), 2u);
  // Far over it: every connection that holds memory goes.
  set("b", 1000000);
  core.tick();
  EXPECT_EQ(core.connection_count(), 0u);
  for (auto& t : io) EXPECT_FALSE(t.misused());
}

}  // namespace
}  // namespace talomer::server
