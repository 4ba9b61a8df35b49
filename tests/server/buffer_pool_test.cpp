// The worker's buffers: what they charge to its memory budget, and that a
// large input buffer costs only the pages that are used.

#include "server/buffer_pool.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "http/parser.hpp"

namespace talomer::server {
namespace {

TEST(BufferPool, EveryBufferInUseOrSpareIsCharged) {
  BufferPool pool;
  InputBuffer in = pool.take_input(100);
  EXPECT_EQ(pool.budget().used(), in.capacity);
  std::string out;
  ASSERT_TRUE(pool.take_output(out));
  EXPECT_EQ(pool.budget().used(), in.capacity + out.capacity());
  ASSERT_TRUE(pool.grow_output(out, 40000));
  EXPECT_GE(out.capacity(), 40000u);
  EXPECT_EQ(pool.budget().used(), in.capacity + out.capacity());
  InputBuffer big = pool.take_input(http::kMaxHeadBytes);
  EXPECT_EQ(big.capacity, http::kMaxHeadBytes);

  // Spare buffers stay charged; buffers that are not kept are not.
  const std::size_t spare = in.capacity + out.capacity();
  pool.give_input(std::move(in));
  pool.give_output(std::move(out));
  pool.give_input(std::move(big));
  EXPECT_EQ(pool.budget().used(), spare);

  // One too large to keep is freed, not only uncharged.
  std::string huge;
  ASSERT_TRUE(pool.take_output(huge));
  ASSERT_TRUE(pool.grow_output(huge, 100000));
  pool.give_output(std::move(huge));
  EXPECT_LT(huge.capacity(), BufferPool::kOutputBufferSize);
  EXPECT_EQ(pool.budget().used(), pool.spare_bytes()) << "what is charged is what is kept";
}

TEST(BufferPool, SpareBuffersGoBeforeAChargeFails) {
  BufferPool pool(16 * 1024);
  std::vector<InputBuffer> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(pool.take_input(1));
  EXPECT_EQ(pool.budget().used(), 16u * 1024);
  EXPECT_FALSE(pool.take_input(1).data) << "nothing left";
  std::string out;
  EXPECT_FALSE(pool.take_output(out));
  EXPECT_FALSE(pool.charge(1));
  for (InputBuffer& b : taken) pool.give_input(std::move(b));
  // All four are spare now, and still charged: a charge frees what it needs.
  EXPECT_TRUE(pool.charge(8 * 1024));
  EXPECT_EQ(pool.budget().used(), 16u * 1024);
  InputBuffer grown = pool.take_input(8 * 1024);
  EXPECT_EQ(grown.capacity, 8u * 1024);
  EXPECT_EQ(pool.budget().used(), 16u * 1024);
  pool.give_input(std::move(grown));
  pool.uncharge(8 * 1024);
  EXPECT_EQ(pool.budget().used(), 0u);
}

TEST(BufferPool, LargeInputBufferTouchesNoPageUntilUsed) {
  // Served from fresh pages, as large blocks are; a zero-filled buffer
  // would have every one of them resident at once.
  (void)::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  BufferPool pool;
  InputBuffer b = pool.take_input(http::kMaxHeadBytes);
  const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = (std::uintptr_t(b.data.get()) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (std::uintptr_t(b.data.get()) + b.capacity) & ~(page - 1);
  ASSERT_GT(end, start);
  std::vector<unsigned char> resident((end - start) / page);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(start), end - start, resident.data()), 0);
  std::size_t touched = 0;
  for (unsigned char r : resident) touched += r & 1;
  EXPECT_LE(touched, 1u) << "of " << resident.size() << " pages";
  pool.give_input(std::move(b));
}

}  // namespace
}  // namespace talomer::server
