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
  h.progressed_at_ = std::uint16_t(ticks_);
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
  if (moved_bytes < kMinProgress) return held + kConnectionCost;
  return held > moved_bytes ? held - std::size_t(moved_bytes) : 0;
}

bool VictimOrder::eligible(const MemoryHolder& h, Mode mode) const noexcept {
  switch (mode) {
    case Mode::Anyone:
      return true;
    case Mode::HoldersOnly:
      return h.held() > 0 && claim(h) > 0;
    case Mode::Slots:
      return h.idle() || age(h) >= kSlotGrace;
  }
  return false;
}

std::uint64_t VictimOrder::rank(const MemoryHolder& h, Mode mode) const noexcept {
  if (mode == Mode::Slots) return (h.idle() ? std::uint64_t{1} << 16 : 0) | age(h);
  return std::uint64_t(std::min<std::size_t>(claim(h), std::size_t{1} << 47)) << 16 | age(h);
}

void VictimOrder::find_largest(Mode mode) noexcept {
  for (std::size_t i = next_; i < count_; ++i) {
    if (best_[i]) best_[i]->in_batch_ = false;
  }
  // best_[0..n) sorted by rank, largest first; equal ranks keep the order
  // of the list, in which the connection that came first is first.
  std::array<std::uint64_t, kBatch> ranks{};
  std::size_t n = 0;
  for (MemoryHolder* h = head_; h != nullptr; h = h->next_) {
    if (!eligible(*h, mode)) continue;
    const std::uint64_t r = rank(*h, mode);
    if (n == kBatch && r <= ranks[n - 1]) continue;
    std::size_t i = n < kBatch ? n++ : n - 1;
    for (; i > 0 && ranks[i - 1] < r; --i) {
      ranks[i] = ranks[i - 1];
      best_[i] = best_[i - 1];
    }
    ranks[i] = r;
    best_[i] = h;
  }
  for (std::size_t i = 0; i < n; ++i) best_[i]->in_batch_ = true;
  next_ = 0;
  count_ = n;
  batch_tick_ = ticks_;
  batch_mode_ = mode;
}

MemoryHolder* VictimOrder::next_victim(const MemoryHolder* asking, std::size_t asked,
                                       Mode mode) noexcept {
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 || batch_tick_ != ticks_ || batch_mode_ != mode) find_largest(mode);
    while (next_ < count_) {
      MemoryHolder* h = best_[next_];
      // Found earlier in the tick: it may have given back or moved since.
      if (h == nullptr || h == asking || !eligible(*h, mode)) {
        if (h) h->in_batch_ = false;
        ++next_;
        continue;
      }
      // The one asking gives way when it claims more than the largest left.
      // Asking for room for answers its client has not taken, it claims
      // what it would hold then: what it wrote is not progress that offsets
      // it.
      const auto asking_claim = [&] { return asked > 0 ? asking->held() + asked : claim(*asking); };
      if (asking && mode != Mode::Slots && asking->listed_ &&
          (mode != Mode::HoldersOnly || asking->held() > 0) && asking_claim() > claim(*h)) {
        return const_cast<MemoryHolder*>(asking);
      }
      h->in_batch_ = false;
      ++next_;
      return h;
    }
  }
  return nullptr;
}

bool VictimOrder::shed_for_slot(const MemoryHolder* newcomer) noexcept {
  // The newcomer is passed over as one asking, never shed for its own slot.
  MemoryHolder* victim = next_victim(newcomer, 0, Mode::Slots);
  if (victim == nullptr) return false;
  delist(*victim);
  victim->shed();
  return true;
}

}  // namespace talomer::server
