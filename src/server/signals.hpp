#pragma once
// The stop-signal listener: SIGINT, SIGTERM and SIGQUIT, once installed,
// lose their default effect for the rest of the process; each delivery wakes
// the controller, and the first one decides the kind of stop.

#include <csignal>

namespace talomer::server {

// Installs handlers for SIGINT, SIGTERM and SIGQUIT that record the first
// signal and write to `wake_fd` (an eventfd). A signal whose handler cannot
// be installed is silently not listened for.
void install_stop_signals(int wake_fd) noexcept;

// The first stop signal received since installation, or 0.
int first_stop_signal() noexcept;

// Later deliveries no longer wake anyone; they stay caught and do nothing.
void mute_stop_signals() noexcept;

}  // namespace talomer::server
