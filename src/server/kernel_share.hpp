#pragma once
// What the kernel holds of the answers written to a connection's socket,
// as the server knows it, and what the budget is charged for it. The kernel
// keeps what it was given until the client takes it, also past a close, so
// a client that does not read could make it hold answers no budget sees.
// The server does not ask the kernel at every write, which would cost a
// system call per answer: it counts what it wrote since the kernel was last
// found drained, and asks only when that may be more than a small share, at
// most once a tick while it writes, and at every look of a phase that waits
// for the client to take what was written. One rule throughout: a small
// share (about one answer on its way) is the connection's own, covered by
// its own cost; beyond it the client is not taking its answers as they come.
// The governor and the connection it charges for are given at each call
// rather than kept: every connection would carry them, idle or not.

#include <cstddef>
#include <cstdint>

#include "server/memory_governor.hpp"
#include "server/transport.hpp"

namespace talomer::server {

class KernelShare {
 public:
  // What the kernel may hold of written answers, as it counts them, before
  // they count against the budget, and what a close may leave to it: about
  // one answer (the largest is 2.1 KB).
  static constexpr std::size_t kSmall = 4096;

  KernelShare() = default;
  KernelShare(const KernelShare&) = delete;
  KernelShare& operator=(const KernelShare&) = delete;

  // `n` bytes were written to the socket.
  void wrote(std::size_t n) noexcept {
    const std::uint64_t sum = std::uint64_t(unlooked_) + n;
    unlooked_ = sum > UINT32_MAX ? UINT32_MAX : std::uint32_t(sum);
  }
  // The kernel may hold more than kSmall of the answers; false means it
  // surely does not, with no need to ask it.
  bool may_hold() const noexcept { return unlooked_ > kSmall || charge_ > 0; }

  // Asks the kernel, if it may hold more than kSmall, whether it does. When
  // it does not, the client has taken its answers: the charge goes, and the
  // count starts again.
  bool holds(Transport& io, MemoryGovernor& governor) noexcept;
  // The same, asking at most once at the worker's tick `tick`, so that a
  // busy client costs no system call per answer: asked already, whatever
  // may still be there counts as held until the next look.
  bool holds(Transport& io, MemoryGovernor& governor, std::uint32_t tick) noexcept;

  struct Look {
    bool drained;       // it holds kSmall or less
    std::size_t taken;  // what the client took of it since the last look
  };
  // Asks the kernel what it still holds: drained, the charge goes; not yet,
  // the charge shrinks to what it still holds (unless the queues are full).
  Look look(Transport& io, MemoryGovernor& governor) noexcept;
  // Before more is written: a look if the charge for what was written may
  // have gone, at most once at the worker's tick `tick`, so that a client
  // that keeps the kernel's queue busy (pipelining, or asking again as soon
  // as it has its answer) costs no system call per answer.
  void look_if_due(Transport& io, MemoryGovernor& governor, std::uint32_t tick) noexcept;

  // What the kernel's queues of the socket are charged while they may hold
  // what the client has not taken. Two ways:
  // - Written: more than kSmall has been written since the kernel was last
  //   found drained, and it is charged as it is written (up to what the send
  //   queue can hold), without asking; the charge goes at the look that
  //   finds the client has taken it.
  // - Blocked: the queues are full, and reading has paused; they are charged
  //   whole, with `kernel_bytes` for the receive queue, until the client has
  //   taken its answers.
  // Each is false when the budget has no room for it.
  [[nodiscard]] bool charge_written(MemoryGovernor& governor, MemoryHolder& asking);
  [[nodiscard]] bool charge_blocked(MemoryGovernor& governor, MemoryHolder& asking,
                                    std::size_t kernel_bytes);
  bool blocked() const noexcept { return blocked_; }
  bool charged() const noexcept { return charge_ > 0; }
  // Gives the charge back; the count starts again.
  void give_back(MemoryGovernor& governor) noexcept;
  // Bytes of the budget it holds.
  std::size_t held() const noexcept { return charge_; }

 private:
  // Written since the kernel was last found drained, or what it held at the
  // last look that found it not (saturates).
  std::uint32_t unlooked_ = 0;
  std::uint32_t charge_ = 0;
  std::uint16_t looked_at_ = UINT16_MAX;  // the tick of the last look, as 16 bits
  bool blocked_ = false;
};

}  // namespace talomer::server
