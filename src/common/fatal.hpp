#pragma once
// The fatal stop: the orderly end of the process after a failure that it
// cannot go on from.

#include <source_location>
#include <string_view>

namespace talomer {

// Thrown by fatal_stop() after the diagnostic is written. Main catches it
// (from a worker thread it reaches main through the server controller):
// unwinding releases what the main thread holds in reverse order of
// acquisition, then main returns kFatalExitStatus.
struct FatalStop {};

inline constexpr int kFatalExitStatus = 101;

// Where a fatal stop was called from: std::source_location where the
// library has it. Debian 12's clang 14 (which builds the fuzz targets) lacks
// the builtin behind libstdc++'s, so there the same three facts come from
// builtins that, as default arguments, name the caller's position.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.column_ = column;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

// Writes the diagnostic to standard error: an empty line; the thread's name
// with its OS thread id and `where`; the failure text; a hint on obtaining a
// stack trace.
void write_fatal_diagnostic(std::string_view failure_text,
                            SourceLocation where = SourceLocation::current()) noexcept;

// Writes the diagnostic, then throws FatalStop. On the main thread main
// catches it; on a worker thread the worker ends and the server controller
// throws it again on the main thread.
[[noreturn]] void fatal_stop(std::string_view failure_text,
                             SourceLocation where = SourceLocation::current());

// The lead-in of the failure text for a step that yields an error where
// success is required; followed by ": " and the error's text form.
inline constexpr std::string_view kRequiredSuccessLeadIn =
    "a step that must succeed returned an error";

}  // namespace talomer
