#pragma once
// Text helpers shared by the vault's error texts, the I/O error forms and the
// router's match path.

#include <string>
#include <string_view>

namespace talomer {

// Reads bytes as UTF-8, replacing every invalid sequence with U+FFFD
// (EF BF BD), the maximal-subpart way: each maximal prefix of a valid
// sequence that cannot be completed becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Appends `text` as it appears between the double quotes of a debug form:
// a backslash before each double quote and backslash; \t \r \n \0 for tab,
// carriage return, line feed and NUL; \u{hex} (lower-case, no leading
// zeros) for any other non-printable character; everything else unchanged.
// `text` must be valid UTF-8.
void append_debug_escaped(std::string& out, std::string_view text);

}  // namespace talomer
