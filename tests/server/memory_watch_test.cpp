// What the memory group uses, read from its files on every tick, and the
// connections a worker sheds when that passes the high-water mark.

#include "server/memory_watch.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "server/cgroup.hpp"
#include "server/worker_core.hpp"
#include "support/fake_root.hpp"
#include "support/hand_clock.hpp"
#include "support/http_text.hpp"
#include "support/occurrences.hpp"
#include "support/scripted_transport.hpp"
#include "web/router.hpp"

namespace talomer::server {

void PrintTo(const MemoryUsageFile& f, std::ostream* out) {
  *out << f.path << " {";
  for (const std::string& key : f.keys) *out << ' ' << key;
  *out << " }";
}

namespace {

using test_support::FakeRoot;

class MemoryWatchTest : public FakeRoot {
 protected:
  void set(const char* name, std::uint64_t value) { put(name, std::to_string(value) + "\n"); }
  // Two plain-number files, a and b.
  MemoryWatch watch(std::uint64_t limit) {
    return MemoryWatch(limit, {{root_ / "a", {}}, {root_ / "b", {}}});
  }
  // A "key value" file, stat, of which anon and sock count, and a plain one, tcp.
  MemoryWatch stat_watch(std::uint64_t limit) {
    return MemoryWatch(limit, {{root_ / "stat", {"anon", "sock"}}, {root_ / "tcp", {}}});
  }
};

TEST_F(MemoryWatchTest, SumsTheNamedKeysAsTheyChange) {
  // Keys that begin like the ones summed, and large values of the others,
  // must not count.
  const auto stat = [](std::uint64_t anon) {
    return "anon_thp 900000\nanon " + std::to_string(anon) +
           "\nfile 800000\nsock 50\nsock_x 700000\nshmem 600000\n";
  };
  put("stat", stat(100));
  set("tcp", 25);
  const MemoryWatch w = stat_watch(1000);
  ASSERT_TRUE(w.active());
  EXPECT_EQ(w.limit(), 1000u);
  EXPECT_EQ(w.usage(), 175u);
  EXPECT_EQ(w.excess(), 0u);
  put("stat", stat(800));  // read again on every call: the values of now
  EXPECT_EQ(w.usage(), 875u);
  EXPECT_EQ(w.excess(), 875u - 750u);
}

TEST_F(MemoryWatchTest, UnknownWhenAFileIsGarbledOrLacksAKey) {
  // Values far above the mark, were they taken.
  const std::string filler(MemoryWatch::kMaxFileBytes, '#');
  // Fills the buffer up to "sock 1" of a line "sock 1000000".
  const std::string anon = "anon 5000\n";
  const std::string near_end(MemoryWatch::kMaxFileBytes - anon.size() - 1 - 6, '#');
  const struct {
    const char* what;
    std::string stat;
    std::string tcp;
  } cases[] = {
      {"no sock", "anon 5000\nfile 1\n", "0\n"},
      {"a value not a number", "anon 5x00\nsock 1\n", "0\n"},
      {"a key without a value", "anon \nsock 1\n", "0\n"},
      {"an empty file", "", "0\n"},
      {"the last line cut", "anon 5000\nsock 1", "0\n"},
      {"sock past the buffer", anon + filler + "\nsock 1\n", "0\n"},
      {"sock cut by the buffer", anon + near_end + "\nsock 1000000\n", "0\n"},
      {"a plain file garbled", "anon 5000\nsock 1\n", "lots\n"},
      {"a plain file empty", "anon 5000\nsock 1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("stat", c.stat);
    put("tcp", c.tcp);
    const MemoryWatch w = stat_watch(1000);
    ASSERT_TRUE(w.active());
    EXPECT_FALSE(w.usage().has_value()) << *w.usage();
    EXPECT_EQ(w.excess(), 0u);
  }
  // The keys at the start of a file longer than the buffer are read.
  put("stat", "anon 5000\nsock 1\n" + filler + "\n");
  set("tcp", 0);
  EXPECT_EQ(stat_watch(1000).usage(), 5001u);
}

TEST_F(MemoryWatchTest, WatchesNothingWithoutItsFiles) {
  set("a", 1);
  EXPECT_FALSE(watch(1000).active()) << "b is missing";
  EXPECT_FALSE(MemoryWatch().usage().has_value());
}

// The files of the group, and in them the keys that count, by version.
TEST_F(FakeRoot, UsageFilesOfTheProcessGroup) {
  const char* const v1_mount = "40 32 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
  const std::string v1 = "sys/fs/cgroup/memory/job/";
  const struct {
    const char* what;
    std::string cgroup;
    std::string mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<MemoryUsageFile> expected;  // paths below the root
  } cases[] = {
      {"v2",
       "0::/pod/c\n",
       "",
       {{"sys/fs/cgroup/pod/c/memory.current", "1\n"},
        {"sys/fs/cgroup/pod/c/memory.stat", "anon 1\nsock 1\n"}},
       {{"sys/fs/cgroup/pod/c/memory.stat", {"anon", "sock"}}}},
      {"v1 with TCP accounting",
       "4:memory:/job\n",
       v1_mount,
       {{v1 + "memory.usage_in_bytes", "1\n"},
        {v1 + "memory.stat", "rss 1\ntotal_rss 1\n"},
        {v1 + "memory.kmem.tcp.usage_in_bytes", "1\n"}},
       {{v1 + "memory.stat", {"total_rss"}}, {v1 + "memory.kmem.tcp.usage_in_bytes", {}}}},
      {"v1 without totals or TCP accounting",
       "4:memory:/job\n",
       v1_mount,
       {{v1 + "memory.usage_in_bytes", "1\n"}, {v1 + "memory.stat", "rss 1\nrss_huge 1\n"}},
       {{v1 + "memory.stat", {"rss"}}}},
      {"v2 without memory.stat",
       "0::/pod/c\n",
       "",
       {{"sys/fs/cgroup/pod/c/memory.current", "1\n"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lay_out(c.cgroup, c.mountinfo, c.files);
    std::vector<MemoryUsageFile> expected = c.expected;
    for (MemoryUsageFile& f : expected) f.path = root_ / f.path;
    EXPECT_EQ(cgroup_memory_usage_files(root_), expected);
  }
}

// A group whose usage is far above the mark because of page cache and
// shmem (a memory-backed /tmp), which shedding cannot free, sheds nothing;
// what the process holds itself, past the mark, still sheds.
TEST_F(FakeRoot, CacheAndShmemOverTheMarkShedNothing) {
  constexpr std::uint64_t kLimit = 1000000;
  constexpr std::uint64_t kMark = kLimit / 100 * MemoryWatch::kHighWaterPercent;
  const std::string v1 = "sys/fs/cgroup/memory/job/";
  const std::string v2 = "sys/fs/cgroup/pod/c/";
  const struct {
    const char* what;
    std::string cgroup;
    std::string mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t usage;
    std::pair<std::string, std::string> busy;  // a file rewritten
    std::uint64_t busy_usage;
  } cases[] = {
      {"v2",
       "0::/pod/c\n",
       "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{v2 + "memory.max", std::to_string(kLimit) + "\n"},
        {v2 + "memory.current", "990000\n"},
        {v2 + "memory.stat",
         "anon 100000\nfile 850000\nkernel 20000\nsock 20000\nshmem 600000\n"
         "file_mapped 1000\nanon_thp 0\n"}},
       120000,
       {v2 + "memory.stat", "anon 780000\nfile 150000\nsock 30000\nshmem 100000\n"},
       810000},
      {"v1",
       "4:memory:/job\n",
       "40 32 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       {{v1 + "memory.limit_in_bytes", std::to_string(kLimit) + "\n"},
        {v1 + "memory.usage_in_bytes", "990000\n"},
        {v1 + "memory.kmem.tcp.usage_in_bytes", "30000\n"},
        {v1 + "memory.stat",
         "cache 850000\nrss 40000\nrss_huge 0\nshmem 600000\nmapped_file 1000\n"
         "total_cache 850000\ntotal_rss 90000\ntotal_rss_huge 4000\ntotal_shmem 600000\n"}},
       120000,
       {v1 + "memory.kmem.tcp.usage_in_bytes", "800000\n"},
       890000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lay_out(c.cgroup, c.mountinfo, c.files);
    const auto limit = cgroup_memory_limit(root_);
    ASSERT_EQ(limit, kLimit);
    const MemoryWatch w(*limit, cgroup_memory_usage_files(root_));
    ASSERT_TRUE(w.active());
    EXPECT_EQ(w.usage(), c.usage);
    EXPECT_EQ(w.excess(), 0u);
    put(c.busy.first, c.busy.second);
    EXPECT_EQ(w.usage(), c.busy_usage);
    EXPECT_EQ(w.excess(), c.busy_usage - kMark);
  }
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
  // Far over it, by what something else in the group holds: a round that
  // did not bring the excess down is not repeated at once; after a rest,
  // every connection that holds memory goes.
  set("b", 1000000);
  for (int i = 0; i < 4; ++i) core.tick();
  EXPECT_EQ(core.connection_count(), 2u) << "shed again without a rest";
  core.tick();
  EXPECT_EQ(core.connection_count(), 0u);
  for (auto& t : io) EXPECT_FALSE(t.misused());
}

// A round sheds what its share needs, counting what the victims give back
// as buffers kept for reuse, which go back to the system with it.
TEST_F(MemoryWatchTest, ARoundShedsWhatItsShareNeedsAndNoMore) {
  set("a", 100);
  set("b", 0);
  const MemoryWatch w = watch(1000000);
  test_support::ScriptedTransport io[6];
  WorkerClock clock = test_support::hand_clock();
  WorkerCore core(web::make_application(), clock, WorkerCore::kTickInterval,
                  ConnectionMemory{.watch = &w, .workers = 1});
  ASSERT_TRUE(core.open().ok());
  for (auto& t : io) {
    t.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\nHost: x"}};
    core.serve(t);
  }
  ASSERT_EQ(core.memory_in_use(), 6 * (kConnectionCost + 4096)) << "a cost and a buffer each";
  core.tick();
  ASSERT_EQ(core.connection_count(), 6u);
  // Over the mark by two stalled heads' worth.
  set("a", 750000 + 2 * (kConnectionCost + 4096) - 1);
  core.tick();
  EXPECT_EQ(core.connection_count(), 4u);
  for (auto& t : io) EXPECT_FALSE(t.misused());
}

// A neighbour in the memory group (a sidecar, a shell in the container)
// holds the excess: connections that hold nothing beyond their own cost,
// kept-alive clients between their requests, are never shed for it, however
// long it lasts. A stalled head that holds a buffer still goes.
TEST_F(MemoryWatchTest, ANeighboursExcessShedsNoClientThatHoldsOnlyItsCost) {
  set("a", 100);
  set("b", 0);
  const MemoryWatch w = watch(1000);
  test_support::ScriptedTransport io[3];
  WorkerClock clock = test_support::hand_clock();
  WorkerCore core(web::make_application(), clock, WorkerCore::kTickInterval,
                  ConnectionMemory{.watch = &w, .workers = 1});
  ASSERT_TRUE(core.open().ok());
  io[0].reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  io[1].reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  io[2].reads = {{IoStatus::Done, "GET / HTTP/1.1\r\nHost: x"}};
  Connection* kept[2] = {&core.serve(io[0]), &core.serve(io[1])};
  core.serve(io[2]);
  set("b", 1000000);
  for (int i = 0; i < 20; ++i) {
    core.tick();
    // The kept-alive clients go on asking, well within their keep-alive time.
    if (i % 4 == 3) {
      for (int k = 0; k < 2; ++k) {
        io[k].reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
        kept[k]->on_events(EPOLLIN);
      }
    }
  }
  EXPECT_TRUE(io[2].closed) << "the stalled head holds a buffer";
  for (int k = 0; k < 2; ++k) {
    EXPECT_FALSE(io[k].closed);
    EXPECT_EQ(occurrences(io[k].written, "HTTP/1.1 200 OK\r\n"), 6u);
  }
  EXPECT_EQ(core.connection_count(), 2u);
  for (auto& t : io) EXPECT_FALSE(t.misused());
}

}  // namespace
}  // namespace talomer::server
