#pragma once
// How many worker threads the server starts: one per processor available to
// the process. The pure rule is apart from the readers of the system, so that
// it can be checked without the machine it runs on.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace talomer::server {

// A control group's processor bandwidth: `quota` microseconds of processor
// time in every `period` microseconds, i.e. quota/period processors.
struct CpuQuota {
  std::uint64_t quota;
  std::uint64_t period;
};

// The worker count from what could be learnt: the affinity count if known,
// else the online count, lowered to floor(quota / period) (at least 1) when a
// quota is set; 2 when neither count is known. A count of 0 or a period of 0
// counts as unknown.
std::size_t worker_count(std::optional<std::size_t> affinity_count,
                         std::optional<std::size_t> online_count,
                         std::optional<CpuQuota> quota) noexcept;

// Processors in the calling thread's affinity mask, whatever the mask's size.
std::optional<std::size_t> affinity_processor_count() noexcept;

// Online processors as the C library reports them.
std::optional<std::size_t> online_processor_count() noexcept;

// The processor quota of the process's control group, read below `root` (the
// file-system root; tests pass a fake tree): /proc/self/cgroup names the
// group, /proc/self/mountinfo where its hierarchy is mounted (default
// /sys/fs/cgroup when that cannot be read). With cgroup v1 the cpu controller's
// cpu.cfs_quota_us (-1: none) and cpu.cfs_period_us are read, with v2 cpu.max
// ("max 100000" or "200000 100000"). The group and each ancestor up to the
// mount are read; the tightest quota wins. std::nullopt when no quota is set or
// nothing can be read.
std::optional<CpuQuota> cgroup_cpu_quota(const std::filesystem::path& root = "/");

// The worker count of this process on this machine.
std::size_t available_workers();

}  // namespace talomer::server
