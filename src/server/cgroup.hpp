#pragma once
// What the process's control group allows it: a processor quota and a
// memory limit, read from the group and each of its ancestors up to the
// hierarchy's mount (the tightest wins). cgroup v1 and v2 alike.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talomer::server {

// A control group's processor bandwidth: `quota` microseconds of processor
// time in every `period` microseconds, i.e. quota/period processors.
struct CpuQuota {
  std::uint64_t quota;
  std::uint64_t period;
};

// The processor quota of the process's control group, read below `root` (the
// file-system root; tests pass a fake tree): /proc/self/cgroup names the
// group, /proc/self/mountinfo where its hierarchy is mounted (default
// /sys/fs/cgroup when that cannot be read). With cgroup v1 the cpu controller's
// cpu.cfs_quota_us (-1: none) and cpu.cfs_period_us are read, with v2 cpu.max
// ("max 100000" or "200000 100000"). std::nullopt when no quota is set or
// nothing can be read.
std::optional<CpuQuota> cgroup_cpu_quota(const std::filesystem::path& root = "/");

// The memory limit of the process's control group in bytes, found the same
// way: v1 memory.limit_in_bytes of the memory controller's group (its "no
// limit" value counts as none), v2 memory.max ("max": none). std::nullopt
// when no limit is set or nothing can be read.
std::optional<std::uint64_t> cgroup_memory_limit(const std::filesystem::path& root = "/");

// A file that tells part of what a memory group holds: a single number, or,
// when `keys` are named, a list of "key value" lines of which those keys'
// values are summed.
struct MemoryUsageFile {
  std::filesystem::path path;
  std::vector<std::string> keys;

  bool operator==(const MemoryUsageFile&) const = default;
};

// The files that tell what the process's memory group holds that shedding
// connections can give back: anonymous memory and socket buffers, not the
// page cache or shmem (tmpfs) charged to the group as well. v2: memory.stat's
// anon and sock. v1: memory.stat's total_rss (anonymous memory and swap
// cache of the group and those below it; rss, the group's own, where there
// is no total_rss) and memory.kmem.tcp.usage_in_bytes, where it exists (TCP
// buffers are counted apart, when TCP accounting is on). Empty when no group
// or no memory.stat is found.
std::vector<MemoryUsageFile> cgroup_memory_usage_files(const std::filesystem::path& root = "/");

}  // namespace talomer::server
