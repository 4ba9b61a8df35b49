#pragma once
// The stop-signal listener: SIGINT, SIGTERM and SIGQUIT, once installed,
// lose their default effect for the rest of the process; each delivery wakes
// the controller, and the first one decides the kind of stop.

#include <csignal>

namespace talomer::server {

// One owner for the handlers: installed when it is made, muted when it goes,
// on every way out of the controller (a fatal stop included), so that no
// handler is left writing to a descriptor that has been closed.
class StopSignals {
 public:
  // Installs handlers for SIGINT, SIGTERM and SIGQUIT that record the first
  // signal and write to `wake_fd` (an eventfd). A signal whose handler
  // cannot be installed is silently not listened for.
  explicit StopSignals(int wake_fd) noexcept;
  // Later deliveries no longer wake anyone; they stay caught and do nothing.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first stop signal received since installation, or 0.
  int first() const noexcept;
};

}  // namespace talomer::server
