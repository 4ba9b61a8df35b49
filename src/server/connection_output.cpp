#include "server/connection_output.hpp"

#include <algorithm>
#include <cstdint>

namespace talomer::server {

bool ConnectionOutput::reserve(MemoryGovernor& governor, MemoryHolder& asking, std::size_t bound) {
  // Bytes move only under back-pressure: a client that keeps up leaves the
  // buffer empty after every write.
  if (sent_ > 0) {
    out_.erase(0, sent_);
    sent_ = 0;
  }
  return governor.reserve_output(out_, out_.size() + bound, asking);
}

void ConnectionOutput::sent(std::size_t n) noexcept {
  sent_ += std::uint32_t(n);
  unlooked_ = std::uint32_t(std::min<std::size_t>(std::size_t(unlooked_) + n, UINT32_MAX));
  if (sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  }
}

bool ConnectionOutput::charge_written(MemoryGovernor& governor, MemoryHolder& asking) {
  if (blocked_ || unlooked_ <= kUnchargedSent) return true;
  // No more than the socket's queues can hold.
  const std::size_t want = std::min<std::size_t>(unlooked_, governor.blocked_socket());
  if (want <= socket_charge_) return true;
  if (!governor.charge(want - socket_charge_, &asking)) return false;
  socket_charge_ = std::uint32_t(want);
  return true;
}

bool ConnectionOutput::charge_blocked(MemoryGovernor& governor, MemoryHolder& asking,
                                      std::size_t kernel_bytes) {
  if (blocked_) return true;
  const std::size_t want =
      std::min<std::size_t>(governor.blocked_socket() + kernel_bytes, UINT32_MAX);
  if (want > socket_charge_ && !governor.charge(want - socket_charge_, &asking)) return false;
  socket_charge_ = std::uint32_t(std::max<std::size_t>(want, socket_charge_));
  blocked_ = true;
  return true;
}

void ConnectionOutput::give_back_socket(MemoryGovernor& governor) noexcept {
  unlooked_ = 0;
  blocked_ = false;
  if (socket_charge_ == 0) return;
  governor.give_back(socket_charge_);
  socket_charge_ = 0;
}

void ConnectionOutput::give_back(MemoryGovernor& governor) noexcept {
  if (pending() > 0) return;
  sent_ = 0;
  governor.give_output(out_);
}

void ConnectionOutput::give_back_all(MemoryGovernor& governor) noexcept {
  out_.clear();
  sent_ = 0;
  governor.give_output(out_);
  give_back_socket(governor);
}

}  // namespace talomer::server
