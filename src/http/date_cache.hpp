#pragma once
// The worker's clock: the current time as an IMF-fixdate text and the
// monotonic instant at which it was taken. Refreshed on the worker's
// 500 ms tick; every date field and every deadline of the worker uses it,
// so no request reads the clock.

#include <chrono>
#include <ctime>
#include <string_view>

namespace talomer::http {

inline constexpr std::size_t kDateLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// Formats a UTC time as IMF-fixdate into exactly kDateLength bytes.
void format_imf_fixdate(std::time_t t, char (&out)[kDateLength]) noexcept;

class DateCache {
 public:
  using Clock = std::chrono::steady_clock;

  DateCache() noexcept { refresh(); }
  void refresh() noexcept;

  std::string_view text() const noexcept { return {text_, kDateLength}; }
  Clock::time_point now() const noexcept { return now_; }

 private:
  char text_[kDateLength]{};
  Clock::time_point now_{};
};

}  // namespace talomer::http
