// IMF-fixdate formatting and the worker's cached clock.

#include "http/date_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

namespace talomer::http {
namespace {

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

TEST(DateCache, TextIsTheCurrentUtcTime) {
  DateCache cache;
  // The second may turn between the cache's reading and ours.
  const std::time_t before = std::time(nullptr);
  cache.refresh();
  const std::time_t after = std::time(nullptr);
  const std::string text(cache.text());
  ASSERT_EQ(text.size(), kDateLength);
  EXPECT_TRUE(text == format(before) || text == format(after)) << text;
}

TEST(DateCache, RefreshMovesNowForward) {
  DateCache cache;
  const auto first = cache.now();
  EXPECT_LE(first, DateCache::Clock::now());
  // Without a refresh the cached instant stays put.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cache.now(), first);
  cache.refresh();
  EXPECT_GE(cache.now() - first, std::chrono::milliseconds(5));
  EXPECT_LE(cache.now(), DateCache::Clock::now());
}

}  // namespace
}  // namespace talomer::http
