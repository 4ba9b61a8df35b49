#pragma once
// Counts heap allocations made on the current thread while `counting` is
// set, by replacing the global allocation functions. The replacements are
// definitions: include this header in exactly one file of a test program.

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace allocation_counter {
inline thread_local bool counting = false;
inline thread_local std::size_t allocations = 0;
// Bytes allocated minus bytes freed while counting: what is still held.
inline thread_local long long held_bytes = 0;
}  // namespace allocation_counter

// GCC, once it inlines these replacements, takes the malloc/free pair for a
// new/free mismatch; the pairing is correct by construction here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    if (allocation_counter::counting) {
      ++allocation_counter::allocations;
      allocation_counter::held_bytes += static_cast<long long>(malloc_usable_size(p));
    }
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p && allocation_counter::counting) {
    allocation_counter::held_bytes -= static_cast<long long>(malloc_usable_size(p));
  }
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
