// The worker's memory governor over its buffers: every buffer in use or
// kept spare is charged, spare buffers go before a charge fails, and a
// large input buffer costs only the pages that are used. Which connections
// give memory back is shown over real connections (connection_test.cpp).

#include "server/memory_governor.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <vector>

#include "http/parser.hpp"

#include "support/test_holder.hpp"

namespace talomer::server {
namespace {

TEST(MemoryGovernor, EveryBufferInUseOrSpareIsCharged) {
  MemoryGovernor g;
  test_support::TestHolder asking;
  InputBlock in;
  ASSERT_TRUE(g.take_input(in, 100, asking));
  EXPECT_EQ(g.budget().used(), in.capacity);
  std::string out;
  ASSERT_TRUE(g.reserve_output(out, 1, asking));
  EXPECT_EQ(out.capacity(), BufferPool::kOutputBufferSize);
  EXPECT_EQ(g.budget().used(), in.capacity + out.capacity());
  ASSERT_TRUE(g.reserve_output(out, 40000, asking));
  EXPECT_GE(out.capacity(), 40000u);
  EXPECT_EQ(g.budget().used(), in.capacity + out.capacity());
  InputBlock big;
  ASSERT_TRUE(g.take_input(big, http::kMaxHeadBytes, asking));
  EXPECT_EQ(big.capacity, http::kMaxHeadBytes);

  // Spare buffers stay charged; buffers that are not kept are not.
  const std::size_t spare = in.capacity + out.capacity();
  g.give_input(in);
  g.give_output(out);
  g.give_input(big);
  EXPECT_EQ(g.budget().used(), spare);
  EXPECT_EQ(g.spare_bytes(), spare);
  EXPECT_EQ(g.in_use(), 0u);

  // One too large to keep is freed, not only given back to the budget.
  std::string huge;
  ASSERT_TRUE(g.reserve_output(huge, 100000, asking));
  g.give_output(huge);
  EXPECT_LT(huge.capacity(), BufferPool::kOutputBufferSize);
  EXPECT_EQ(g.budget().used(), g.spare_bytes()) << "what is charged is what is kept";
}

TEST(MemoryGovernor, SpareBuffersGoBeforeAChargeFails) {
  MemoryGovernor g(ConnectionMemory{.budget = 16 * 1024});
  test_support::TestHolder asking;
  std::vector<InputBlock> taken(4);
  for (InputBlock& b : taken) ASSERT_TRUE(g.take_input(b, 1, asking));
  EXPECT_EQ(g.budget().used(), 16u * 1024);
  InputBlock none;
  EXPECT_FALSE(g.take_input(none, 1, asking)) << "nothing left";
  EXPECT_FALSE(none.data);
  std::string out;
  EXPECT_FALSE(g.reserve_output(out, 1, asking));
  EXPECT_FALSE(g.charge(1, &asking));
  for (InputBlock& b : taken) g.give_input(b);
  // All four are spare now, and still charged: a charge frees what it needs.
  EXPECT_TRUE(g.charge(8 * 1024, &asking));
  EXPECT_EQ(g.budget().used(), 16u * 1024);
  InputBlock grown;
  ASSERT_TRUE(g.take_input(grown, 8 * 1024, asking));
  EXPECT_EQ(grown.capacity, 8u * 1024);
  EXPECT_EQ(g.budget().used(), 16u * 1024);
  g.give_input(grown);
  g.give_back(8 * 1024);
  EXPECT_EQ(g.budget().used(), 0u);
}

// A client that was sent a lot and stopped taking its answers asks for
// room for them in the kernel: what it wrote does not offset what it would
// hold, so it gives way rather than shed clients that hold only their cost.
// Holds only its own cost, which it gives back when shed, as an idle
// connection does.
struct IdleHolder final : MemoryHolder {
  MemoryGovernor* governor = nullptr;
  bool was_shed = false;
  std::size_t held() const noexcept override { return 0; }
  void shed() noexcept override {
    was_shed = true;
    governor->give_back(kConnectionCost);
  }
};

TEST(MemoryGovernor, RoomForUntakenAnswersIsJudgedByWhatItWouldHold) {
  MemoryGovernor g(ConnectionMemory{.budget = 6 * kConnectionCost});
  std::array<IdleHolder, 4> idle;
  for (auto& h : idle) {
    h.governor = &g;
    g.enlist(h);
    ASSERT_TRUE(g.charge(kConnectionCost, nullptr));
  }
  test_support::TestHolder sender;
  g.enlist(sender);
  ASSERT_TRUE(g.charge(kConnectionCost, nullptr));
  g.progressed(sender, 100000);  // sent it 100 KB just now
  EXPECT_FALSE(g.charge_untaken(4 * kConnectionCost, sender)) << "it gives way";
  for (const auto& h : idle) EXPECT_FALSE(h.was_shed);
  // Room for its reading, though, is made by shedding: the bytes it moved
  // are what it would hold.
  EXPECT_TRUE(g.charge(4 * kConnectionCost, &sender));
  std::size_t shed = 0;
  for (const auto& h : idle) shed += h.was_shed;
  EXPECT_EQ(shed, 3u);
}

TEST(BufferPool, LargeInputBufferTouchesNoPageUntilUsed) {
  // Served from fresh pages, as large blocks are; a zero-filled buffer
  // would have every one of them resident at once.
  // (Earlier tests' freed blocks are given back first: one reused with its
  // pages still resident would say nothing about this one.)
  (void)::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  ::malloc_trim(0);
  InputBlock b = BufferPool::allocate_input(http::kMaxHeadBytes);
  const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = (std::uintptr_t(b.data.get()) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (std::uintptr_t(b.data.get()) + b.capacity) & ~(page - 1);
  ASSERT_GT(end, start);
  std::vector<unsigned char> resident((end - start) / page);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(start), end - start, resident.data()), 0);
  std::size_t touched = 0;
  for (unsigned char r : resident) touched += r & 1;
  EXPECT_LE(touched, 1u) << "of " << resident.size() << " pages";
}

}  // namespace
}  // namespace talomer::server
