#pragma once
// A transport whose reads follow a script and whose writes take what a
// budget allows, for driving a connection through orderings that a real
// socket rarely produces. Misuse by the connection is recorded, not thrown:
// unit tests and the whole-connection fuzzer check the flags.

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <string>

#include "server/transport.hpp"

namespace talomer::test_support {

// One result of a read, in order. A `Done` step is handed out in as many
// reads as the reader's buffer needs; an `End` step stays: the end of a
// stream is the end.
struct ReadStep {
  server::IoStatus status;
  std::string bytes = {};
};

class ScriptedTransport final : public server::Transport {
 public:
  std::deque<ReadStep> reads;
  std::size_t write_budget = std::numeric_limits<std::size_t>::max();
  bool fail_writes = false;
  // The n-th read or write (counting from 1) fails; 0: none does. How:
  // Failed (that call fails), Reset (the peer reset the connection: a read
  // reports it, a write fails, and from then on reads see the end and
  // writes fail) or End (the peer's stream ends there: reads see the end
  // from then on; a write at that call goes through).
  std::size_t fail_call = 0;
  server::IoStatus fail_with = server::IoStatus::Failed;
  std::size_t calls = 0;  // reads and writes so far

  std::string written;
  bool shut = false;
  bool closed = false;
  bool was_reset = false;  // ended with a reset
  // Data of the script still unread when the connection closed: a kernel
  // answers such a close with a reset, which can destroy answers not yet read.
  bool unread_at_close = false;
  // Misuse: any of these is a fault of the connection.
  bool read_after_close = false;
  bool write_after_shutdown = false;
  bool closed_twice = false;

  bool misused() const noexcept { return read_after_close || write_after_shutdown || closed_twice; }

  server::IoResult read(std::span<char> into) noexcept override {
    if (closed) read_after_close = true;
    if (++calls == fail_call) {
      if (fail_with == server::IoStatus::Failed) return {server::IoStatus::Failed, 0};
      injected_end_ = true;
      broken_ = fail_with == server::IoStatus::Reset;
      return {fail_with, 0};
    }
    if (injected_end_) return {server::IoStatus::End, 0};
    if (reads.empty()) return {server::IoStatus::WouldBlock, 0};
    ReadStep& s = reads.front();
    if (s.status != server::IoStatus::Done) {
      const server::IoStatus st = s.status;
      if (st != server::IoStatus::End) reads.pop_front();
      return {st, 0};
    }
    const std::size_t n = std::min(into.size(), s.bytes.size());
    std::memcpy(into.data(), s.bytes.data(), n);
    s.bytes.erase(0, n);
    if (s.bytes.empty()) reads.pop_front();
    return {server::IoStatus::Done, n};
  }

  server::IoResult write(std::span<const char> from) noexcept override {
    if (shut || closed) write_after_shutdown = true;
    if (++calls == fail_call) {
      injected_end_ = fail_with != server::IoStatus::Failed;
      broken_ = fail_with != server::IoStatus::End;
    }
    if (broken_ || fail_writes) return {server::IoStatus::Failed, 0};
    if (write_budget == 0) return {server::IoStatus::WouldBlock, 0};
    const std::size_t n = std::min(from.size(), write_budget);
    written.append(from.data(), n);
    write_budget -= n;
    return {server::IoStatus::Done, n};
  }

  void shutdown_write() noexcept override { shut = true; }

  void reset() noexcept override {
    close();
    was_reset = true;
  }

  // What the kernel is said to be able to hold of the client's input when
  // reading pauses for a client that does not take its answers.
  std::size_t input_reach = 0;
  std::size_t pauses = 0;  // calls of pause_input()

  std::size_t pause_input() noexcept override {
    ++pauses;
    return input_reach;
  }

  // What the kernel is said to hold of what was written and not yet taken
  // by the client.
  std::size_t queued_by_kernel = 0;
  std::size_t looks = 0;  // calls of send_queued()

  std::size_t send_queued() noexcept override {
    ++looks;
    return queued_by_kernel;
  }

  void close() noexcept override {
    if (closed) closed_twice = true;
    closed = true;
    unread_at_close =
        !injected_end_ && std::any_of(reads.begin(), reads.end(), [](const ReadStep& s) {
          return s.status == server::IoStatus::Done;
        });
  }

 private:
  bool injected_end_ = false;
  bool broken_ = false;
};

}  // namespace talomer::test_support
