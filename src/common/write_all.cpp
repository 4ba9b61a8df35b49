#include "common/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace talomer {

bool write_all(int fd, std::string_view text) noexcept {
  // One write carries the whole text in practice; the loop only covers a
  // signal or a pipe that takes it in parts.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace talomer
