#pragma once
// The system-call allow-list under which the process serves. Once the vault
// is prepared and the listening socket bound, serving needs no file, no new
// process and no outgoing connection: a worker that a bug hands to an
// attacker must not get them either. Everything off the list ends the
// process at once, loudly (a fatal stop, status 101, one line on standard
// error naming the call), never silently.

#include "common/result.hpp"

namespace talomer::server {

// In order: sets no_new_privs, installs the SIGSYS handler that reports a
// refused call, and loads the allow-list (libseccomp). Threads started
// afterwards inherit it, and where the kernel's seccomp() call is reachable
// it is also synchronised onto every thread that exists already. Call once,
// when nothing but serving is left to do; it cannot be undone.
Status install_syscall_filter();

}  // namespace talomer::server
