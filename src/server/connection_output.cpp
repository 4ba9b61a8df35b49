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
  if (sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  }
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
}

}  // namespace talomer::server
