#pragma once
// What the process holds in its memory group, read on the workers' tick.
// The budget counts what connections hold by rule (buffers, and the kernel
// queues of sockets whose clients do not read, at their nominal sizes); the
// kernel may hold more than that rule says (it lets a queue overshoot by a
// packet), and in a group whose socket buffers are charged to it, that too
// leads to the OOM killer. So past a high-water mark the workers shed.
//
// Only what shedding can give back is compared with the mark: the group's
// anonymous memory (the heap, which trimming returns) and its socket
// buffers. The group's page cache, a memory-backed /tmp (shmem) and what
// other processes in the group use are charged to it too, but closing
// connections frees none of that; were they counted, a group full of cache
// would have every worker shed all its connections on every tick, for
// nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/cgroup.hpp"
#include "server/event_loop.hpp"

namespace talomer::server {

class MemoryWatch {
 public:
  // Above this share of the limit, connections are shed.
  static constexpr std::uint64_t kHighWaterPercent = 75;
  // The most of a file that is read, and the most keys summed from one file.
  static constexpr std::size_t kMaxFileBytes = 4096;
  static constexpr std::size_t kMaxKeys = 16;

  // Nothing watched.
  MemoryWatch() = default;
  // Watches the sum of what `files` tell (opened now, since the workers may
  // open nothing once they serve) against `limit`. Nothing is watched when
  // there are no files, a file cannot be opened or names too many keys.
  MemoryWatch(std::uint64_t limit, const std::vector<MemoryUsageFile>& files);

  // The process's own memory group, when it has a limit.
  static MemoryWatch of_this_process();

  bool active() const noexcept { return !files_.empty(); }
  std::uint64_t limit() const noexcept { return limit_; }
  // Bytes in use now; nothing when a file cannot be read, is garbled or
  // lacks a key. Reads with pread only and allocates nothing. Any thread.
  std::optional<std::uint64_t> usage() const noexcept;
  // Bytes in use above the high-water mark; 0 when below or unknown.
  std::uint64_t excess() const noexcept;

 private:
  struct File {
    UniqueFd fd;
    std::vector<std::string> keys;
  };

  std::uint64_t limit_ = 0;
  std::vector<File> files_;
};

}  // namespace talomer::server
