#pragma once
// What the process's memory group really uses, read on the workers' tick.
// The budget counts what connections hold by rule (buffers, and the kernel
// queues of sockets whose clients do not read, at their nominal sizes); the
// kernel may hold more than that rule says (it lets a queue overshoot by a
// packet), and in a group whose socket buffers are charged to it, that too
// leads to the OOM killer. So past a high-water mark the workers shed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "server/event_loop.hpp"

namespace talomer::server {

class MemoryWatch {
 public:
  // Above this share of the limit, connections are shed.
  static constexpr std::uint64_t kHighWaterPercent = 75;

  // Nothing watched.
  MemoryWatch() = default;
  // Watches `files` (summed), opened now, against `limit`; nothing is
  // watched when a file cannot be opened.
  MemoryWatch(std::uint64_t limit, const std::vector<std::filesystem::path>& files);

  // The process's own memory group, when it has a limit.
  static MemoryWatch of_this_process();

  bool active() const noexcept { return !files_.empty(); }
  std::uint64_t limit() const noexcept { return limit_; }
  // Bytes in use now; nothing when a file cannot be read. Any thread.
  std::optional<std::uint64_t> usage() const noexcept;
  // Bytes in use above the high-water mark; 0 when below or unknown.
  std::uint64_t excess() const noexcept;

 private:
  std::uint64_t limit_ = 0;
  std::vector<UniqueFd> files_;
};

}  // namespace talomer::server
