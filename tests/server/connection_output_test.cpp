// A connection's output on its own: it holds only what is still to send,
// and what it holds is what the budget counts, until it is given back.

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

TEST(ConnectionOutput, NoRoomInTheBudgetIsSaid) {
  MemoryGovernor g(ConnectionMemory{.budget = 8 * 1024, .blocked_socket = 16 * 1024});
  test_support::TestHolder asking;
  ConnectionOutput out;
  ASSERT_TRUE(out.reserve(g, asking, 100));
  EXPECT_FALSE(out.reserve(g, asking, 10000)) << "a 16 KiB buffer does not fit";
  EXPECT_EQ(g.in_use(), out.held());
}

}  // namespace
}  // namespace talomer::server
