#include "server/worker_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace talomer::server {
namespace {

constexpr std::size_t kFallbackWorkers = 2;
// Far above any real machine; bounds the growth of the affinity mask.
constexpr int kMaxAffinityCpus = 1 << 20;

}  // namespace

std::size_t worker_count(std::optional<std::size_t> affinity_count,
                         std::optional<std::size_t> online_count,
                         std::optional<CpuQuota> quota) noexcept {
  // A count of 0 says as little as no count at all.
  std::size_t count = affinity_count.value_or(0);
  if (count == 0) count = online_count.value_or(0);
  if (count == 0) return kFallbackWorkers;
  if (quota && quota->period != 0) {
    const std::uint64_t limit = std::max<std::uint64_t>(quota->quota / quota->period, 1);
    if (limit < count) count = static_cast<std::size_t>(limit);
  }
  return count;
}

std::optional<std::size_t> affinity_processor_count() noexcept {
  // The kernel refuses a mask smaller than its own with EINVAL: grow and retry.
  for (int cpus = CPU_SETSIZE; cpus <= kMaxAffinityCpus; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int error = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) {
      if (count <= 0) return std::nullopt;
      return static_cast<std::size_t>(count);
    }
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> online_processor_count() noexcept {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::size_t available_workers() {
  return worker_count(affinity_processor_count(), online_processor_count(), cgroup_cpu_quota());
}

}  // namespace talomer::server
