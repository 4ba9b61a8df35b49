#include "server/memory_governor.hpp"

#include <malloc.h>

#include <algorithm>
#include <bit>

namespace talomer::server {

MemoryGovernor::MemoryGovernor(const ConnectionMemory& memory)
    : budget_(memory.budget),
      blocked_socket_(memory.blocked_socket),
      pressure_(memory.watch, memory.workers) {}

bool MemoryGovernor::charge(std::size_t n, MemoryHolder* asking) {
  return charge(n, asking, 0);
}

bool MemoryGovernor::charge_untaken(std::size_t n, MemoryHolder& asking) {
  return charge(n, &asking, n);
}

bool MemoryGovernor::charge(std::size_t n, MemoryHolder* asking, std::size_t counted) {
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
  if (!room()) victims_.shed_until(room, asking, false, counted);
  if (!budget_.take(n)) return false;
  note_in_use();
  return true;
}

bool MemoryGovernor::take_input(InputBlock& into, std::size_t min_capacity, MemoryHolder& asking) {
  const std::size_t cap = BufferPool::input_capacity(min_capacity);
  if (InputBlock b = pool_.reuse_input(cap); b.data) {
    into = std::move(b);
    note_in_use();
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
  if (BufferPool::output_bytes(out.capacity()) == 0 && pool_.reuse_output(out)) note_in_use();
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
    note_in_use();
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
  relieve_pressure();
  // The load has passed: the spare buffers it left for reuse go too.
  if (pressure_.load_passed(in_use())) give_back_to_system();
}

void MemoryGovernor::relieve_pressure() noexcept {
  const std::uint64_t share = pressure_.share_to_shed();
  if (share == 0) return;
  // Only connections that hold something beyond their own cost are shed:
  // one that holds only that (idle, or served at the line rate) gives back
  // next to nothing, and is the honest client that shedding must spare.
  // What a shed connection gives back goes to the budget or, as buffers
  // kept for reuse, to the spares, which the system gets back with the rest:
  // both count, or a round would shed about twice the victims it needs.
  const std::size_t used_before = budget_.used();
  victims_.shed_until([&] { return pool_.spare_bytes() + (used_before - budget_.used()) >= share; },
                      nullptr, true);
  // Only what this worker gave back is worth handing to the system; with
  // nothing to give, the excess is not one it can remove.
  if (pool_.spare_bytes() > 0 || budget_.used() < used_before) give_back_to_system();
}

void MemoryGovernor::give_back_to_system() noexcept {
  budget_.give(pool_.free_all());
  // Freed buffers go back to the system, not only to the allocator.
  ::malloc_trim(0);
  pressure_.returned(in_use());
}

}  // namespace talomer::server
