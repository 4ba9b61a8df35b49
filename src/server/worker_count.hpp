#pragma once
// How many worker threads the server starts: one per processor available to
// the process. The pure rule is apart from the readers of the system, so that
// it can be checked without the machine it runs on.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "server/cgroup.hpp"

namespace talomer::server {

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

// The worker count of this process on this machine.
std::size_t available_workers();

}  // namespace talomer::server
