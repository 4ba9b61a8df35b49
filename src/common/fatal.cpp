#include "common/fatal.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace talomer {
namespace {

void write_all(int fd, std::string_view text) noexcept {
  // One write carries the whole text in practice; the loop only covers a
  // signal or a pipe that takes it in parts.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_fatal_diagnostic(std::string_view failure_text, std::source_location where) noexcept {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
  try {
    std::string text;
    text.reserve(failure_text.size() + 256);
    text += "\nthread '";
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
    write_all(STDERR_FILENO, text);
  } catch (...) {
    // Out of memory while building the text: still say what failed.
    write_all(STDERR_FILENO, "\n");
    write_all(STDERR_FILENO, failure_text);
    write_all(STDERR_FILENO, "\n");
  }
}

void fatal_stop(std::string_view failure_text, std::source_location where) {
  write_fatal_diagnostic(failure_text, where);
  throw FatalStop{};
}

}  // namespace talomer
