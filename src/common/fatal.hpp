#pragma once
// The fatal stop: the orderly end of the process after a failure that it
// cannot go on from.

#include <source_location>
#include <string_view>

namespace talomer {

// Thrown by fatal_stop() after the diagnostic is written. Only main catches
// it: unwinding releases what the main thread holds in reverse order of
// acquisition, then main returns kFatalExitStatus.
struct FatalStop {};

inline constexpr int kFatalExitStatus = 101;

// Writes the diagnostic to standard error: an empty line; the thread's name
// with its OS thread id and `where`; the failure text; a hint on obtaining a
// stack trace.
void write_fatal_diagnostic(std::string_view failure_text,
                            std::source_location where = std::source_location::current()) noexcept;

// Writes the diagnostic, then throws FatalStop. Main-thread code only.
[[noreturn]] void fatal_stop(std::string_view failure_text,
                             std::source_location where = std::source_location::current());

// The lead-in of the failure text for a step that yields an error where
// success is required; followed by ": " and the error's text form.
inline constexpr std::string_view kRequiredSuccessLeadIn =
    "a step that must succeed returned an error";

}  // namespace talomer
