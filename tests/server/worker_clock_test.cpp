// IMF-fixdate formatting and the worker's cached clock.

#include "server/worker_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

namespace talomer::server {
namespace {

using namespace std::chrono_literals;

std::string format(std::time_t t) {
  char out[kDateLength];
  format_imf_fixdate(t, out);
  return std::string(out, kDateLength);
}

TEST(FormatImfFixdate, KnownInstants) {
  struct Case {
    std::time_t t;
    const char* text;
  } const cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},           // the epoch
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},   // the example of RFC 9110
      {951827696, "Tue, 29 Feb 2000 12:34:56 GMT"},   // leap day of a century leap year
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},  // last second of a leap day
      {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},   // last second of a year
      {946684800, "Sat, 01 Jan 2000 00:00:00 GMT"},   // and the next
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},  // past 32-bit time_t
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 is no leap year
  };
  static_assert(kDateLength == 29);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(format(c.t), c.text);
  }
}

TEST(WorkerClock, FollowingTheSystemItsTextIsTheCurrentUtcTime) {
  WorkerClock clock;
  // The second may turn between the clock's reading and ours.
  using std::chrono::system_clock;
  const std::time_t before = system_clock::to_time_t(system_clock::now());
  const auto steady_before = WorkerClock::Clock::now();
  clock.refresh();
  const auto steady_after = WorkerClock::Clock::now();
  const std::time_t after = system_clock::to_time_t(system_clock::now());
  const std::string text(clock.text());
  ASSERT_EQ(text.size(), kDateLength);
  EXPECT_TRUE(text == format(before) || text == format(after)) << text;
  EXPECT_GE(clock.now(), steady_before);
  EXPECT_LE(clock.now(), steady_after);
  // Advancing is for a clock held by hand; the system's clock is not moved.
  const auto now = clock.now();
  clock.advance(1h);
  EXPECT_EQ(clock.now(), now);
}

TEST(WorkerClock, HeldByHandMovesOnlyWhenAdvanced) {
  const auto start = WorkerClock::TimePoint{} + 1000h;
  WorkerClock clock(start, std::chrono::system_clock::from_time_t(784111777));
  EXPECT_EQ(clock.now(), start);
  EXPECT_EQ(clock.text(), "Sun, 06 Nov 1994 08:49:37 GMT");
  clock.refresh();  // the worker's tick: no reading of the system's clocks
  EXPECT_EQ(clock.now(), start);
  EXPECT_EQ(clock.text(), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Both readings move together; the text turns with the whole second.
  clock.advance(999ms);
  EXPECT_EQ(clock.now(), start + 999ms);
  EXPECT_EQ(clock.text(), "Sun, 06 Nov 1994 08:49:37 GMT");
  clock.advance(1ms);
  EXPECT_EQ(clock.text(), "Sun, 06 Nov 1994 08:49:38 GMT");
  clock.advance(24h);
  EXPECT_EQ(clock.now(), start + 24h + 1s);
  EXPECT_EQ(clock.text(), "Mon, 07 Nov 1994 08:49:38 GMT");
}

}  // namespace
}  // namespace talomer::server
