// The memory the server's connections may hold: the share of the limit, the
// limit as the control group sets it, and the budget each worker takes from.

#include "server/memory_budget.hpp"

#include <gtest/gtest.h>

#include "server/cgroup.hpp"
#include "support/fake_root.hpp"

namespace talomer::server {
namespace {

using test_support::FakeRoot;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ConnectionMemory, HalfOfTheTighterOfLimitAndMachine) {
  struct Case {
    std::optional<std::uint64_t> limit, physical;
    std::uint64_t expected;
  };
  for (const Case& c : {
           Case{256 * kMiB, 24 * 1024 * kMiB, 128 * kMiB},            // a pod's limit
           Case{std::nullopt, 8 * 1024 * kMiB, 4 * 1024 * kMiB},      // no limit: the machine
           Case{64 * 1024 * kMiB, 8 * 1024 * kMiB, 4 * 1024 * kMiB},  // limit above the machine
           Case{256 * kMiB, std::nullopt, 128 * kMiB},
           Case{std::nullopt, std::nullopt, 1024 * kMiB},  // nothing known
       }) {
    EXPECT_EQ(connection_memory(c.limit, c.physical), c.expected);
  }
  EXPECT_GT(available_connection_memory(), 0u);
}

TEST(ConnectionMemory, BudgetTakesOnlyWhatIsLeft) {
  MemoryBudget budget(10);
  EXPECT_TRUE(budget.take(6));
  EXPECT_FALSE(budget.take(5));
  EXPECT_EQ(budget.used(), 6u);
  EXPECT_TRUE(budget.take(4));
  budget.give(10);
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(FakeRoot, V2MemoryMaxOfTheGroupOrAnAncestor) {
  put("proc/self/cgroup", "0::/kubepods/pod1/c1\n");
  put("proc/self/mountinfo", "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  put("sys/fs/cgroup/kubepods/pod1/c1/memory.max", "max\n");
  EXPECT_FALSE(cgroup_memory_limit(root_).has_value());
  put("sys/fs/cgroup/kubepods/pod1/memory.max", "268435456\n");
  put("sys/fs/cgroup/kubepods/memory.max", "1073741824\n");
  EXPECT_EQ(cgroup_memory_limit(root_), 256 * kMiB);
}

TEST_F(FakeRoot, V1LimitOfTheMemoryControllerOnly) {
  put("proc/self/cgroup", "4:cpu,cpuacct:/other\n12:memory:/job\n0::/\n");
  put("proc/self/mountinfo",
      "40 32 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "42 32 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n");
  // The value v1 shows for "no limit" is not a limit.
  put("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
  put("sys/fs/cgroup/memory/job/memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_FALSE(cgroup_memory_limit(root_).has_value());
  put("sys/fs/cgroup/memory/job/memory.limit_in_bytes", "268435456\n");
  put("sys/fs/cgroup/unified/memory.max", "1048576\n");  // a decoy where v2 would look
  EXPECT_EQ(cgroup_memory_limit(root_), 256 * kMiB);
}

TEST_F(FakeRoot, MalformedLimitsAreNoLimit) {
  put("proc/self/cgroup", "0::/\n");
  put("sys/fs/cgroup/memory.max", "lots\n");
  EXPECT_FALSE(cgroup_memory_limit(root_).has_value());
}

}  // namespace
}  // namespace talomer::server
