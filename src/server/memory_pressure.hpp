#pragma once
// When a worker gives memory back beyond what its budget asks: its share of
// what the memory group holds past the watch's mark, and the moment a load
// has passed and its memory can go back to the system. Decisions only; the
// governor carries them out. Single-threaded, like the worker.

#include <cstddef>
#include <cstdint>

namespace talomer::server {

class MemoryWatch;

class MemoryPressure {
 public:
  // Ticks (of half a second) to wait after a round of shedding that did not
  // bring the group's excess down, before the next.
  static constexpr std::uint32_t kRestTicks = 4;
  // When a worker's connections have given back at least half of the most
  // they held at once, and at least this much, the memory goes back to the
  // system: the allocator keeps freed blocks for reuse, so a burst (a flood
  // of stalled clients, a large pipelined load) would otherwise leave its
  // memory held for good. Half, not a fixed amount, so that a load that
  // drains over several ticks is given back at each of them down to a
  // small rest, however many workers it was spread over; steady traffic
  // does not swing that far.
  static constexpr std::size_t kTrimAtLeast = 256 * 1024;

  // `watch` may be null (nothing watched); `workers` share an excess.
  MemoryPressure(const MemoryWatch* watch, std::size_t workers) noexcept;

  // On the tick: the bytes this worker is to shed for the watch now, 0 for
  // none. The group's memory is not all this process's: a neighbour in the
  // same group (a sidecar, a shell in the container) can hold the excess,
  // and closing connections gives none of it back. So after a round that
  // did not bring the excess down, none for kRestTicks ticks.
  std::uint64_t share_to_shed() noexcept;

  // The budget the worker's connections have in use now; the most since the last
  // return to the system is kept.
  void in_use(std::size_t bytes) noexcept {
    if (bytes > peak_) peak_ = bytes;
  }
  // Whether a load has passed: enough was given back since the peak.
  bool load_passed(std::size_t in_use_now) const noexcept {
    const std::size_t given_back = peak_ - in_use_now;
    return given_back >= kTrimAtLeast && given_back >= in_use_now;
  }
  // Memory went back to the system with `in_use_now` still held.
  void returned(std::size_t in_use_now) noexcept { peak_ = in_use_now; }

 private:
  const MemoryWatch* const watch_;
  const std::size_t workers_;
  // The last round of shedding: the excess it met, and the ticks left to
  // wait before another while the excess has not come down.
  std::uint64_t excess_at_round_ = 0;
  std::uint32_t rest_ticks_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace talomer::server
