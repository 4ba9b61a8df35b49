#pragma once
// Whom a worker makes give memory back when it is short: the connection
// that holds the most for the least progress. A connection takes part
// through MemoryHolder, the little the order asks of it: what it holds, and
// that it give it back. Single-threaded, like the worker.

#include <array>
#include <cstddef>
#include <cstdint>

namespace talomer::server {

class MemoryHolder {
 public:
  // Bytes of the budget it holds beyond its own cost.
  virtual std::size_t held() const noexcept = 0;
  // Ends it to give back what it holds.
  virtual void shed() noexcept = 0;
  // Kept open after an answer with nothing owed either way: the first to
  // give up a slot, as a client can open a new connection at no cost.
  virtual bool idle() const noexcept { return false; }
  // In the order: from its start to its end.
  bool listed() const noexcept { return listed_; }

 protected:
  MemoryHolder() = default;
  MemoryHolder(const MemoryHolder&) = delete;
  MemoryHolder& operator=(const MemoryHolder&) = delete;
  ~MemoryHolder() = default;

 private:
  friend class VictimOrder;
  MemoryHolder* prev_ = nullptr;
  MemoryHolder* next_ = nullptr;
  // Bytes it read or wrote in the tick counted_at_ and in the one before.
  std::uint32_t counted_at_ = 0;
  std::uint32_t moved_now_ = 0;
  std::uint32_t moved_before_ = 0;
  // The tick (as 16 bits) of its last progress at a client's rate, or of
  // its last answer; its start before either.
  std::uint16_t progressed_at_ = 0;
  bool listed_ = false;
  bool in_batch_ = false;  // among the largest claims last found
};

// The rule: a connection's claim is what it holds beyond what it moved (read
// or written) in the last half second to second, and its own cost too when
// it moved less than kMinProgress in that time: a byte now and then is not
// progress. The largest claim goes first; among equal claims, the one whose
// last progress is oldest (its start if it made none), then the one that
// came first. So a client that does not read its answers, or a head that
// stalls with a buffer, goes before one that is merely silent; a client that
// reads slowly holds what it has not taken; a trickler goes before a client
// kept alive since its last answer; and a connection that moves at least
// what it holds (an upload at the line rate, a browser between its requests)
// claims nothing and goes last.
//
// Slots have an order of their own (a worker at its cap of connections
// makes room for a new client): idle kept-alive connections first, the one
// idle longest first, then the connection whose last progress is oldest;
// one that made progress within the last second keeps its slot.
class VictimOrder {
 public:
  // Bytes moved in the half second to second before that count as progress:
  // about what a client that reads or sends at the slowest useful rate (a
  // phone on a poor link still moves kilobytes a second) moves in that time.
  // A request and its answer count however small (see answered()).
  static constexpr std::uint32_t kMinProgress = 512;
  // A connection whose last progress is younger than this many ticks keeps
  // its slot.
  static constexpr std::uint16_t kSlotGrace = 2;

  void enlist(MemoryHolder& h) noexcept;
  void delist(MemoryHolder& h) noexcept;
  bool empty() const noexcept { return head_ == nullptr; }

  // `bytes` were read or written for `h`.
  void progressed(MemoryHolder& h, std::size_t bytes) noexcept {
    roll(h);
    const std::uint64_t sum = std::uint64_t(h.moved_now_) + bytes;
    h.moved_now_ = sum > UINT32_MAX ? UINT32_MAX : std::uint32_t(sum);
    if (std::uint64_t(h.moved_now_) + h.moved_before_ >= kMinProgress) {
      h.progressed_at_ = std::uint16_t(ticks_);
    }
  }
  // A request of `h` was answered: progress, however few bytes it took.
  void answered(MemoryHolder& h) noexcept { h.progressed_at_ = std::uint16_t(ticks_); }
  // Every half second, from the worker's tick.
  void tick() noexcept { ++ticks_; }
  std::uint32_t ticks() const noexcept { return ticks_; }

  // h's claim under the rule above.
  std::size_t claim(const MemoryHolder& h) const noexcept;
  // Ticks since h's last progress.
  std::uint16_t age(const MemoryHolder& h) const noexcept {
    return std::uint16_t(std::uint16_t(ticks_) - h.progressed_at_);
  }

  enum class Shed : std::uint8_t {
    Done,     // `enough` said enough
    Asking,   // the one asking has the largest claim: it should give way
    NoneLeft  // nobody is left to shed
  };
  // Sheds connections, the largest claim first, until `enough()` is true.
  // `asking`, which may be null, is never shed here: when its claim is the
  // largest of all, the answer is Asking. With `holders_only`, only
  // connections that hold something beyond their own cost, and more than
  // they moved lately (a claim above nothing), are shed.
  template <typename Enough>
  // `asked`: room `asking` asks for answers its client has not taken; its
  // claim is then what it would hold with them.
  Shed shed_until(Enough enough, const MemoryHolder* asking, bool holders_only,
                  std::size_t asked = 0) {
    while (!enough()) {
      MemoryHolder* victim =
          next_victim(asking, asked, holders_only ? Mode::HoldersOnly : Mode::Anyone);
      if (victim == nullptr) return Shed::NoneLeft;
      if (victim == asking) return Shed::Asking;
      delist(*victim);
      victim->shed();
    }
    return Shed::Done;
  }
  // Sheds the connection first in the order of slots, other than `newcomer`;
  // false if every other connection made progress lately (or there is none).
  bool shed_for_slot(const MemoryHolder* newcomer) noexcept;

 private:
  enum class Mode : std::uint8_t { Anyone, HoldersOnly, Slots };
  // The largest claims are found in one pass over the order and kept for
  // the rest of the tick, so that a flood of small holders at the budget's
  // end costs one pass per this many victims, not one per victim.
  static constexpr std::size_t kBatch = 64;

  // The connection to shed next: `asking` when it claims more than anyone
  // left; null when nobody is left.
  MemoryHolder* next_victim(const MemoryHolder* asking, std::size_t asked, Mode mode) noexcept;
  // One pass: the first in the mode's order into the batch, first first.
  void find_largest(Mode mode) noexcept;
  // Whether `h` may be shed in `mode`, and its place (larger first).
  bool eligible(const MemoryHolder& h, Mode mode) const noexcept;
  std::uint64_t rank(const MemoryHolder& h, Mode mode) const noexcept;
  void roll(MemoryHolder& h) noexcept {
    if (h.counted_at_ == ticks_) return;
    h.moved_before_ = h.counted_at_ + 1 == ticks_ ? h.moved_now_ : 0;
    h.moved_now_ = 0;
    h.counted_at_ = ticks_;
    // A 16-bit age would wrap after nine hours: held at half of that.
    if (age(h) > kMaxAge) h.progressed_at_ = std::uint16_t(ticks_ - kMaxAge);
  }
  static constexpr std::uint16_t kMaxAge = 0x7fff;
  std::uint64_t moved(const MemoryHolder& h) const noexcept;

  MemoryHolder* head_ = nullptr;
  MemoryHolder* tail_ = nullptr;
  std::uint32_t ticks_ = 0;
  // The batch: best_[next_, count_) are still to shed (null: gone since).
  std::array<MemoryHolder*, kBatch> best_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  std::uint32_t batch_tick_ = 0;
  Mode batch_mode_ = Mode::Anyone;
};

}  // namespace talomer::server
