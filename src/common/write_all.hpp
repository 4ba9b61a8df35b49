#pragma once
// Writing a whole text to a descriptor, for the process's own lines (the
// banner, the start-up error, fatal diagnostics).

#include <string_view>

namespace talomer {

// Writes all of `text`, continuing after a signal or a partial write.
// False when a write fails (errno tells why) or writes nothing.
[[nodiscard]] bool write_all(int fd, std::string_view text) noexcept;

}  // namespace talomer
