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

  // The kernel's queues of the socket count against the budget while they
  // may hold what the client has not taken. Two ways:
  // - Written: more than kUnchargedSent has been written since the kernel
  //   was last asked, and it is charged as it is written (up to what the
  //   send queue can hold), without asking; the charge goes at the next look
  //   that finds the client has taken it.
  // - Blocked: the queues are full, and reading has paused; they are charged
  //   whole, with `kernel_bytes` for the receive queue, until the client has
  //   taken its answers.
  // Each is false when the budget has no room for it.
  [[nodiscard]] bool charge_written(MemoryGovernor& governor, MemoryHolder& asking);
  [[nodiscard]] bool charge_blocked(MemoryGovernor& governor, MemoryHolder& asking,
                                    std::size_t kernel_bytes);
  // Charged for what was written, and not blocked: a look at the kernel may
  // let the charge go.
  bool written_charged() const noexcept { return socket_charge_ > 0 && !blocked_; }
  // Whether such a look is due at the worker's tick `tick`: one a tick at
  // most, so that a client that keeps the kernel's queue busy (pipelining,
  // or asking again as soon as it has its answer) costs no system call per
  // answer; it is charged meanwhile for what was written, up to the queue.
  bool look_due(std::uint32_t tick) const noexcept {
    return written_charged() && looked_at_ != std::uint16_t(tick);
  }
  void looked(std::uint32_t tick) noexcept { looked_at_ = std::uint16_t(tick); }
  bool blocked() const noexcept { return blocked_; }
  // The kernel holds no more than kUnchargedSent of what was written: the
  // client takes its answers, and the socket's charge goes.
  void give_back_socket(MemoryGovernor& governor) noexcept;
  bool socket_charged() const noexcept { return socket_charge_ > 0; }
  // Answers of its own wait, in its buffer or in the kernel's queue.
  bool queued() const noexcept { return pending() > 0 || socket_charge_ > 0; }

  // At the end of a turn: the buffer goes back when nothing waits in it.
  void give_back(MemoryGovernor& governor) noexcept;
  // Gives back everything, sent or not.
  void give_back_all(MemoryGovernor& governor) noexcept;
  // Bytes of the budget it holds.
  std::size_t held() const noexcept {
    return BufferPool::output_bytes(out_.capacity()) + socket_charge_;
  }

 private:
  std::string out_;
  std::uint32_t sent_ = 0;      // of out_; at most the bound and one answer
  std::uint32_t unlooked_ = 0;  // written since the kernel was last asked (saturates)
  std::uint32_t socket_charge_ = 0;
  bool blocked_ = false;
  std::uint16_t looked_at_ = UINT16_MAX;  // the tick of the last look, as 16 bits
};

}  // namespace talomer::server
