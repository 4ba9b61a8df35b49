#pragma once
// What a connection has to send: its answers, one after the other in one
// buffer, and what has left of them (what the kernel still holds of that is
// KernelShare's). The buffer holds only what is still to
// send: what has left is dropped before it grows for another answer, so a
// client that reads slowly holds at most the bound on waiting answers and
// one answer more. The buffer goes back to the worker as soon as nothing
// waits in it. The governor and the connection it charges for are given at
// each call rather than kept: every connection would carry them, idle or not.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "server/memory_governor.hpp"

namespace talomer::server {

class ConnectionOutput {
 public:
  // No further request is answered while more than this waits to be sent.
  static constexpr std::size_t kMaxPending = 32767;

  ConnectionOutput() = default;
  ConnectionOutput(const ConnectionOutput&) = delete;
  ConnectionOutput& operator=(const ConnectionOutput&) = delete;

  // Room for one more answer of at most `bound` bytes, appended to buffer();
  // false when the budget has none.
  [[nodiscard]] bool reserve(MemoryGovernor& governor, MemoryHolder& asking, std::size_t bound);
  std::string& buffer() noexcept { return out_; }

  std::size_t pending() const noexcept { return out_.size() - sent_; }
  bool over_bound() const noexcept { return pending() > kMaxPending; }
  std::span<const char> unsent() const noexcept { return {out_.data() + sent_, pending()}; }
  // `n` bytes of unsent() have been written.
  void sent(std::size_t n) noexcept;

  // At the end of a turn: the buffer goes back when nothing waits in it.
  void give_back(MemoryGovernor& governor) noexcept;
  // Gives back everything, sent or not.
  void give_back_all(MemoryGovernor& governor) noexcept;
  // Bytes of the budget it holds.
  std::size_t held() const noexcept { return BufferPool::output_bytes(out_.capacity()); }

 private:
  std::string out_;
  std::uint32_t sent_ = 0;  // of out_; at most the bound and one answer
};

}  // namespace talomer::server
