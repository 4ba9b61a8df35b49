#pragma once
// A worker's buffers for its connections: input and output buffers kept
// for reuse as connections give them back, and one scratch area that every
// connection reads into first. A plain allocator: what may be taken is the
// memory governor's to decide. Single-threaded, like the worker.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace talomer::server {

// Growable input storage.
struct InputBlock {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};

class BufferPool {
 public:
  static constexpr std::size_t kOutputBufferSize = 4096;

  // The bytes of the budget an output string of `capacity` holds: a
  // string's inline room (an empty one's) is not a buffer of its own.
  static constexpr std::size_t output_bytes(std::size_t capacity) noexcept {
    return capacity >= kOutputBufferSize ? capacity : 0;
  }

  BufferPool();
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The capacity of the input buffer that holds `min_capacity` bytes (at
  // most the head limit).
  static std::size_t input_capacity(std::size_t min_capacity) noexcept;

  // A spare input buffer of `capacity` bytes, or none.
  InputBlock reuse_input(std::size_t capacity) noexcept;
  // A new one, left uninitialised: a large buffer that is only partly filled
  // (a head of a few hundred bytes in a 128 KiB buffer) touches only the
  // pages it uses.
  static InputBlock allocate_input(std::size_t capacity);
  // Keeps `buffer` for reuse, or frees it; true if kept. Empty after.
  bool keep_input(InputBlock& buffer) noexcept;

  // A spare output buffer into `out` (which holds none); false if none is kept.
  bool reuse_output(std::string& out) noexcept;
  // Keeps `buffer` (of kOutputBufferSize bytes or more) for reuse, or frees
  // it; true if kept. Empty after, its allocation gone either way.
  bool keep_output(std::string& buffer) noexcept;

  // Bytes of the buffers kept for reuse.
  std::size_t spare_bytes() const noexcept { return spare_bytes_; }
  // Frees one spare buffer, the larger kind first; its size, 0 if none.
  std::size_t free_one() noexcept;
  // Frees every spare buffer; their size.
  std::size_t free_all() noexcept;

  // Shared by the worker's connections, one turn at a time: input is read
  // here first, and lingering connections read and drop into it.
  std::span<char> scratch() noexcept { return {scratch_.get(), kScratchSize}; }

 private:
  static constexpr std::size_t kScratchSize = 64 * 1024;

  std::size_t spare_bytes_ = 0;
  std::vector<InputBlock> input_pool_;
  std::vector<std::string> output_pool_;
  std::unique_ptr<char[]> scratch_;
};

}  // namespace talomer::server
