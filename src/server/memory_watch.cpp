#include "server/memory_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "server/cgroup.hpp"

namespace talomer::server {

MemoryWatch::MemoryWatch(std::uint64_t limit, const std::vector<std::filesystem::path>& files)
    : limit_(limit) {
  for (const std::filesystem::path& f : files) {
    UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      files_.clear();
      return;
    }
    files_.push_back(std::move(fd));
  }
}

MemoryWatch MemoryWatch::of_this_process() {
  const auto limit = cgroup_memory_limit();
  if (!limit) return {};
  return MemoryWatch(*limit, cgroup_memory_usage_files());
}

std::optional<std::uint64_t> MemoryWatch::usage() const noexcept {
  if (files_.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (const UniqueFd& fd : files_) {
    // Read from the start each time: these files show the value of now.
    char text[32];
    const ssize_t n = ::pread(fd.get(), text, sizeof text, 0);
    if (n <= 0) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text, text + n, value);
    if (ec != std::errc() || end == text) return std::nullopt;
    total += value;
  }
  return total;
}

std::uint64_t MemoryWatch::excess() const noexcept {
  const auto used = usage();
  const std::uint64_t high = limit_ / 100 * kHighWaterPercent;
  if (!used || *used <= high) return 0;
  return *used - high;
}

}  // namespace talomer::server
