/*
 * Tests the ASCII helpers: the two that take a single byte over all 256 byte values, trim() over a
 * table of texts.
 */
#include "common/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace talomer {
namespace {

TEST(AsciiLower, OnlyCapitalLettersChange) {
  // The counter is an int because an 8-bit char could never reach 256 and end the loop.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char expected = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(ascii_lower(c), expected) << "byte " << b;
  }
}

TEST(HexDigitValue, DigitsOfEitherCaseAndNothingElse) {
  const std::string_view digits = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // The position in digits is the digit's value: 'C' is lowered to 'c' and found at 12.
    const std::size_t at = digits.find(ascii_lower(c));
    const int expected = at == std::string_view::npos ? -1 : static_cast<int>(at);
    EXPECT_EQ(hex_digit_value(c), expected) << "byte " << b;
  }
}

TEST(Trim, RemovesOnlyTheGivenBytesAtBothEnds) {
  struct Case {
    std::string_view text, whitespace, expected;
  };
  // Inner whitespace survives, bytes outside the given set stop the trimming, and an empty set
  // removes nothing.
  const Case cases[] = {
      {"", " \t", ""},
      {" \t ", " \t", ""},
      {"close", " \t", "close"},
      {"\t keep-alive \t", " \t", "keep-alive"},
      {" a \t b ", " \t", "a \t b"},
      {"\r\n5\r\n", " \t", "\r\n5\r\n"},
      {"200000 100000\n", " \n\t\r", "200000 100000"},
      {"x", "", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.text, c.whitespace), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace talomer
