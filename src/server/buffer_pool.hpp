#pragma once
// A worker's buffers for its connections: input and output buffers taken
// and given back as connections need them, and one scratch area that every
// connection reads into first. Every buffer, in use or kept spare, is
// charged to the worker's memory budget before it is allocated or grown;
// spare buffers are freed first when the budget runs short. Single-threaded,
// like the worker.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/memory_budget.hpp"

namespace talomer::server {

// Growable input storage.
struct InputBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};

class BufferPool {
 public:
  static constexpr std::size_t kOutputBufferSize = 4096;

  explicit BufferPool(std::size_t budget = MemoryBudget().capacity());
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The capacity take_input(min_capacity) gives.
  static std::size_t input_capacity(std::size_t min_capacity) noexcept;

  // An input buffer of input_capacity(min_capacity) bytes (at most the head
  // limit); pooled when it is of the common size. Empty when the budget
  // cannot cover it.
  InputBuffer take_input(std::size_t min_capacity);
  void give_input(InputBuffer&& buffer) noexcept;
  // An output buffer of at least kOutputBufferSize bytes; false (and `out`
  // unchanged) when the budget cannot cover it.
  [[nodiscard]] bool take_output(std::string& out);
  // Grows `out` to hold at least `size` bytes; false when the budget cannot
  // cover it.
  [[nodiscard]] bool grow_output(std::string& out, std::size_t size);
  void give_output(std::string&& buffer) noexcept;

  // Charges that are not buffers (a connection's own cost, its kernel
  // queues). Spare buffers are freed to make room.
  [[nodiscard]] bool charge(std::size_t n) noexcept;
  void uncharge(std::size_t n) noexcept { budget_.give(n); }
  // Frees every spare buffer.
  void free_spares() noexcept;
  const MemoryBudget& budget() const noexcept { return budget_; }
  // What of it the spare buffers hold.
  std::size_t spare_bytes() const noexcept { return spare_bytes_; }
  // What of it the connections hold: buffers in use and other charges.
  std::size_t held() const noexcept { return budget_.used() - spare_bytes_; }
  // How much of held() has been given back since it was highest, counted
  // from the last restart_peak().
  std::size_t given_back_since_peak() const noexcept { return held_peak_ - held(); }
  void restart_peak() noexcept { held_peak_ = held(); }

  // Shared by the worker's connections, one turn at a time: input is read
  // here first, and lingering connections read and drop into it.
  std::span<char> scratch() noexcept { return {scratch_.get(), kScratchSize}; }

 private:
  static constexpr std::size_t kScratchSize = 64 * 1024;
  // Frees spare buffers until `n` bytes can be taken, and takes them.
  bool take_with_spares(std::size_t n) noexcept;
  // After held() may have grown.
  void note_held() noexcept {
    if (held() > held_peak_) held_peak_ = held();
  }

  MemoryBudget budget_;
  std::size_t spare_bytes_ = 0;
  std::size_t held_peak_ = 0;
  std::vector<InputBuffer> input_pool_;
  std::vector<std::string> output_pool_;
  std::unique_ptr<char[]> scratch_;
};

}  // namespace talomer::server
