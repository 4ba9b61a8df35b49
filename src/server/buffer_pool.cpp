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
}  // namespace

BufferPool::BufferPool() : scratch_(std::make_unique_for_overwrite<char[]>(kScratchSize)) {
  input_pool_.reserve(kMaxPooledBuffers);
  output_pool_.reserve(kMaxPooledBuffers);
}

BufferPool::~BufferPool() = default;

std::size_t BufferPool::input_capacity(std::size_t min_capacity) noexcept {
  if (min_capacity <= kInputBufferSize) return kInputBufferSize;
  return std::min(std::bit_ceil(min_capacity), http::kMaxHeadBytes);
}

InputBlock BufferPool::reuse_input(std::size_t capacity) noexcept {
  if (capacity != kInputBufferSize || input_pool_.empty()) return {};
  InputBlock b = std::move(input_pool_.back());
  input_pool_.pop_back();
  spare_bytes_ -= b.capacity;
  return b;
}

InputBlock BufferPool::allocate_input(std::size_t capacity) {
  return InputBlock{std::make_unique_for_overwrite<char[]>(capacity), capacity};
}

bool BufferPool::keep_input(InputBlock& buffer) noexcept {
  const bool kept = buffer.capacity == kInputBufferSize && input_pool_.size() < kMaxPooledBuffers;
  if (kept) {
    spare_bytes_ += buffer.capacity;
    input_pool_.push_back(std::move(buffer));
  }
  buffer = InputBlock{};
  return kept;
}

bool BufferPool::reuse_output(std::string& out) noexcept {
  if (output_pool_.empty()) return false;
  spare_bytes_ -= output_pool_.back().capacity();
  out = std::move(output_pool_.back());
  output_pool_.pop_back();
  return true;
}

bool BufferPool::keep_output(std::string& buffer) noexcept {
  const std::size_t cap = buffer.capacity();
  const bool kept =
      output_bytes(cap) > 0 && cap <= kMaxPooledOutput && output_pool_.size() < kMaxPooledBuffers;
  if (kept) {
    buffer.clear();
    spare_bytes_ += cap;
    output_pool_.push_back(std::move(buffer));
  }
  // Swapped with an empty string, which frees it: assigning an empty string
  // would keep the allocation (a short string is copied into it).
  std::string().swap(buffer);
  return kept;
}

std::size_t BufferPool::free_one() noexcept {
  std::size_t freed = 0;
  if (!output_pool_.empty()) {
    freed = output_pool_.back().capacity();
    output_pool_.pop_back();
  } else if (!input_pool_.empty()) {
    freed = input_pool_.back().capacity;
    input_pool_.pop_back();
  }
  spare_bytes_ -= freed;
  return freed;
}

std::size_t BufferPool::free_all() noexcept {
  const std::size_t freed = spare_bytes_;
  input_pool_.clear();
  output_pool_.clear();
  spare_bytes_ = 0;
  return freed;
}

}  // namespace talomer::server
