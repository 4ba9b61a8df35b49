/*
 * Keeps one reading of the time, with the wall time already written out as an HTTP date. Every
 * change goes through set(), so both times and the text move together and stay fixed until the
 * next refresh() or advance().
 */
#include "server/worker_clock.hpp"

namespace talomer::server {

namespace {
constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// `v` must be within 0..99: 7 gives "07", while 100 would give a character past '9'.
void two_digits(char* p, int v) noexcept {
  p[0] = char('0' + v / 10);
  p[1] = char('0' + v % 10);
}
}  // namespace

// Writes exactly 29 characters in UTC and no terminating null. Names come from the tables above,
// so the locale has no say.
void format_imf_fixdate(std::time_t t, char (&out)[kDateLength]) noexcept {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char* p = out;
  for (int i = 0; i < 3; ++i) *p++ = kDays[tm.tm_wday][i];
  *p++ = ',';
  *p++ = ' ';
  two_digits(p, tm.tm_mday);
  p += 2;
  *p++ = ' ';
  for (int i = 0; i < 3; ++i) *p++ = kMonths[tm.tm_mon][i];
  *p++ = ' ';
  int year = tm.tm_year + 1900;
  // Years outside 0..9999 cannot be written in four digits; the wall clock
  // of a running server is never there.
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;
  // For 2024 the divisions give 2, 0, 2 and 4.
  p[0] = char('0' + year / 1000);
  p[1] = char('0' + year / 100 % 10);
  p[2] = char('0' + year / 10 % 10);
  p[3] = char('0' + year % 10);
  p += 4;
  *p++ = ' ';
  two_digits(p, tm.tm_hour);
  p += 2;
  *p++ = ':';
  two_digits(p, tm.tm_min);
  p += 2;
  *p++ = ':';
  two_digits(p, tm.tm_sec);
  p += 2;
  *p++ = ' ';
  *p++ = 'G';
  *p++ = 'M';
  *p++ = 'T';
}

WorkerClock::WorkerClock() noexcept : by_hand_(false) {
  refresh();
}

WorkerClock::WorkerClock(TimePoint now, std::chrono::system_clock::time_point wall) noexcept
    : by_hand_(true) {
  set(now, wall);
}

void WorkerClock::refresh() noexcept {
  if (!by_hand_) set(Clock::now(), std::chrono::system_clock::now());
}

// Does nothing on a clock that follows the system, as refresh() does nothing on one set by hand.
void WorkerClock::advance(std::chrono::nanoseconds by) noexcept {
  if (by_hand_) set(now_ + by, wall_ + by);
}

void WorkerClock::set(TimePoint now, std::chrono::system_clock::time_point wall) noexcept {
  now_ = now;
  wall_ = wall;
  format_imf_fixdate(std::chrono::system_clock::to_time_t(wall), text_);
}

}  // namespace talomer::server
