/*
 * Sizes the connections' memory as half of the smaller known limit, the control group's or the
 * machine's.
 */
#include "server/memory_budget.hpp"

#include <unistd.h>

#include "server/cgroup.hpp"

namespace talomer::server {

std::uint64_t connection_memory(std::optional<std::uint64_t> cgroup_limit,
                                std::optional<std::uint64_t> physical_memory) noexcept {
  std::optional<std::uint64_t> limit = physical_memory;
  // A 512 MiB group limit on an 8 GiB machine wins, giving 256 MiB.
  if (cgroup_limit && (!limit || *cgroup_limit < *limit)) limit = cgroup_limit;
  if (!limit || *limit == 0) return std::uint64_t{1} << 30;
  return *limit / 2;
}

std::optional<std::uint64_t> physical_memory() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, which the unsigned casts below would turn into a huge size.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::uint64_t available_connection_memory() {
  return connection_memory(cgroup_memory_limit(), physical_memory());
}

}  // namespace talomer::server
