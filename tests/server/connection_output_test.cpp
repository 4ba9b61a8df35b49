// A connection's output on its own: it holds only what is still to send,
// and what it holds (its buffer, the charge for its socket's queues) is
// what the budget counts, until it is given back.

#include "server/connection_output.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_holder.hpp"

namespace talomer::server {
namespace {

TEST(ConnectionOutput, HoldsOnlyWhatIsStillToSend) {
  MemoryGovernor g;
  test_support::TestHolder asking;
  ConnectionOutput out;
  const std::string answer(3000, 'a');
  // A client that takes 2 KiB of every 3 KB answer: however many answers
  // go through, the buffer holds the unsent rest and the next answer.
  std::size_t written = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(out.reserve(g, asking, answer.size()));
    out.buffer().append(answer);
    out.sent(2048);
    written += 2048;
    if (out.over_bound()) {
      // As a connection does: no new answer until the rest is under the bound.
      while (out.over_bound()) {
        out.sent(2048);
        written += 2048;
      }
    }
    ASSERT_LE(out.buffer().size(), ConnectionOutput::kMaxPending + answer.size());
  }
  EXPECT_EQ(written + out.pending(), 1000 * answer.size());
  EXPECT_EQ(out.unsent().size(), out.pending());
  EXPECT_EQ(out.held(), out.buffer().capacity());
  EXPECT_LE(out.held(), 64u * 1024);
  EXPECT_EQ(g.in_use(), out.held());

  out.sent(out.pending());
  EXPECT_TRUE(out.buffer().empty()) << "everything sent empties the buffer";
  out.give_back(g);
  EXPECT_EQ(out.held(), 0u);
  EXPECT_EQ(g.in_use(), 0u);
}

TEST(ConnectionOutput, TheSocketChargeLastsUntilTheClientHasTakenItsAnswers) {
  MemoryGovernor g(ConnectionMemory{.blocked_socket = 16 * 1024});
  test_support::TestHolder asking;
  ConnectionOutput out;
  ASSERT_TRUE(out.reserve(g, asking, 100));
  out.buffer().append(100, 'a');
  ASSERT_TRUE(out.charge_blocked(g, asking, 1000));
  ASSERT_TRUE(out.charge_blocked(g, asking, 5000)) << "charged once";
  EXPECT_TRUE(out.socket_charged());
  EXPECT_EQ(out.held(), 4096u + 16 * 1024 + 1000);
  EXPECT_EQ(g.in_use(), out.held());
  // A buffer with answers waiting is not given back.
  out.give_back(g);
  EXPECT_EQ(out.pending(), 100u);
  out.sent(100);
  EXPECT_TRUE(out.queued()) << "the kernel still holds them";
  out.give_back_socket(g);
  EXPECT_FALSE(out.queued());
  EXPECT_EQ(out.held(), 4096u);
  // Released with answers and a charge: nothing stays.
  ASSERT_TRUE(out.reserve(g, asking, 10));
  out.buffer().append(10, 'b');
  ASSERT_TRUE(out.charge_blocked(g, asking, 0));
  out.give_back_all(g);
  EXPECT_EQ(out.held(), 0u);
  EXPECT_EQ(out.pending(), 0u);
  EXPECT_EQ(g.in_use(), 0u);
}

TEST(ConnectionOutput, WhatIsWrittenBeyondAnAnswerIsChargedUntilTheClientHasTakenIt) {
  MemoryGovernor g(ConnectionMemory{.blocked_socket = 16 * 1024});
  test_support::TestHolder asking;
  ConnectionOutput out;
  const auto write = [&](std::size_t n) {
    ASSERT_TRUE(out.reserve(g, asking, n));
    out.buffer().append(n, 'a');
    out.sent(n);
    ASSERT_TRUE(out.charge_written(g, asking));
  };
  write(2100);
  EXPECT_FALSE(out.socket_charged()) << "one answer on its way is the connection's own";
  write(2100);
  EXPECT_TRUE(out.written_charged());
  EXPECT_EQ(g.in_use(), out.held());
  EXPECT_EQ(out.held(), 4096u + 4200) << "the output buffer and what was written";
  for (int i = 0; i < 10; ++i) write(2100);
  EXPECT_EQ(out.held(), 4096u + 16 * 1024) << "no more than the socket's queues can hold";
  out.give_back_socket(g);
  EXPECT_FALSE(out.socket_charged());
  write(2100);
  EXPECT_FALSE(out.socket_charged()) << "counted again from the look";
  // Writes that then block: the whole queues, with the input the kernel may
  // hold, on top of what was charged for the writes.
  write(2100);
  ASSERT_TRUE(out.charge_blocked(g, asking, 1000));
  EXPECT_TRUE(out.blocked());
  EXPECT_FALSE(out.written_charged());
  EXPECT_EQ(out.held(), 4096u + 16 * 1024 + 1000);
  EXPECT_EQ(g.in_use(), out.held());
}

TEST(ConnectionOutput, NoRoomInTheBudgetIsSaid) {
  MemoryGovernor g(ConnectionMemory{.budget = 8 * 1024, .blocked_socket = 16 * 1024});
  test_support::TestHolder asking;
  ConnectionOutput out;
  ASSERT_TRUE(out.reserve(g, asking, 100));
  EXPECT_FALSE(out.reserve(g, asking, 10000)) << "a 16 KiB buffer does not fit";
  EXPECT_FALSE(out.charge_blocked(g, asking, 0));
  EXPECT_FALSE(out.socket_charged());
  EXPECT_EQ(g.in_use(), out.held());
}

}  // namespace
}  // namespace talomer::server
