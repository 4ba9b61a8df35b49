// A connection's output on its own: it holds only what is still to send,
// and what it holds (its buffer, the charge for its socket's queues) is
// what the budget counts, until it is given back.

#include "server/connection_output.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talomer::server {
namespace {

TEST(ConnectionOutput, HoldsOnlyWhatIsStillToSend) {
  MemoryGovernor g;
  MemoryGovernor::Hook asking;
  ConnectionOutput out(g, asking);
  const std::string answer(3000, 'a');
  // A client that takes 2 KiB of every 3 KB answer: however many answers
  // go through, the buffer holds the unsent rest and the next answer.
  std::size_t written = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(out.reserve(answer.size()));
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
  EXPECT_EQ(g.held(), out.held());

  out.sent(out.pending());
  EXPECT_TRUE(out.buffer().empty()) << "everything sent empties the buffer";
  out.give_back();
  EXPECT_EQ(out.held(), 0u);
  EXPECT_EQ(g.held(), 0u);
}

TEST(ConnectionOutput, TheSocketChargeLastsUntilEverythingIsSent) {
  MemoryGovernor g(ConnectionMemory{.blocked_socket = 16 * 1024});
  MemoryGovernor::Hook asking;
  ConnectionOutput out(g, asking);
  ASSERT_TRUE(out.reserve(100));
  out.buffer().append(100, 'a');
  ASSERT_TRUE(out.charge_socket(1000));
  ASSERT_TRUE(out.charge_socket(5000)) << "charged once";
  EXPECT_TRUE(out.socket_charged());
  EXPECT_EQ(out.held(), 4096u + 16 * 1024 + 1000);
  EXPECT_EQ(g.held(), out.held());
  // A buffer with answers waiting is not given back.
  out.give_back();
  EXPECT_EQ(out.pending(), 100u);
  out.sent(100);
  EXPECT_TRUE(out.queued()) << "the kernel still holds them";
  out.all_sent();
  EXPECT_FALSE(out.queued());
  EXPECT_EQ(out.held(), 4096u);
  // Released with answers and a charge: nothing stays.
  ASSERT_TRUE(out.reserve(10));
  out.buffer().append(10, 'b');
  ASSERT_TRUE(out.charge_socket(0));
  out.release();
  EXPECT_EQ(out.held(), 0u);
  EXPECT_EQ(out.pending(), 0u);
  EXPECT_EQ(g.held(), 0u);
}

TEST(ConnectionOutput, NoRoomInTheBudgetIsSaid) {
  MemoryGovernor g(ConnectionMemory{.budget = 8 * 1024, .blocked_socket = 16 * 1024});
  MemoryGovernor::Hook asking;
  ConnectionOutput out(g, asking);
  ASSERT_TRUE(out.reserve(100));
  EXPECT_FALSE(out.reserve(10000)) << "a 16 KiB buffer does not fit";
  EXPECT_FALSE(out.charge_socket(0));
  EXPECT_FALSE(out.socket_charged());
  EXPECT_EQ(g.held(), out.held());
}

}  // namespace
}  // namespace talomer::server
