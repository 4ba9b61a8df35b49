#pragma once
// How much memory a worker's connections may hold, and the one counter that
// every byte they hold is taken from before it is used. A flood of hostile
// connections then meets a limit the server chooses (and sheds connections
// at it) instead of the kernel's OOM killer, which would end every client.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace talomer::server {

class MemoryWatch;

// What the server's connections may hold in all: half of the memory limit
// of the process's control group, or of the machine's memory when no limit
// is set. The other half is left to the process itself (code, stacks, the
// allocator's own overhead) and to the kernel's memory for sockets beyond
// what is counted here. 1 GiB when neither figure is known.
std::uint64_t connection_memory(std::optional<std::uint64_t> cgroup_limit,
                                std::optional<std::uint64_t> physical_memory) noexcept;

// The machine's memory as the C library reports it.
std::optional<std::uint64_t> physical_memory() noexcept;

// connection_memory() for this process on this machine.
std::uint64_t available_connection_memory();

// What a connection is charged beyond its buffers: its own object and its
// kernel socket (a TCP socket with its file and poll entry takes about
// 3 KiB of kernel memory).
inline constexpr std::size_t kConnectionCost = 4 * 1024;

// One worker's share: single-threaded, so taking from it needs no lock.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t capacity = std::numeric_limits<std::size_t>::max()) noexcept
      : capacity_(capacity) {}

  // Takes `n` bytes if they are left; nothing otherwise.
  [[nodiscard]] bool take(std::size_t n) noexcept {
    if (n > capacity_ - used_) return false;
    used_ += n;
    return true;
  }
  void give(std::size_t n) noexcept { used_ -= n; }
  // Takes `n` bytes even beyond the capacity: what was allocated already
  // is counted, whatever the budget says.
  void force(std::size_t n) noexcept { used_ += n; }

  std::size_t used() const noexcept { return used_; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::size_t capacity_;
  std::size_t used_ = 0;
};

// What the workers' connections may hold, with what a socket whose answers
// wait for its client holds in the kernel.
struct ConnectionMemory {
  // Per worker.
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  // The kernel's send and receive queues of one socket: charged while the
  // client does not take its answers, since both may then be full (answers
  // waiting to leave, requests waiting to be read).
  std::size_t blocked_socket = 0;
  // What the kernel may hold for a connection before its worker first reads
  // it (its receive queue as the listening socket gives it, a packet more,
  // and its own cost): whatever its client sends at once waits there, from
  // the accept on charged to the memory group. A worker takes only as many
  // connections to serve later as its budget has room for at this much
  // each; 0: no bound but the queue's own.
  std::size_t queued_socket = 0;
  // What the memory group really uses, if it has a limit; shared by the
  // workers, each of which sheds its share of an excess on its tick.
  const MemoryWatch* watch = nullptr;
  std::size_t workers = 1;
};

}  // namespace talomer::server
