#include "common/text.hpp"

#include <cstddef>
#include <cstdint>

namespace talomer {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes of a valid sequence, or of the maximal invalid prefix
  bool valid;
};

// Decodes one sequence at the start of `bytes` (non-empty). On an invalid
// sequence, `length` is the maximal subpart: the lead byte plus every
// following byte that could still have continued a well-formed sequence.
Decoded decode_one(std::string_view bytes) noexcept {
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  char32_t cp;
  // Bounds of the second byte; later bytes are always 80..BF. The narrowed
  // ranges after E0, ED, F0 and F4 exclude overlongs, surrogates and code
  // points above U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};  // 80..C1, F5..FF never start a sequence
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= bytes.size()) return {0, i, false};
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < lo || b > hi) return {0, i, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, i, true};
}

// Characters that a debug form escapes as \u{hex}: the control characters
// (Cc), the format characters (Cf), the line and paragraph separators and the
// noncharacters U+FFFE and U+FFFF. Ranges are inclusive and sorted.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range kNonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool is_non_printable(char32_t cp) noexcept {
  for (const Range& r : kNonPrintable) {
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

void append_hex_escape(std::string& out, char32_t cp) {
  char buf[8];
  std::size_t n = 0;
  do {
    buf[n++] = "0123456789abcdef"[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode_one(bytes.substr(i));
    if (d.valid) {
      i += d.length;
      continue;
    }
    out.append(bytes.substr(run_start, i - run_start));
    out.append(kReplacement);
    i += d.length;
    run_start = i;
  }
  out.append(bytes.substr(run_start));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

void append_debug_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_one(text.substr(i));
    if (!d.valid) {
      // Outside the contract; the bytes pass through rather than being lost.
      out.append(text.substr(i, d.length));
      i += d.length;
      continue;
    }
    switch (d.code_point) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_non_printable(d.code_point)) {
          append_hex_escape(out, d.code_point);
        } else {
          out.append(text.substr(i, d.length));
        }
    }
    i += d.length;
  }
}

}  // namespace talomer
