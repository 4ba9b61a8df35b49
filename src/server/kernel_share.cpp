/*
 * Keeps two figures for a socket, the written bytes not yet known to be taken and the bytes
 * charged to the governor's budget, and corrects both when the send queue is looked at. A charge
 * is raised only after the governor has granted the difference, so a refusal leaves charge_ equal
 * to what the budget gave.
 */
#include "server/kernel_share.hpp"

#include <algorithm>

namespace talomer::server {

bool KernelShare::holds(Transport& io, MemoryGovernor& governor) noexcept {
  if (!may_hold()) return false;
  return !look(io, governor).drained;
}

bool KernelShare::holds(Transport& io, MemoryGovernor& governor, std::uint32_t tick) noexcept {
  if (!may_hold()) return false;
  // Answered without a look, so the count and the charge stay as they are.
  if (looked_at_ == std::uint16_t(tick)) return true;
  looked_at_ = std::uint16_t(tick);
  return !look(io, governor).drained;
}

KernelShare::Look KernelShare::look(Transport& io, MemoryGovernor& governor) noexcept {
  const std::size_t queued = io.send_queued();
  if (queued <= kSmall) {
    // Read before give_back zeroes the count; what is still queued, up to kSmall, is reported as
    // taken too.
    const std::size_t taken = unlooked_;
    give_back(governor);
    return {true, taken};
  }
  // With 10000 counted and 6000 still queued, 4000 were taken and 6000 is the new count.
  const std::size_t taken = unlooked_ > queued ? unlooked_ - queued : 0;
  unlooked_ = std::uint32_t(std::min<std::size_t>(queued, UINT32_MAX));
  // Full queues are charged whole while reading pauses: the receive queue
  // is in that charge too.
  if (!blocked_ && queued < charge_) {
    governor.give_back(charge_ - queued);
    charge_ = std::uint32_t(queued);
  }
  return {false, taken};
}

void KernelShare::look_if_due(Transport& io, MemoryGovernor& governor,
                              std::uint32_t tick) noexcept {
  if (charge_ == 0 || blocked_ || looked_at_ == std::uint16_t(tick)) return;
  looked_at_ = std::uint16_t(tick);
  (void)look(io, governor);
}

bool KernelShare::charge_written(MemoryGovernor& governor, MemoryHolder& asking) {
  if (blocked_ || unlooked_ <= kSmall) return true;
  // No more than the socket's queues can hold.
  const std::size_t want = std::min<std::size_t>(unlooked_, governor.blocked_socket());
  // With 10000 wanted and 8000 charged already, only 2000 more are asked for.
  if (want <= charge_) return true;
  if (!governor.charge_untaken(want - charge_, asking)) return false;
  charge_ = std::uint32_t(want);
  return true;
}

bool KernelShare::charge_blocked(MemoryGovernor& governor, MemoryHolder& asking,
                                 std::size_t kernel_bytes) {
  if (blocked_) return true;
  const std::size_t want =
      std::min<std::size_t>(governor.blocked_socket() + kernel_bytes, UINT32_MAX);
  if (want > charge_ && !governor.charge_untaken(want - charge_, asking)) return false;
  // A larger earlier charge stays, since lowering it here would lose budget bytes.
  charge_ = std::uint32_t(std::max<std::size_t>(want, charge_));
  blocked_ = true;
  return true;
}

void KernelShare::give_back(MemoryGovernor& governor) noexcept {
  unlooked_ = 0;
  blocked_ = false;
  if (charge_ == 0) return;
  governor.give_back(charge_);
  charge_ = 0;
}

}  // namespace talomer::server
