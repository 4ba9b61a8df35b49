/*
 * Checks how the number of workers follows from the processors a process may use and from its
 * cgroup's CPU quota. A table hands worker_count plain numbers, so the arithmetic is tested apart
 * from the machine. The cgroup tests write proc and sys files under a root, let cgroup_cpu_quota
 * read them there, and mostly pass the result on to worker_count, which ties parsing to rounding.
 * The tests that ask the running system check bounds and relations, because its processor count is
 * not known beforehand.
 */
#include "server/worker_count.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "support/fake_root.hpp"

namespace talomer::server {
namespace {

using test_support::FakeRoot;

struct CountCase {
  // Becomes part of the test's name, so GoogleTest needs it unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  std::optional<std::size_t> affinity;
  std::optional<std::size_t> online;
  std::optional<CpuQuota> quota;
  std::size_t expected;
};

// Test lists and failure messages show the inputs, not the case's raw bytes.
void PrintTo(const CountCase& c, std::ostream* os) {
  // Zero prints as 0 and an absent count as "unknown": the table has cases for both, which a
  // failure message must tell apart.
  const auto count = [os](std::optional<std::size_t> n) {
    if (n) {
      *os << *n;
    } else {
      *os << "unknown";
    }
  };
  *os << "affinity ";
  count(c.affinity);
  *os << ", online ";
  count(c.online);
  // Printed as the two raw numbers, undivided, because one case has a period of zero.
  if (c.quota) *os << ", quota " << c.quota->quota << '/' << c.quota->period;
  *os << " -> " << c.expected;
}

class WorkerCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(WorkerCountTest, FollowsProcessorsAndQuota) {
  const CountCase& c = GetParam();
  EXPECT_EQ(worker_count(c.affinity, c.online, c.quota), c.expected);
}

// The affinity count comes first, then the online count, then a fallback of 2. A quota can only
// lower a known count: it is divided by its period, rounded down and kept at 1 or more, so
// 150000/100000 gives 1, 50000/100000 gives 1 and 250000/50000 gives 5. The last case shows that
// the fallback stays 2 even under a quota of one processor.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkerCountTest,
    testing::Values(
        CountCase{"OneProcessor", 1, 1, std::nullopt, 1},
        CountCase{"EightProcessors", 8, 8, std::nullopt, 8},
        CountCase{"AffinityBeforeOnline", 3, 8, std::nullopt, 3},
        CountCase{"OnlineWhenAffinityUnknown", std::nullopt, 6, std::nullopt, 6},
        CountCase{"ZeroAffinityCountsAsUnknown", 0, 6, std::nullopt, 6},
        CountCase{"QuotaOfTwoOnEight", 8, 8, CpuQuota{200000, 100000}, 2},
        CountCase{"QuotaOfOneAndAHalfRoundsDown", 8, 8, CpuQuota{150000, 100000}, 1},
        CountCase{"QuotaBelowOneProcessorIsOne", 8, 8, CpuQuota{50000, 100000}, 1},
        CountCase{"QuotaAboveProcessorsDoesNotRaise", 4, 4, CpuQuota{800000, 100000}, 4},
        CountCase{"QuotaLowersOnlineCount", std::nullopt, 8, CpuQuota{300000, 100000}, 3},
        CountCase{"QuotaWithOtherPeriod", 16, 16, CpuQuota{250000, 50000}, 5},
        CountCase{"ZeroPeriodIgnored", 8, 8, CpuQuota{200000, 0}, 8},
        CountCase{"NothingKnown", std::nullopt, std::nullopt, std::nullopt, 2},
        CountCase{"NothingKnownWithQuota", std::nullopt, std::nullopt, CpuQuota{100000, 100000},
                  2}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

TEST(ProcessorCountTest, AffinityFollowsTheThreadMask) {
  const auto online = online_processor_count();
  ASSERT_TRUE(online.has_value());
  const auto all = affinity_processor_count();
  ASSERT_TRUE(all.has_value());
  EXPECT_GE(*all, 1u);
  EXPECT_LE(*all, *online);

  // A thread pinned to one processor sees exactly one.
  std::optional<std::size_t> pinned;
  // Pinning with pid 0 changes only the calling thread, so a thread of its own keeps the narrow
  // mask away from later tests. The join also makes it sound to read the result afterwards.
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed assertion leaves only the lambda. It keeps the search below from running over an
    // empty set, and the count stays unset, so the final check fails too.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // Processor 0 may lie outside the allowed mask, so the pin goes to the first one that is in
    // it.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    pinned = affinity_processor_count();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

constexpr const char* kV2CgroupFile = "0::/system.slice/talomer.service\n";
// The mount's root is "/" and its mount point /sys/fs/cgroup, so the group's whole path is
// appended to the mount point.
constexpr const char* kV2Mountinfo =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";

TEST_F(FakeRoot, V2QuotaOfTheGroup) {
  put("proc/self/cgroup", kV2CgroupFile);
  put("proc/self/mountinfo", kV2Mountinfo);
  // "max" means no limit at this level, and must not hide the quota set further down.
  put("sys/fs/cgroup/cpu.max", "max 100000\n");
  put("sys/fs/cgroup/system.slice/talomer.service/cpu.max", "200000 100000\n");
  const auto quota = cgroup_cpu_quota(root_);
  ASSERT_TRUE(quota.has_value());
  EXPECT_EQ(quota->quota, 200000u);
  EXPECT_EQ(quota->period, 100000u);
  EXPECT_EQ(worker_count(8, 8, quota), 2u);
}

TEST_F(FakeRoot, V2WithoutQuota) {
  put("proc/self/cgroup", kV2CgroupFile);
  put("proc/self/mountinfo", kV2Mountinfo);
  // The levels above have no cpu.max at all, which must count as no limit too.
  put("sys/fs/cgroup/system.slice/talomer.service/cpu.max", "max 100000\n");
  EXPECT_FALSE(cgroup_cpu_quota(root_).has_value());
}

TEST_F(FakeRoot, V2QuotaOfAnAncestorApplies) {
  put("proc/self/cgroup", kV2CgroupFile);
  put("proc/self/mountinfo", kV2Mountinfo);
  put("sys/fs/cgroup/system.slice/cpu.max", "150000 100000\n");
  // The group itself would allow four processors, but its parent allows one and a half: the
  // tighter limit wins, and rounds down to 1.
  put("sys/fs/cgroup/system.slice/talomer.service/cpu.max", "400000 100000\n");
  const auto quota = cgroup_cpu_quota(root_);
  ASSERT_TRUE(quota.has_value());
  EXPECT_EQ(quota->quota, 150000u);
  EXPECT_EQ(worker_count(8, 8, quota), 1u);
}

TEST_F(FakeRoot, V2InAContainerSeesItsGroupAtTheMountPoint) {
  // With a cgroup namespace the group is "/" and the mount shows only it.
  put("proc/self/cgroup", "0::/\n");
  put("proc/self/mountinfo", "500 400 0:30 / /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n");
  put("sys/fs/cgroup/cpu.max", "300000 100000\n");
  EXPECT_EQ(worker_count(8, 8, cgroup_cpu_quota(root_)), 3u);
}

// The group's path is still appended to the assumed /sys/fs/cgroup, which leads to
// /sys/fs/cgroup/job.
TEST_F(FakeRoot, V2WithoutMountinfoUsesTheUsualMountPoint) {
  put("proc/self/cgroup", "0::/job\n");
  put("sys/fs/cgroup/job/cpu.max", "100000 100000\n");
  EXPECT_EQ(worker_count(8, 8, cgroup_cpu_quota(root_)), 1u);
}

// The cpu controller shares its line with cpuacct, so the list must be split at commas. The "0::"
// line stands beside it, so its presence alone does not mean that v2 holds the quota.
constexpr const char* kV1CgroupFile =
    "12:memory:/docker/abc\n"
    "4:cpu,cpuacct:/docker/abc\n"
    "0::/docker/abc\n";

TEST_F(FakeRoot, V1QuotaUnderTheCpuControllerMount) {
  put("proc/self/cgroup", kV1CgroupFile);
  put("proc/self/mountinfo",
      "40 32 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "41 32 0:37 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
      "42 32 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n");
  // In v1 a quota of -1 means no limit; here it sits above the group that has one.
  put("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  put("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  put("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n");
  put("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  // A decoy quota where a v2 reading would look.
  put("sys/fs/cgroup/unified/docker/abc/cpu.max", "100000 100000\n");
  const auto quota = cgroup_cpu_quota(root_);
  ASSERT_TRUE(quota.has_value());
  EXPECT_EQ(quota->quota, 200000u);
  EXPECT_EQ(quota->period, 100000u);
  // Reading the decoy would give 1 here.
  EXPECT_EQ(worker_count(8, 8, quota), 2u);
}

TEST_F(FakeRoot, V1MountOfTheGroupItself) {
  // Inside a container the mount root is the group: read at the mount point.
  put("proc/self/cgroup", "3:cpu:/docker/abc\n");
  // Appending the group's path to this mount point would lead to /sys/fs/cgroup/cpu/docker/abc,
  // where there are no files.
  put("proc/self/mountinfo",
      "41 32 0:37 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n");
  put("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "150000\n");
  put("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(worker_count(8, 8, cgroup_cpu_quota(root_)), 1u);
}

TEST_F(FakeRoot, V1WithoutQuota) {
  put("proc/self/cgroup", "1:cpu:/\n");
  put("proc/self/mountinfo", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n");
  put("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n");
  put("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_FALSE(cgroup_cpu_quota(root_).has_value());
}

TEST_F(FakeRoot, V1MountPointWithEscapedSpace) {
  put("proc/self/cgroup", "1:cpu:/\n");
  // Spaces separate the fields of mountinfo, so one inside a path is written as octal 040 after a
  // backslash. The files below are found only if it is decoded.
  put("proc/self/mountinfo", "33 32 0:30 / /cg\\040cpu rw - cgroup cgroup rw,cpu\n");
  put("cg cpu/cpu.cfs_quota_us", "400000\n");
  put("cg cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(worker_count(8, 8, cgroup_cpu_quota(root_)), 4u);
}

// The steps share one root, so files from earlier steps remain. No mountinfo is written, which
// leaves the usual mount points to be tried.
TEST_F(FakeRoot, UnreadableOrMalformedInputsGiveNoQuota) {
  EXPECT_FALSE(cgroup_cpu_quota(root_).has_value());  // nothing at all
  put("proc/self/cgroup", "garbage without colons\n");
  EXPECT_FALSE(cgroup_cpu_quota(root_).has_value());
  put("proc/self/cgroup", "0::/\n");
  put("sys/fs/cgroup/cpu.max", "lots 100000\n");
  EXPECT_FALSE(cgroup_cpu_quota(root_).has_value());
  put("sys/fs/cgroup/cpu.max", "200000 0\n");
  EXPECT_FALSE(cgroup_cpu_quota(root_).has_value());
  // Only a v1 entry is left, so the reader turns to the cpu.cfs files.
  put("proc/self/cgroup", "1:cpu:/\n");
  put("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n");  // period missing
  EXPECT_FALSE(cgroup_cpu_quota(root_).has_value());
  EXPECT_EQ(worker_count(std::nullopt, std::nullopt, cgroup_cpu_quota(root_)), 2u);
}

TEST(AvailableWorkersTest, AtLeastOneAndAtMostTheProcessors) {
  const std::size_t n = available_workers();
  EXPECT_GE(n, 1u);
  // The 2 matches worker_count's fallback for when no processor count is known.
  EXPECT_LE(n, online_processor_count().value_or(2));
}

}  // namespace
}  // namespace talomer::server
