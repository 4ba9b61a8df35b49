// Fixed-length timer lists: FIFO expiry, O(1) disarm anywhere, re-arming.

#include "server/timer_list.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

namespace talomer::server {
namespace {

using std::chrono::milliseconds;
// Hooks name themselves as owners, so a popped hook shows its owner's type
// came through.
struct Owned;
using List = TimerList<Owned>;
using Hook = List::Hook;
struct Owned : Hook {};
using TimePoint = List::TimePoint;

class TimerListTest : public testing::Test {
 protected:
  static constexpr milliseconds kDuration{100};

  TimerListTest() {
    for (std::size_t i = 0; i < hooks_.size(); ++i) hooks_[i].owner = &hooks_[i];
  }

  // Arms hook i at t0 + offset.
  void arm(std::size_t i, milliseconds offset) { list_.arm(hooks_[i], t0_ + offset); }

  // Pops everything expired at t0 + offset and returns the hook indexes.
  std::vector<std::size_t> expire(milliseconds offset) {
    std::vector<std::size_t> out;
    while (Hook* h = list_.pop_expired(t0_ + offset)) {
      EXPECT_FALSE(h->armed());
      EXPECT_EQ(h->owner, h);
      out.push_back(std::size_t(h->owner - hooks_.data()));
    }
    return out;
  }

  using Order = std::vector<std::size_t>;

  List list_{kDuration};
  std::array<Owned, 5> hooks_{};
  const TimePoint t0_ = std::chrono::steady_clock::now();
};

TEST_F(TimerListTest, ExpiresInArmingOrderAtDeadlines) {
  EXPECT_TRUE(list_.empty());
  EXPECT_EQ(list_.pop_expired(t0_ + milliseconds(10'000)), nullptr);
  for (std::size_t i = 0; i < 4; ++i) arm(i, milliseconds(10 * i));
  EXPECT_TRUE(hooks_[0].armed());
  EXPECT_EQ(hooks_[2].deadline, t0_ + milliseconds(120));

  EXPECT_EQ(expire(milliseconds(99)), Order{});         // one before the first deadline
  EXPECT_EQ(expire(milliseconds(100)), Order{0});       // a deadline is reached at equality
  EXPECT_EQ(expire(milliseconds(125)), (Order{1, 2}));  // stops at the first later deadline
  EXPECT_FALSE(list_.empty());
  EXPECT_TRUE(hooks_[3].armed());
  EXPECT_EQ(expire(milliseconds(500)), Order{3});
  EXPECT_TRUE(list_.empty());
}

TEST_F(TimerListTest, DisarmAnywhereKeepsTheRest) {
  struct Case {
    const char* why;
    Order disarmed;
    Order left;
  } const cases[] = {
      {"head", {0}, {1, 2, 3, 4}},
      {"middle", {2}, {0, 1, 3, 4}},
      {"tail", {4}, {0, 1, 2, 3}},
      {"head then new head", {0, 1}, {2, 3, 4}},
      {"tail then new tail, then the head", {4, 3, 0}, {1, 2}},
      {"all but one", {0, 1, 3, 4}, {2}},
      {"all", {2, 0, 4, 1, 3}, {}},
      {"twice: the second is a no-op", {1, 1}, {0, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (std::size_t i = 0; i < hooks_.size(); ++i) arm(i, milliseconds(i));
    for (std::size_t i : c.disarmed) {
      List::disarm(hooks_[i]);
      EXPECT_FALSE(hooks_[i].armed());
    }
    EXPECT_EQ(list_.empty(), c.left.empty());
    EXPECT_EQ(expire(milliseconds(1000)), c.left);
    EXPECT_TRUE(list_.empty());
    // The list is reusable after being emptied either way.
    arm(0, milliseconds(0));
    EXPECT_EQ(expire(milliseconds(1000)), Order{0});
  }
}

TEST_F(TimerListTest, RearmMovesToTailWithNewDeadline) {
  arm(0, milliseconds(0));
  arm(1, milliseconds(10));
  arm(2, milliseconds(20));
  arm(0, milliseconds(30));  // the head goes to the tail
  arm(2, milliseconds(40));  // the middle one too, behind it
  EXPECT_EQ(hooks_[0].deadline, t0_ + milliseconds(130));
  EXPECT_EQ(expire(milliseconds(100)), Order{});  // 0's old deadline no longer counts
  EXPECT_EQ(expire(milliseconds(135)), (Order{1, 0}));
  EXPECT_EQ(expire(milliseconds(140)), Order{2});
  EXPECT_TRUE(list_.empty());
}

TEST_F(TimerListTest, MovingBetweenListsUnlinksFromTheFirst) {
  List longer{milliseconds(1000)};
  arm(0, milliseconds(0));
  arm(1, milliseconds(0));
  longer.arm(hooks_[0], t0_);
  EXPECT_EQ(hooks_[0].list, &longer);
  EXPECT_EQ(expire(milliseconds(5000)), Order{1});
  EXPECT_EQ(longer.pop_expired(t0_ + milliseconds(999)), nullptr);
  EXPECT_EQ(longer.pop_expired(t0_ + milliseconds(1000)), &hooks_[0]);
  EXPECT_TRUE(longer.empty());
}

}  // namespace
}  // namespace talomer::server
