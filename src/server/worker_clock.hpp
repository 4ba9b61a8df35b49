#pragma once
// The worker's clock: the current time as an IMF-fixdate text and the
// monotonic instant at which it was taken. Refreshed on the worker's
// 500 ms tick; every date field and every deadline of the worker uses it,
// so no request reads the clock. Tests and the fuzzer hold one by hand and
// move it themselves, so that deadlines run out without waiting.

#include <chrono>
#include <ctime>
#include <string_view>

namespace talomer::server {

inline constexpr std::size_t kDateLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// Formats a UTC time as IMF-fixdate into exactly kDateLength bytes.
void format_imf_fixdate(std::time_t t, char (&out)[kDateLength]) noexcept;

class WorkerClock {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // Follows the system's clocks: every refresh reads them.
  WorkerClock() noexcept;
  // Held by hand: starts at these readings, and only advance() moves it.
  WorkerClock(TimePoint now, std::chrono::system_clock::time_point wall) noexcept;

  // Takes a new reading of the system's clocks; a clock held by hand stays.
  void refresh() noexcept;
  // Moves a clock held by hand forward, both readings alike.
  void advance(std::chrono::nanoseconds by) noexcept;

  std::string_view text() const noexcept { return {text_, kDateLength}; }
  TimePoint now() const noexcept { return now_; }

 private:
  void set(TimePoint now, std::chrono::system_clock::time_point wall) noexcept;

  const bool by_hand_;
  char text_[kDateLength]{};
  TimePoint now_{};
  std::chrono::system_clock::time_point wall_{};
};

}  // namespace talomer::server
