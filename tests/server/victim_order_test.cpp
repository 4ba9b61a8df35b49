// Whom a worker makes give memory back: the claim of each connection (what
// it holds beyond what it moved lately), the order of the claims, and the
// one asking, over stand-in holders.

#include "server/victim_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "server/memory_budget.hpp"
#include "support/test_holder.hpp"

namespace talomer::server {
namespace {

using test_support::TestHolder;

TEST(VictimOrder, AClaimIsWhatIsHeldBeyondWhatWasMovedLately) {
  const struct {
    const char* what;
    std::size_t held;
    std::size_t moved;  // in this tick
    std::size_t claim;
  } cases[] = {
      {"silent: its own cost", 0, 0, kConnectionCost},
      {"a stalled head: its buffer and its cost", 4096, 0, 4096 + kConnectionCost},
      {"answers not taken", 200000, 0, 200000 + kConnectionCost},
      {"a slow reader: what it has not taken", 200000, 150000, 50000},
      {"an upload at the line rate", 131072, 5000000, 0},
      {"a browser between requests", 0, 2000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VictimOrder order;
    TestHolder h;
    h.bytes = c.held;
    order.enlist(h);
    if (c.moved > 0) order.progressed(h, c.moved);
    EXPECT_EQ(order.claim(h), c.claim);
    order.delist(h);
  }
}

TEST(VictimOrder, WhatWasMovedCountsForTheTickAndTheOneAfter) {
  VictimOrder order;
  TestHolder h;
  h.bytes = 100000;
  order.enlist(h);
  order.progressed(h, 60000);
  EXPECT_EQ(order.claim(h), 40000u);
  order.tick();
  order.progressed(h, 30000);
  EXPECT_EQ(order.claim(h), 10000u) << "this tick's and the last one's";
  order.tick();
  EXPECT_EQ(order.claim(h), 70000u) << "the last tick's only";
  order.tick();
  EXPECT_EQ(order.claim(h), 100000u + kConnectionCost) << "nothing moved lately";
  order.delist(h);
}

TEST(VictimOrder, TheLargestClaimGoesFirstThenTheOneThatCameFirst) {
  VictimOrder order;
  std::array<TestHolder, 6> h;
  // 0: silent; 1: silent; 2: answers not taken; 3: an upload at speed;
  // 4: a slow reader; 5: a stalled head.
  h[2].bytes = 150000;
  h[3].bytes = 131072;
  h[4].bytes = 150000;
  h[5].bytes = 4096;
  for (auto& x : h) order.enlist(x);
  order.progressed(h[3], 4000000);
  order.progressed(h[4], 100000);
  std::vector<int> shed;
  for (int round = 0; round < 6; ++round) {
    const auto before = [&] {
      int n = 0;
      for (auto& x : h) n += x.was_shed;
      return n;
    }();
    const auto r = order.shed_until(
        [&] {
          int n = 0;
          for (auto& x : h) n += x.was_shed;
          return n > before;
        },
        nullptr, false);
    ASSERT_EQ(r, VictimOrder::Shed::Done);
    for (int i = 0; i < 6; ++i) {
      if (h[i].was_shed && std::find(shed.begin(), shed.end(), i) == shed.end()) shed.push_back(i);
    }
  }
  EXPECT_EQ(shed, (std::vector<int>{2, 4, 5, 0, 1, 3}));
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(order.shed_until([] { return false; }, nullptr, false), VictimOrder::Shed::NoneLeft);
}

TEST(VictimOrder, HoldersOnlyLeavesThoseThatHoldOnlyTheirCostOrMoveWhatTheyHold) {
  VictimOrder order;
  std::array<TestHolder, 4> h;
  h[1].bytes = 4096;
  // A keep-alive client charged for its last answers, which it reads as
  // they come: shedding it gives back nothing that is really held.
  h[3].bytes = 6000;
  for (auto& x : h) order.enlist(x);
  order.progressed(h[3], 8000);
  const auto r = order.shed_until([] { return false; }, nullptr, true);
  EXPECT_EQ(r, VictimOrder::Shed::NoneLeft);
  EXPECT_FALSE(h[0].was_shed);
  EXPECT_TRUE(h[1].was_shed);
  EXPECT_FALSE(h[2].was_shed);
  EXPECT_FALSE(h[3].was_shed);
  EXPECT_TRUE(h[0].listed() && h[2].listed() && h[3].listed());
  EXPECT_FALSE(h[1].listed());
}

TEST(VictimOrder, TheOneAskingGivesWayOnlyWhenItClaimsTheMost) {
  VictimOrder order;
  std::array<TestHolder, 3> h;
  h[0].bytes = 8192;   // a stalled head
  h[1].bytes = 65536;  // asking: answers not taken
  h[2].bytes = 4096;
  for (auto& x : h) order.enlist(x);
  EXPECT_EQ(order.shed_until([] { return false; }, &h[1], false), VictimOrder::Shed::Asking);
  EXPECT_FALSE(h[0].was_shed || h[1].was_shed || h[2].was_shed);
  // Once it moves what it holds, the others go first, and it never does.
  order.progressed(h[1], 65536);
  EXPECT_EQ(order.shed_until([] { return false; }, &h[1], false), VictimOrder::Shed::NoneLeft);
  EXPECT_TRUE(h[0].was_shed && h[2].was_shed);
  EXPECT_FALSE(h[1].was_shed);
  EXPECT_TRUE(h[1].listed());
}

TEST(VictimOrder, AConnectionThatEndsAfterASearchIsNotShedBehindIt) {
  // More holders than one search keeps, each gone before its turn comes.
  VictimOrder order;
  std::vector<TestHolder> h(200);
  for (std::size_t i = 0; i < h.size(); ++i) {
    h[i].bytes = 1000 + i;
    order.enlist(h[i]);
  }
  bool once = false;
  ASSERT_EQ(order.shed_until([&] { return std::exchange(once, true); }, nullptr, false),
            VictimOrder::Shed::Done);
  EXPECT_TRUE(h[199].was_shed) << "the largest first";
  for (std::size_t i = 100; i < 199; ++i) order.delist(h[i]);
  once = false;
  ASSERT_EQ(order.shed_until([&] { return std::exchange(once, true); }, nullptr, false),
            VictimOrder::Shed::Done);
  EXPECT_TRUE(h[99].was_shed) << "the largest still listed";
  for (std::size_t i = 100; i < 199; ++i) EXPECT_FALSE(h[i].was_shed) << i;
}

}  // namespace
}  // namespace talomer::server
