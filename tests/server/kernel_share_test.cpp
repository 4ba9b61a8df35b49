// What the kernel holds of a connection's answers, as the server counts and
// charges it: charged beyond a small share until a look finds the client has
// taken it, with no system call per answer.

#include "server/kernel_share.hpp"

#include <gtest/gtest.h>

#include "support/scripted_transport.hpp"
#include "support/test_holder.hpp"

namespace talomer::server {
namespace {

using test_support::ScriptedTransport;

TEST(KernelShare, FullQueuesAreChargedUntilTheClientHasTakenItsAnswers) {
  MemoryGovernor g(ConnectionMemory{.blocked_socket = 16 * 1024});
  test_support::TestHolder asking;
  ScriptedTransport io;
  KernelShare k;
  ASSERT_TRUE(k.charge_blocked(g, asking, 1000));
  ASSERT_TRUE(k.charge_blocked(g, asking, 5000)) << "charged once";
  EXPECT_TRUE(k.charged());
  EXPECT_EQ(k.held(), 16u * 1024 + 1000);
  EXPECT_EQ(g.in_use(), k.held());
  io.queued_by_kernel = 9000;
  EXPECT_TRUE(k.holds(io, g));
  EXPECT_EQ(k.held(), 16u * 1024 + 1000) << "full queues stay charged whole while they hold";
  io.queued_by_kernel = KernelShare::kSmall;
  EXPECT_FALSE(k.holds(io, g)) << "a small share is the connection's own";
  EXPECT_FALSE(k.charged());
  EXPECT_FALSE(k.may_hold());
  EXPECT_EQ(g.in_use(), 0u);
}

TEST(KernelShare, WhatIsWrittenBeyondAnAnswerIsChargedUntilALookFindsItTaken) {
  MemoryGovernor g(ConnectionMemory{.blocked_socket = 16 * 1024});
  test_support::TestHolder asking;
  ScriptedTransport io;
  KernelShare k;
  const auto write = [&](std::size_t n) {
    k.wrote(n);
    ASSERT_TRUE(k.charge_written(g, asking));
  };
  write(2100);
  EXPECT_FALSE(k.charged()) << "one answer on its way is the connection's own";
  EXPECT_FALSE(k.may_hold());
  EXPECT_FALSE(k.holds(io, g));
  EXPECT_EQ(io.looks, 0u) << "nothing to ask";
  write(2100);
  EXPECT_TRUE(k.may_hold());
  EXPECT_EQ(k.held(), 4200u);
  EXPECT_EQ(g.in_use(), k.held());
  for (int i = 0; i < 10; ++i) write(2100);
  EXPECT_EQ(k.held(), 16u * 1024) << "no more than the socket's queues can hold";

  // Looks before writing: at most one a tick.
  io.queued_by_kernel = 12000;
  k.look_if_due(io, g, 7);
  k.look_if_due(io, g, 7);
  EXPECT_EQ(io.looks, 1u);
  EXPECT_EQ(k.held(), 12000u) << "the charge shrinks to what the kernel still holds";
  // A look at a client taking its answers: what it took since the last one.
  io.queued_by_kernel = 9000;
  KernelShare::Look look = k.look(io, g);
  EXPECT_FALSE(look.drained);
  EXPECT_EQ(look.taken, 3000u);
  EXPECT_EQ(k.held(), 9000u);
  io.queued_by_kernel = 100;
  look = k.look(io, g);
  EXPECT_TRUE(look.drained);
  EXPECT_FALSE(k.charged());
  EXPECT_EQ(g.in_use(), 0u);
  write(2100);
  EXPECT_FALSE(k.charged()) << "counted again from the look";

  // Writes that then block: the whole queues, with the input the kernel may
  // hold, on top of what was charged for the writes.
  write(2100);
  ASSERT_TRUE(k.charge_blocked(g, asking, 1000));
  EXPECT_TRUE(k.blocked());
  EXPECT_EQ(k.held(), 16u * 1024 + 1000);
  k.look_if_due(io, g, 8);
  EXPECT_TRUE(k.charged()) << "full queues are not looked at before writing";
  k.give_back(g);
  EXPECT_EQ(g.in_use(), 0u);
}

TEST(KernelShare, NoRoomInTheBudgetIsSaid) {
  MemoryGovernor g(ConnectionMemory{.budget = 8 * 1024, .blocked_socket = 16 * 1024});
  test_support::TestHolder asking;
  KernelShare k;
  EXPECT_FALSE(k.charge_blocked(g, asking, 0));
  EXPECT_FALSE(k.charged());
  EXPECT_EQ(g.in_use(), 0u);
}

}  // namespace
}  // namespace talomer::server
