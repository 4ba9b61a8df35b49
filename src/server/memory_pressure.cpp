#include "server/memory_pressure.hpp"

#include <algorithm>

#include "server/memory_watch.hpp"

namespace talomer::server {

MemoryPressure::MemoryPressure(const MemoryWatch* watch, std::size_t workers) noexcept
    : watch_(watch), workers_(std::max<std::size_t>(workers, 1)) {}

std::uint64_t MemoryPressure::share_to_shed() noexcept {
  if (watch_ == nullptr) return 0;
  const std::uint64_t excess = watch_->excess();
  if (excess == 0) {
    rest_ticks_ = 0;
    return 0;
  }
  if (rest_ticks_ > 0 && excess >= excess_at_round_) {
    --rest_ticks_;
    return 0;
  }
  excess_at_round_ = excess;
  rest_ticks_ = kRestTicks;
  // Each worker sheds its share. The kernel holds more for a connection
  // than its charge says, so the share is a floor: the next round sheds
  // more if it was not enough.
  return excess / workers_ + 1;
}

}  // namespace talomer::server
