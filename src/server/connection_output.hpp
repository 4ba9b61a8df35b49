#pragma once
// What a connection has to send: its answers, one after the other in one
// buffer, what has left of them, and the charge for the socket's queues
// while they wait for the client. The buffer holds only what is still to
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
  // What the kernel may hold of written answers, as it counts them, before
  // they count against the budget: about one answer (the largest is 2.1 KB),
  // which the connection's own cost covers. Beyond it the client is not
  // taking its answers as they come.
  static constexpr std::size_t kUnchargedSent = 4096;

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
  // Whether to ask the kernel what it still holds of the bytes written: more
  // than it may hold uncharged has been written since it was last asked, and
  // the socket is not charged already.
  bool kernel_look_due() const noexcept {
    return unlooked_ > kUnchargedSent && socket_charge_ == 0;
  }
  // The kernel was asked, and holds no more than kUnchargedSent.
  void looked() noexcept { unlooked_ = 0; }

  // The socket's queues are full: they count against the budget, with
  // `kernel_bytes` more that the kernel holds for it, until every answer has
  // been written. Charged once while that lasts; false when the budget has
  // no room for it.
  [[nodiscard]] bool charge_socket(MemoryGovernor& governor, MemoryHolder& asking,
                                   std::size_t kernel_bytes);
  // The kernel holds no more than kUnchargedSent of what was written: the
  // client takes its answers, and the socket's charge goes.
  void taken(MemoryGovernor& governor) noexcept;
  bool socket_charged() const noexcept { return socket_charge_ > 0; }
  // Answers of its own wait, in its buffer or in the kernel's queue.
  bool queued() const noexcept { return pending() > 0 || socket_charge_ > 0; }

  // At the end of a turn: the buffer goes back when nothing waits in it.
  void give_back(MemoryGovernor& governor) noexcept;
  // Lets go of everything, sent or not.
  void release(MemoryGovernor& governor) noexcept;
  // Bytes of the budget it holds.
  std::size_t held() const noexcept {
    return BufferPool::output_bytes(out_.capacity()) + socket_charge_;
  }

 private:
  std::string out_;
  std::uint32_t sent_ = 0;      // of out_; at most the bound and one answer
  std::uint32_t unlooked_ = 0;  // written since the kernel was last asked (saturates)
  std::size_t socket_charge_ = 0;
};

}  // namespace talomer::server
