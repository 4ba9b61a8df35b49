#include "server/buffer_pool.hpp"

#include <algorithm>
#include <bit>

#include "http/parser.hpp"

namespace talomer::server {

namespace {
// Most request heads fit; larger ones grow the buffer up to the head limit.
constexpr std::size_t kInputBufferSize = 4 * 1024;
// Pools keep this many spare buffers; beyond it, buffers are freed.
constexpr std::size_t kMaxPooledBuffers = 256;
// Output buffers hold at least a landing page with its head; those that grew
// past the second size are freed rather than pooled.
constexpr std::size_t kMaxPooledOutput = 64 * 1024;

// Left uninitialised: a large buffer that is only partly filled (a head of a
// few hundred bytes in a 128 KiB buffer) touches only the pages it uses.
InputBuffer allocate_input(std::size_t capacity) {
  return InputBuffer{std::make_unique_for_overwrite<char[]>(capacity), capacity};
}
}  // namespace

BufferPool::BufferPool(std::size_t budget)
    : budget_(budget), scratch_(std::make_unique_for_overwrite<char[]>(kScratchSize)) {
  input_pool_.reserve(kMaxPooledBuffers);
  output_pool_.reserve(kMaxPooledBuffers);
}

BufferPool::~BufferPool() = default;

std::size_t BufferPool::input_capacity(std::size_t min_capacity) noexcept {
  if (min_capacity <= kInputBufferSize) return kInputBufferSize;
  return std::min(std::bit_ceil(min_capacity), http::kMaxHeadBytes);
}

bool BufferPool::take_with_spares(std::size_t n) noexcept {
  while (!budget_.take(n)) {
    // The larger spare buffers go first.
    if (!output_pool_.empty()) {
      budget_.give(output_pool_.back().capacity());
      spare_bytes_ -= output_pool_.back().capacity();
      output_pool_.pop_back();
    } else if (!input_pool_.empty()) {
      budget_.give(input_pool_.back().capacity);
      spare_bytes_ -= input_pool_.back().capacity;
      input_pool_.pop_back();
    } else {
      return false;
    }
  }
  note_held();
  return true;
}

void BufferPool::free_spares() noexcept {
  budget_.give(spare_bytes_);
  spare_bytes_ = 0;
  input_pool_.clear();
  output_pool_.clear();
}

bool BufferPool::charge(std::size_t n) noexcept {
  return take_with_spares(n);
}

InputBuffer BufferPool::take_input(std::size_t min_capacity) {
  const std::size_t cap = input_capacity(min_capacity);
  if (cap == kInputBufferSize && !input_pool_.empty()) {
    spare_bytes_ -= input_pool_.back().capacity;
    InputBuffer b = std::move(input_pool_.back());
    input_pool_.pop_back();
    note_held();
    return b;
  }
  if (!take_with_spares(cap)) return {};
  try {
    return allocate_input(cap);
  } catch (...) {
    budget_.give(cap);
    throw;
  }
}

void BufferPool::give_input(InputBuffer&& buffer) noexcept {
  if (!buffer.data) return;
  if (buffer.capacity == kInputBufferSize && input_pool_.size() < kMaxPooledBuffers) {
    spare_bytes_ += buffer.capacity;
    input_pool_.push_back(std::move(buffer));
  } else {
    budget_.give(buffer.capacity);
  }
  buffer = InputBuffer{};
}

bool BufferPool::take_output(std::string& out) {
  if (!output_pool_.empty()) {
    spare_bytes_ -= output_pool_.back().capacity();
    out = std::move(output_pool_.back());
    output_pool_.pop_back();
    note_held();
    return true;
  }
  std::string s;
  if (!grow_output(s, kOutputBufferSize)) return false;
  out = std::move(s);
  return true;
}

bool BufferPool::grow_output(std::string& out, std::size_t size) {
  // An empty string's inline room is not a buffer of its own.
  const std::size_t old_cap = out.capacity() >= kOutputBufferSize ? out.capacity() : 0;
  if (size <= out.capacity()) return true;
  // Powers of two, as the string would grow by itself, so that what is
  // charged is what it allocates.
  const std::size_t new_cap = std::bit_ceil(std::max(size, kOutputBufferSize));
  if (!take_with_spares(new_cap - old_cap)) return false;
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

void BufferPool::give_output(std::string&& buffer) noexcept {
  const std::size_t cap = buffer.capacity();
  if (cap >= kOutputBufferSize && cap <= kMaxPooledOutput &&
      output_pool_.size() < kMaxPooledBuffers) {
    buffer.clear();
    spare_bytes_ += cap;
    output_pool_.push_back(std::move(buffer));
  } else if (cap >= kOutputBufferSize) {
    budget_.give(cap);
  }
  // Swapped with an empty string, which frees it: assigning an empty string
  // would keep the allocation (a short string is copied into it).
  std::string().swap(buffer);
}

}  // namespace talomer::server
