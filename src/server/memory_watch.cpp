#include "server/memory_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace talomer::server {
namespace {

// `text` as one whole number, nothing around it.
std::optional<std::uint64_t> whole_number(std::string_view text) noexcept {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || text.empty() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The sum of the values of `keys` in `text`, lines of "key value". Only
// whole lines count: a file that filled the buffer may end in a cut one,
// whose number would be short. Nothing when a key is missing or its value
// is not a number.
std::optional<std::uint64_t> sum_of_keys(std::string_view text,
                                         const std::vector<std::string>& keys) noexcept {
  bool found[MemoryWatch::kMaxKeys] = {};
  std::size_t missing = keys.size();
  std::uint64_t total = 0;
  while (missing > 0) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (found[i] || key != keys[i]) continue;
      const auto value = whole_number(line.substr(space + 1));
      if (!value || *value > UINT64_MAX - total) return std::nullopt;
      found[i] = true;
      --missing;
      total += *value;
      break;
    }
  }
  if (missing > 0) return std::nullopt;
  return total;
}

}  // namespace

MemoryWatch::MemoryWatch(std::uint64_t limit, const std::vector<MemoryUsageFile>& files)
    : limit_(limit) {
  for (const MemoryUsageFile& f : files) {
    UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || f.keys.size() > kMaxKeys) {
      files_.clear();
      return;
    }
    files_.push_back(File{std::move(fd), f.keys});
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
  for (const File& file : files_) {
    // Read from the start each time: these files show the values of now.
    // One read gives the whole of a control group file (the kernel makes
    // its text at once), up to the buffer's size.
    char buffer[kMaxFileBytes];
    const ssize_t n = ::pread(file.fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    const std::string_view text(buffer, static_cast<std::size_t>(n));
    const auto value = file.keys.empty()
                           ? whole_number(text.substr(0, text.find_last_not_of('\n') + 1))
                           : sum_of_keys(text, file.keys);
    if (!value || *value > UINT64_MAX - total) return std::nullopt;
    total += *value;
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
