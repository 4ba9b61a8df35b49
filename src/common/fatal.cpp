/*
 * Reports a failure that the process cannot go on from, then unwinds by exception. The whole
 * diagnostic is put together in one string before it is written, with a shorter fallback if that
 * fails.
 */
#include "common/fatal.hpp"

#include <pthread.h>
#include <unistd.h>

#include <string>

#include "common/write_all.hpp"

namespace talomer {

void write_fatal_diagnostic(std::string_view failure_text, SourceLocation where) noexcept {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
  // The function is noexcept, so an allocation failure escaping from the string work would
  // terminate the process before anything was reported.
  try {
    std::string text;
    text.reserve(failure_text.size() + 256);
    text += "\nthread '";
    // A failed lookup and an empty name both leave a NUL in the first byte, so both print as
    // <unnamed>.
    text += name[0] != '\0' ? std::string_view(name) : std::string_view("<unnamed>");
    text += "' (";
    text += std::to_string(static_cast<long long>(::gettid()));
    text += ") stopped at ";
    text += where.file_name();
    text += ':';
    text += std::to_string(where.line());
    text += ':';
    text += std::to_string(where.column());
    text += ":\n";
    text += failure_text;
    text +=
        "\nnote: run the service under gdb (gdb -ex run --args talomer) to obtain a stack trace\n";
    // Nothing is left to report a failed write to.
    (void)write_all(STDERR_FILENO, text);
  } catch (...) {
    // Out of memory while building the text: still say what failed.
    (void)write_all(STDERR_FILENO, "\n");
    (void)write_all(STDERR_FILENO, failure_text);
    (void)write_all(STDERR_FILENO, "\n");
  }
}

void fatal_stop(std::string_view failure_text, SourceLocation where) {
  write_fatal_diagnostic(failure_text, where);
  throw FatalStop{};
}

}  // namespace talomer
