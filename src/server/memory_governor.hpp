#pragma once
// A worker's one memory policy: the budget every byte its connections hold
// is taken from, the order in which connections give memory back when it is
// short, the watch on what the process really uses, and the one loop that
// sheds. A connection only says what it holds and gives it back when told.
// Single-threaded, like the worker.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "server/buffer_pool.hpp"
#include "server/memory_budget.hpp"

namespace talomer::server {

// What the governor asks of a connection: what it holds and that it give
// it back.
class MemoryHolder {
 public:
  // Bytes of the budget it holds beyond its own cost.
  virtual std::size_t held() const noexcept = 0;
  // Ends it to give back what it holds.
  virtual void shed() noexcept = 0;

 protected:
  ~MemoryHolder() = default;
};

class MemoryGovernor {
 public:
  // A connection's place in the victim order, embedded in it.
  struct Hook {
    Hook* prev = nullptr;
    Hook* next = nullptr;
    MemoryHolder* owner = nullptr;
    std::uint32_t moved_at = 0;  // the tick of its last move to the back
    bool linked = false;
  };

  explicit MemoryGovernor(const ConnectionMemory& memory = {});
  MemoryGovernor(const MemoryGovernor&) = delete;
  MemoryGovernor& operator=(const MemoryGovernor&) = delete;

  // The victim order holds every connection from its start to its end, in
  // the order of its last progress (a byte read or written), oldest first:
  // the connections that have waited longest give memory back first, those
  // that hold only their own cost (silent, idle) as much as the others.
  void enlist(Hook& h) noexcept;
  // A byte read or written: to the back of the order, once per tick. The
  // order is kept to the tick (half a second), which is all shedding needs;
  // a busy connection is not moved at every read and write.
  void progressed(Hook& h) noexcept {
    if (h.linked && h.moved_at != ticks_) enlist(h);
  }
  void delist(Hook& h) noexcept;
  bool has_victims() const noexcept { return head_ != nullptr; }

  // Takes `n` bytes of the budget. When it is spent, spare buffers are
  // freed, then connections are shed from the front of the victim order
  // (never `asking`, which may be null) until the bytes fit. False when
  // even that does not make room.
  [[nodiscard]] bool charge(std::size_t n, Hook* asking);
  void uncharge(std::size_t n) noexcept { budget_.give(n); }

  // Buffers, charged as charge() does: an input buffer of at least
  // `min_capacity` bytes into `into` (which holds none); false if there is
  // no room for it.
  [[nodiscard]] bool take_input(InputBlock& into, std::size_t min_capacity, Hook& asking);
  void give_input(InputBlock& buffer) noexcept;
  // Makes `out` hold at least `size` bytes, and at least an output buffer.
  [[nodiscard]] bool reserve_output(std::string& out, std::size_t size, Hook& asking);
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
  // What connections hold (spare buffers not counted).
  std::size_t held() const noexcept { return budget_.used() - pool_.spare_bytes(); }
  std::size_t spare_bytes() const noexcept { return pool_.spare_bytes(); }

 private:
  void note_held() noexcept {
    if (held() > held_peak_) held_peak_ = held();
  }
  // Sheds the connection at the front of the victim order; what it held,
  // or 0 when there is none.
  std::size_t shed_front() noexcept;
  // Sheds the first connection in the victim order that holds anything
  // beyond its own cost; what it held, or 0 when none does.
  std::size_t shed_first_holder() noexcept;
  void shed(Hook& victim) noexcept;
  void relieve_pressure() noexcept;
  void give_back_to_system() noexcept;

  MemoryBudget budget_;
  BufferPool pool_;
  const std::size_t blocked_socket_;
  const MemoryWatch* const watch_;
  const std::size_t workers_;
  Hook* head_ = nullptr;
  Hook* tail_ = nullptr;
  std::uint32_t ticks_ = 0;
  // The last round of shedding for the watch: the excess it met, and the
  // ticks to wait before another while the excess has not come down.
  std::uint64_t excess_at_round_ = 0;
  std::uint32_t rest_ticks_ = 0;
  // The most connections held since memory last went back to the system.
  std::size_t held_peak_ = 0;
};

}  // namespace talomer::server
