#pragma once
// A worker's buffers for its connections: input and output buffers taken
// and given back as connections need them, and one scratch area that every
// connection reads into first. Single-threaded, like the worker.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace talomer::server {

// Growable input storage.
struct InputBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};

class BufferPool {
 public:
  static constexpr std::size_t kOutputBufferSize = 4096;

  BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An input buffer of at least `min_capacity` bytes (at most the head
  // limit); pooled when it is of the common size.
  InputBuffer take_input(std::size_t min_capacity);
  void give_input(InputBuffer&& buffer) noexcept;
  std::string take_output();
  void give_output(std::string&& buffer) noexcept;

  // Shared by the worker's connections, one turn at a time: input is read
  // here first, and lingering connections read and drop into it.
  std::span<char> scratch() noexcept { return {scratch_.get(), kScratchSize}; }

 private:
  static constexpr std::size_t kScratchSize = 64 * 1024;
  std::vector<InputBuffer> input_pool_;
  std::vector<std::string> output_pool_;
  std::unique_ptr<char[]> scratch_;
};

}  // namespace talomer::server
