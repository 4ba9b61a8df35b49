#include "server/memory_governor.hpp"

#include <malloc.h>

#include <algorithm>
#include <bit>

#include "server/memory_watch.hpp"

namespace talomer::server {

namespace {
// When a worker's connections have given back at least half of the most
// they held at once, and at least this much, the memory goes back to the
// system: the allocator keeps freed blocks for reuse, so a burst (a flood of
// stalled clients, a large pipelined load) would otherwise leave its memory
// held for good. Half, not a fixed amount, so that a load that drains over
// several ticks is given back at each of them down to a small rest, however
// many workers it was spread over; steady traffic does not swing that far.
constexpr std::size_t kTrimAtLeast = 256 * 1024;
// Ticks (of half a second) to wait after a round of shedding that did not
// bring the group's excess down, before the next.
constexpr std::uint32_t kRestTicks = 4;
}  // namespace

MemoryGovernor::MemoryGovernor(const ConnectionMemory& memory)
    : budget_(memory.budget),
      blocked_socket_(memory.blocked_socket),
      watch_(memory.watch),
      workers_(std::max<std::size_t>(memory.workers, 1)) {}

bool MemoryGovernor::charge(std::size_t n, MemoryHolder* asking) {
  // What no shedding can make room for sheds nobody.
  if (n > budget_.capacity()) return false;
  // Room, once spare buffers are freed: a shed connection's buffers may
  // have gone to the spares, where they are still charged.
  const auto room = [&] {
    while (budget_.capacity() - budget_.used() < n) {
      const std::size_t f = pool_.free_one();
      if (f == 0) return false;
      budget_.give(f);
    }
    return true;
  };
  if (!room()) victims_.shed_until(room, asking, false);
  if (!budget_.take(n)) return false;
  note_held();
  return true;
}

bool MemoryGovernor::take_input(InputBlock& into, std::size_t min_capacity, MemoryHolder& asking) {
  const std::size_t cap = BufferPool::input_capacity(min_capacity);
  if (InputBlock b = pool_.reuse_input(cap); b.data) {
    into = std::move(b);
    note_held();
    return true;
  }
  if (!charge(cap, &asking)) return false;
  try {
    into = BufferPool::allocate_input(cap);
  } catch (...) {
    budget_.give(cap);
    throw;
  }
  return true;
}

void MemoryGovernor::give_input(InputBlock& buffer) noexcept {
  if (!buffer.data) return;
  const std::size_t cap = buffer.capacity;
  if (!pool_.keep_input(buffer)) budget_.give(cap);
}

bool MemoryGovernor::reserve_output(std::string& out, std::size_t size, MemoryHolder& asking) {
  if (BufferPool::output_bytes(out.capacity()) == 0 && pool_.reuse_output(out)) note_held();
  const std::size_t old_cap = BufferPool::output_bytes(out.capacity());
  if (old_cap > 0 && size <= old_cap) return true;
  // Powers of two, as the string would grow by itself, so that what is
  // charged is what it allocates.
  const std::size_t new_cap = std::bit_ceil(std::max(size, BufferPool::kOutputBufferSize));
  if (!charge(new_cap - old_cap, &asking)) return false;
  try {
    out.reserve(new_cap);
  } catch (...) {
    budget_.give(new_cap - old_cap);
    throw;
  }
  // What is charged is the capacity the string really has.
  if (out.capacity() > new_cap) {
    budget_.force(out.capacity() - new_cap);
    note_held();
  } else {
    budget_.give(new_cap - out.capacity());
  }
  return true;
}

void MemoryGovernor::give_output(std::string& out) noexcept {
  const std::size_t bytes = BufferPool::output_bytes(out.capacity());
  if (!pool_.keep_output(out)) budget_.give(bytes);
}

void MemoryGovernor::tick() noexcept {
  victims_.tick();
  if (watch_) relieve_pressure();
  const std::size_t given_back = held_peak_ - held();
  // The load has passed: the spare buffers it left for reuse go too.
  if (given_back >= kTrimAtLeast && given_back >= held()) give_back_to_system();
}

void MemoryGovernor::relieve_pressure() noexcept {
  const std::uint64_t excess = watch_->excess();
  if (excess == 0) {
    rest_ticks_ = 0;
    return;
  }
  // The group's memory is not all this process's: a neighbour in the same
  // group (a sidecar, a shell in the container) can hold the excess, and
  // closing connections gives none of it back. A round after which the
  // excess did not come down is therefore not repeated at every tick; what
  // the watch cannot relieve is left to the budget.
  if (rest_ticks_ > 0 && excess >= excess_at_round_) {
    --rest_ticks_;
    return;
  }
  // Each worker sheds its share. The kernel holds more for a connection
  // than its charge says, so the share is a floor: the next tick sheds more
  // if it was not enough. Only connections that hold something beyond
  // their own cost are shed: one that holds only that (idle, or served at
  // the line rate) gives back next to nothing, and is the honest client
  // that shedding must spare.
  const std::uint64_t share = excess / workers_ + 1;
  const std::size_t spare = pool_.spare_bytes();
  const std::size_t used_before = budget_.used();
  victims_.shed_until([&] { return spare + (used_before - budget_.used()) >= share; }, nullptr,
                      true);
  const bool gave = spare > 0 || budget_.used() < used_before;
  excess_at_round_ = excess;
  rest_ticks_ = kRestTicks;
  // Only what this worker gave back is worth handing to the system; with
  // nothing to give, the excess is not one it can remove.
  if (gave) give_back_to_system();
}

void MemoryGovernor::give_back_to_system() noexcept {
  budget_.give(pool_.free_all());
  // Freed buffers go back to the system, not only to the allocator.
  ::malloc_trim(0);
  held_peak_ = held();
}

}  // namespace talomer::server
