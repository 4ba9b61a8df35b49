#pragma once
// Byte classes of the HTTP/1.1 grammar, shared by the head parser and the
// chunked decoder. Internal to src/http.

#include <array>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talomer::http::grammar {

// tchar of RFC 9110: the bytes of a token (method, field name).
constexpr std::array<bool, 256> make_tchar_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
inline constexpr std::array<bool, 256> kTchar = make_tchar_table();

inline bool is_tchar(char c) noexcept {
  return kTchar[static_cast<unsigned char>(c)];
}
inline bool is_ws(char c) noexcept {
  return c == ' ' || c == '\t';
}
// The bytes that is_ws() accepts.
inline constexpr std::string_view kOptionalWhitespace = " \t";

// First byte in [p, end) below kBelow or equal to DEL, or end. Field values
// and targets are most of a head's bytes, so they are scanned 16 at a time.
template <unsigned char kBelow>
inline const char* find_stop(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(static_cast<char>(kBelow - 1));
  const __m128i del = _mm_set1_epi8(0x7f);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, below), x);  // unsigned x < kBelow
    const int mask = _mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(x, del)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < kBelow || b == 0x7f) return p;
  }
  return end;
}

}  // namespace talomer::http::grammar
