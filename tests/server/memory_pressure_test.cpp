// When a worker gives memory back beyond what its budget asks: its share of
// the group's excess over the watch's mark, the rest after a round that did
// not bring the excess down, and the moment a load has passed.

#include "server/memory_pressure.hpp"

#include <gtest/gtest.h>

#include <string>

#include "server/memory_watch.hpp"
#include "support/fake_root.hpp"

namespace talomer::server {
namespace {

using test_support::FakeRoot;

class MemoryPressureTest : public FakeRoot {
 protected:
  // The group uses `bytes`; its limit is 1000, its mark 750.
  void uses(std::uint64_t bytes) { put("usage", std::to_string(bytes) + "\n"); }
  MemoryWatch watch() { return MemoryWatch(1000, {{root_ / "usage", {}}}); }
};

TEST_F(MemoryPressureTest, EachWorkerShedsItsShareAndRestsWhenThatDidNotHelp) {
  uses(100);
  const MemoryWatch w = watch();
  MemoryPressure p(&w, 2);
  EXPECT_EQ(p.share_to_shed(), 0u) << "below the mark";
  uses(850);
  EXPECT_EQ(p.share_to_shed(), 51u) << "half of 100 over the mark, and a byte";
  // It came down: the next round at once.
  uses(800);
  EXPECT_EQ(p.share_to_shed(), 26u);
  // It did not come down, or it grew (something else holds it): a rest.
  uses(820);
  for (std::uint32_t i = 0; i < MemoryPressure::kRestTicks; ++i) {
    EXPECT_EQ(p.share_to_shed(), 0u) << "tick " << i;
  }
  EXPECT_EQ(p.share_to_shed(), 36u) << "after the rest";
  // Under the mark the rest ends; over it again, shedding starts at once.
  uses(700);
  EXPECT_EQ(p.share_to_shed(), 0u);
  uses(900);
  EXPECT_EQ(p.share_to_shed(), 76u);
  // Unknown usage (a file that cannot be read) sheds nothing.
  put("usage", "garbled\n");
  EXPECT_EQ(p.share_to_shed(), 0u);
}

TEST_F(MemoryPressureTest, NothingWatchedShedsNothing) {
  MemoryPressure p(nullptr, 1);
  EXPECT_EQ(p.share_to_shed(), 0u);
}

TEST(MemoryPressure, ALoadHasPassedWhenHalfOfItsPeakAndAtLeast256KiBAreBack) {
  constexpr std::size_t kMiB = 1024 * 1024;
  MemoryPressure p(nullptr, 1);
  p.in_use(10 * kMiB);
  EXPECT_FALSE(p.load_passed(9 * kMiB)) << "a swing of steady traffic";
  EXPECT_FALSE(p.load_passed(5 * kMiB + 1));
  EXPECT_TRUE(p.load_passed(5 * kMiB));
  p.returned(5 * kMiB);
  // Draining on: given back again at half of the new peak.
  EXPECT_TRUE(p.load_passed(2 * kMiB));
  p.returned(2 * kMiB);
  // A small load never counts: less than 256 KiB given back.
  p.returned(0);
  p.in_use(200 * 1024);
  EXPECT_FALSE(p.load_passed(0));
}

}  // namespace
}  // namespace talomer::server
