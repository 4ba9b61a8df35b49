#pragma once
// Byte-level ASCII helpers for protocol text, independent of the locale:
// header names and tokens, hexadecimal digits, whitespace around values.

#include <string_view>

namespace talomer {

// `c` in lower case if it is an ASCII capital letter; any other byte unchanged.
constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` without the leading and trailing bytes that occur in `whitespace`.
constexpr std::string_view trim(std::string_view text, std::string_view whitespace) noexcept {
  const std::size_t first = text.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(whitespace) - first + 1);
}

}  // namespace talomer
