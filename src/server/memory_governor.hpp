#pragma once
// A worker's memory, made of small parts: the budget every byte its
// connections hold is taken from (MemoryBudget), the buffers kept for reuse
// (BufferPool), the order in which connections give memory back when it is
// short (VictimOrder), and when it gives back more than the budget asks
// (MemoryPressure: the watch's share, the return to the system). The
// governor carries their decisions out. A connection only says what it holds
// and gives it back when told. Single-threaded, like the worker.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "server/buffer_pool.hpp"
#include "server/memory_budget.hpp"
#include "server/memory_pressure.hpp"
#include "server/victim_order.hpp"

namespace talomer::server {

class MemoryGovernor {
 public:
  explicit MemoryGovernor(const ConnectionMemory& memory = {});
  MemoryGovernor(const MemoryGovernor&) = delete;
  MemoryGovernor& operator=(const MemoryGovernor&) = delete;

  // Every connection is in the victim order from its start to its end.
  void enlist(MemoryHolder& h) noexcept { victims_.enlist(h); }
  void delist(MemoryHolder& h) noexcept { victims_.delist(h); }
  // `bytes` were read or written for `h`.
  void progressed(MemoryHolder& h, std::size_t bytes) noexcept { victims_.progressed(h, bytes); }
  // A request of `h` was answered.
  void answered(MemoryHolder& h) noexcept { victims_.answered(h); }
  // A worker at its cap of connections, reached with `newcomer`: the first
  // in the order of slots other than it gives its slot up; false if every
  // other connection made progress lately.
  bool shed_for_slot(const MemoryHolder& newcomer) noexcept {
    return victims_.shed_for_slot(&newcomer);
  }
  bool has_victims() const noexcept { return !victims_.empty(); }
  // Ticks so far (each half a second apart): a count no clock is read for.
  std::uint32_t ticks() const noexcept { return victims_.ticks(); }

  // Takes `n` bytes of the budget. When it is spent, spare buffers are
  // freed, then connections are shed in the victim order until the bytes
  // fit. `asking`, which may be null, is not shed here; when it
  // is the one with the largest claim, the answer is false and it is the
  // one to give way. False too when even shedding does not make room.
  [[nodiscard]] bool charge(std::size_t n, MemoryHolder* asking);
  // The same for what the kernel holds of answers its client has not taken:
  // `asking` is judged by what it would hold with `n`. What it wrote is not
  // progress that offsets that, so a client that was sent a lot and stopped
  // taking its answers does not shed others for room it would then be the
  // first to give back.
  [[nodiscard]] bool charge_untaken(std::size_t n, MemoryHolder& asking);
  void give_back(std::size_t n) noexcept { budget_.give(n); }

  // Buffers, charged as charge() does: an input buffer of at least
  // `min_capacity` bytes into `into` (which holds none); false if there is
  // no room for it.
  [[nodiscard]] bool take_input(InputBlock& into, std::size_t min_capacity, MemoryHolder& asking);
  void give_input(InputBlock& buffer) noexcept;
  // Makes `out` hold at least `size` bytes, and at least an output buffer.
  [[nodiscard]] bool reserve_output(std::string& out, std::size_t size, MemoryHolder& asking);
  // Takes the output buffer back; `out` is empty after.
  void give_output(std::string& out) noexcept;
  std::span<char> scratch() noexcept { return pool_.scratch(); }

  // What the kernel's queues of a socket whose client does not take its
  // answers hold, charged while that lasts.
  std::size_t blocked_socket() const noexcept { return blocked_socket_; }

  // On every tick of the worker: sheds its share of what the process holds
  // beyond the watch's mark, and gives memory back to the system once a
  // load has passed.
  void tick() noexcept;

  const MemoryBudget& budget() const noexcept { return budget_; }
  // The budget in use: what connections hold (spare buffers not counted).
  std::size_t in_use() const noexcept { return budget_.used() - pool_.spare_bytes(); }
  std::size_t spare_bytes() const noexcept { return pool_.spare_bytes(); }
  // What the budget can still give, spare buffers freed.
  std::size_t room() const noexcept { return budget_.capacity() - in_use(); }

 private:
  bool charge(std::size_t n, MemoryHolder* asking, std::size_t counted);
  void note_in_use() noexcept { pressure_.in_use(in_use()); }
  void relieve_pressure() noexcept;
  void give_back_to_system() noexcept;

  MemoryBudget budget_;
  BufferPool pool_;
  const std::size_t blocked_socket_;
  VictimOrder victims_;
  MemoryPressure pressure_;
};

}  // namespace talomer::server
