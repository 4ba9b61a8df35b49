#include "server/victim_order.hpp"

#include <algorithm>

#include "server/memory_budget.hpp"

namespace talomer::server {

void VictimOrder::enlist(MemoryHolder& h) noexcept {
  if (h.listed_) return;
  h.prev_ = tail_;
  h.next_ = nullptr;
  (tail_ ? tail_->next_ : head_) = &h;
  tail_ = &h;
  h.listed_ = true;
  h.counted_at_ = ticks_;
  h.moved_now_ = 0;
  h.moved_before_ = 0;
}

void VictimOrder::delist(MemoryHolder& h) noexcept {
  if (!h.listed_) return;
  if (h.in_batch_) {
    for (std::size_t i = next_; i < count_; ++i) {
      if (best_[i] == &h) best_[i] = nullptr;
    }
    h.in_batch_ = false;
  }
  (h.prev_ ? h.prev_->next_ : head_) = h.next_;
  (h.next_ ? h.next_->prev_ : tail_) = h.prev_;
  h.prev_ = h.next_ = nullptr;
  h.listed_ = false;
}

std::uint64_t VictimOrder::moved(const MemoryHolder& h) const noexcept {
  if (h.counted_at_ == ticks_) return std::uint64_t(h.moved_now_) + h.moved_before_;
  if (h.counted_at_ + 1 == ticks_) return h.moved_now_;
  return 0;
}

std::size_t VictimOrder::claim(const MemoryHolder& h) const noexcept {
  const std::uint64_t moved_bytes = moved(h);
  const std::size_t held = h.held();
  if (moved_bytes == 0) return held + kConnectionCost;
  return held > moved_bytes ? held - std::size_t(moved_bytes) : 0;
}

void VictimOrder::find_largest(bool holders_only) noexcept {
  for (std::size_t i = next_; i < count_; ++i) {
    if (best_[i]) best_[i]->in_batch_ = false;
  }
  // best_[0..n) sorted by claim, largest first; equal claims keep the order
  // of the list, in which the connection that came first is first.
  std::array<std::size_t, kBatch> claims{};
  std::size_t n = 0;
  for (MemoryHolder* h = head_; h != nullptr; h = h->next_) {
    if (holders_only && h->held() == 0) continue;
    const std::size_t c = claim(*h);
    if (holders_only && c == 0) continue;
    if (n == kBatch && c <= claims[n - 1]) continue;
    std::size_t i = n < kBatch ? n++ : n - 1;
    for (; i > 0 && claims[i - 1] < c; --i) {
      claims[i] = claims[i - 1];
      best_[i] = best_[i - 1];
    }
    claims[i] = c;
    best_[i] = h;
  }
  for (std::size_t i = 0; i < n; ++i) best_[i]->in_batch_ = true;
  next_ = 0;
  count_ = n;
  batch_tick_ = ticks_;
  batch_holders_only_ = holders_only;
}

MemoryHolder* VictimOrder::next_victim(const MemoryHolder* asking, bool holders_only) noexcept {
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 || batch_tick_ != ticks_ || batch_holders_only_ != holders_only) {
      find_largest(holders_only);
    }
    while (next_ < count_) {
      MemoryHolder* h = best_[next_];
      if (h == nullptr || h == asking || (holders_only && h->held() == 0)) {
        if (h) h->in_batch_ = false;
        ++next_;
        continue;
      }
      // The one asking gives way when it claims more than the largest left.
      if (asking && asking->listed_ && (!holders_only || asking->held() > 0) &&
          claim(*asking) > claim(*h)) {
        return const_cast<MemoryHolder*>(asking);
      }
      h->in_batch_ = false;
      ++next_;
      return h;
    }
  }
  return nullptr;
}

}  // namespace talomer::server
