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

BufferPool::BufferPool() : scratch_(new char[kScratchSize]) {
  input_pool_.reserve(kMaxPooledBuffers);
  output_pool_.reserve(kMaxPooledBuffers);
}

InputBuffer BufferPool::take_input(std::size_t min_capacity) {
  if (min_capacity > kInputBufferSize) {
    const std::size_t cap = std::min(std::bit_ceil(min_capacity), http::kMaxHeadBytes);
    return InputBuffer{std::make_unique<char[]>(cap), cap};
  }
  if (!input_pool_.empty()) {
    InputBuffer b = std::move(input_pool_.back());
    input_pool_.pop_back();
    return b;
  }
  return InputBuffer{std::make_unique<char[]>(kInputBufferSize), kInputBufferSize};
}

void BufferPool::give_input(InputBuffer&& buffer) noexcept {
  if (!buffer.data) return;
  if (buffer.capacity == kInputBufferSize && input_pool_.size() < kMaxPooledBuffers) {
    input_pool_.push_back(std::move(buffer));
  }
  buffer = InputBuffer{};
}

std::string BufferPool::take_output() {
  std::string s;
  if (output_pool_.empty()) {
    s.reserve(kOutputBufferSize);
  } else {
    s = std::move(output_pool_.back());
    output_pool_.pop_back();
  }
  return s;
}

void BufferPool::give_output(std::string&& buffer) noexcept {
  if (buffer.capacity() >= kOutputBufferSize && buffer.capacity() <= kMaxPooledOutput &&
      output_pool_.size() < kMaxPooledBuffers) {
    buffer.clear();
    output_pool_.push_back(std::move(buffer));
  }
  buffer = std::string();
}

}  // namespace talomer::server
