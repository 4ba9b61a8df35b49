#pragma once
// A worker clock held by the test: it stands still until the test advances
// it, so deadlines run out exactly when the test says and never behind its
// back.

#include <chrono>
#include <string>
#include <string_view>

#include "server/worker_clock.hpp"

namespace talomer::test_support {

inline server::WorkerClock hand_clock() {
  using namespace std::chrono_literals;
  return server::WorkerClock(server::WorkerClock::TimePoint{} + 1000h,
                             std::chrono::system_clock::from_time_t(784111777));
}

// The text with every date field that carries the clock's current date
// replaced by "<date>", as mask_dates() does for the system's clock; any
// other date stays, so that comparing with an expected text shows it.
inline std::string mask_clock_dates(std::string_view text, const server::WorkerClock& clock) {
  const std::string field = "\r\ndate: " + std::string(clock.text()) + "\r\n";
  constexpr std::size_t kValueAt = 8;  // past "\r\ndate: "
  std::string out(text);
  for (std::size_t at = out.find(field); at != std::string::npos; at = out.find(field, at + 1)) {
    out.replace(at + kValueAt, clock.text().size(), "<date>");
  }
  return out;
}

}  // namespace talomer::test_support
