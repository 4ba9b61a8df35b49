/*
 * Table-driven checks of two text helpers: one replaces malformed UTF-8 with U+FFFD, the other
 * escapes text for a debug form. Each table row becomes one GoogleTest case, named by the row's
 * first field, and its body compares the helper's output with the expected bytes. Both append
 * functions start from a non-empty string, so a helper that overwrote its target would fail. The
 * tables spell bytes as hex escapes, and both row types share one printer that keeps raw bytes out
 * of the test output.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace talomer {
namespace {

using namespace std::string_view_literals;

// U+FFFD, the replacement character, in its three UTF-8 bytes.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Expected output for n replacements in a row: r(2) is six bytes, EF BF BD twice.
std::string r(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

// The expected text owns its bytes because many rows build it at run time from r(n); the input can
// be a view because it refers to a literal.
struct LossyCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only ASCII
  // letters, digits and underscores.
  const char* name;
  std::string_view input;
  std::string expected;
};

// Test lists and failure messages show the input on one line, quoted, with every byte
// outside printable ASCII as \xNN (quote and backslash escaped), instead of the case's raw bytes.
void print_input(std::string_view input, std::ostream* os) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *os << '"';
  for (const char ch : input) {
    // Where char is signed, a byte such as 0xC3 is negative and would index before kHex; as
    // unsigned it gives 'C' (12) and '3'.
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      *os << '\\' << ch;
    } else if (b >= 0x20 && b < 0x7F) {
      *os << ch;
    } else {
      *os << "\\x" << kHex[b >> 4] << kHex[b & 0xF];
    }
  }
  *os << '"';
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// row type.
void PrintTo(const LossyCase& c, std::ostream* os) {
  print_input(c.input, os);
}

class Utf8LossyTest : public testing::TestWithParam<LossyCase> {};

TEST_P(Utf8LossyTest, ReplacesEachMaximalSubpart) {
  const LossyCase& c = GetParam();
  EXPECT_EQ(utf8_lossy(c.input), c.expected);
  std::string appended = "pre";
  append_utf8_lossy(appended, c.input);
  EXPECT_EQ(appended, std::string("pre").append(c.expected));
}

// The sv suffix keeps the length of literals with an embedded NUL. A literal is split where a hex
// escape would otherwise swallow a following letter, as in \x9A before "A". In the last row F1 80
// 80, E1 80 and C2 are each a cut-off prefix, giving r(3) before "b"; the lone 80 gives r(1), and
// 80 BF gives r(2), since stray continuation bytes are not merged.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8LossyTest,
    testing::Values(
        LossyCase{"Empty", ""sv, ""},
        LossyCase{"Ascii", "file is not a database"sv, "file is not a database"},
        LossyCase{"EmbeddedNul", "a\0b"sv, std::string("a\0b", 3)},
        LossyCase{"ValidMultibyte", "\xC3\xAD \xE2\x82\xAC \xF0\x9F\x9A\x80"sv,
                  "\xC3\xAD \xE2\x82\xAC \xF0\x9F\x9A\x80"},
        LossyCase{"LargestCodePoint", "\xF4\x8F\xBF\xBF"sv, "\xF4\x8F\xBF\xBF"},
        LossyCase{"LoneContinuation", "a\x80z"sv, std::string("a") + r(1) + "z"},
        LossyCase{"TwoContinuations", "\x80\xBF"sv, r(2)},
        LossyCase{"OverlongLeadC0C1", "\xC0\xAF\xC1\xBF"sv, r(4)},
        LossyCase{"OverlongThreeByte", "\xE0\x80\xAF"sv, r(3)},
        LossyCase{"OverlongFourByte", "\xF0\x80\x80\xAF"sv, r(4)},
        LossyCase{"Surrogate", "\xED\xA0\x80"sv, r(3)},
        LossyCase{"AboveMaxCodePoint", "\xF4\x90\x80\x80"sv, r(4)},
        LossyCase{"LeadF5ToFF", "\xF5\xFE\xFF"sv, r(3)},
        // A truncated but otherwise valid prefix is one replacement.
        LossyCase{"TruncatedThreeByteAtEnd", "x\xE2\x82"sv, std::string("x") + r(1)},
        LossyCase{"TruncatedFourByteThenAscii",
                  "\xF0\x9F\x9A"
                  "A"sv,
                  r(1) + "A"},
        LossyCase{"TruncatedTwoByteBeforeLead", "\xC3\xC3\xAD"sv, r(1) + "\xC3\xAD"},
        // The byte that breaks a sequence starts the next attempt.
        LossyCase{"BreakingByteIsReread", "\xE2\x82\xF0\x9F\x9A\x80"sv, r(1) + "\xF0\x9F\x9A\x80"},
        // The example of the Unicode standard's recommended practice (Table 3-8).
        LossyCase{"UnicodeTable3_8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv,
                  std::string("a") + r(3) + "b" + r(1) + "c" + r(2) + "d"}),
    [](const testing::TestParamInfo<LossyCase>& info) { return std::string(info.param.name); });

// Both texts can be views here, as each row uses literals only.
struct EscapeCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
  print_input(c.input, os);
}

class DebugEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(DebugEscapeTest, EscapesLikeADebugForm) {
  const EscapeCase& c = GetParam();
  std::string out = "<";
  append_debug_escaped(out, c.input);
  EXPECT_EQ(out, std::string("<").append(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DebugEscapeTest,
    testing::Values(
        EscapeCase{"Plain", "file is not a database"sv, "file is not a database"sv},
        EscapeCase{"QuoteAndBackslash", R"(say "hi" \ bye)"sv, R"(say \"hi\" \\ bye)"sv},
        EscapeCase{"SingleQuoteUnchanged", "it's"sv, "it's"sv},
        EscapeCase{"NamedControls", "a\tb\rc\nd\0e"sv, R"(a\tb\rc\nd\0e)"sv},
        EscapeCase{"OtherC0", "\x01\x1B\x1F"sv, R"(\u{1}\u{1b}\u{1f})"sv},
        EscapeCase{"Delete", "\x7F"sv, R"(\u{7f})"sv},
        EscapeCase{"C1", "\xC2\x80\xC2\x85\xC2\x9F"sv, R"(\u{80}\u{85}\u{9f})"sv},
        EscapeCase{"SoftHyphen", "\xC2\xAD"sv, R"(\u{ad})"sv},
        EscapeCase{"ZeroWidthAndMarks", "\xE2\x80\x8B\xE2\x80\x8F"sv, R"(\u{200b}\u{200f})"sv},
        EscapeCase{"LineAndParagraphSeparators", "\xE2\x80\xA8\xE2\x80\xA9"sv,
                   R"(\u{2028}\u{2029})"sv},
        EscapeCase{"BidiEmbeddings", "\xE2\x80\xAA\xE2\x80\xAE"sv, R"(\u{202a}\u{202e})"sv},
        EscapeCase{"WordJoinerToInvisiblePlus", "\xE2\x81\xA0\xE2\x81\xA4"sv,
                   R"(\u{2060}\u{2064})"sv},
        EscapeCase{"ByteOrderMark", "\xEF\xBB\xBF"sv, R"(\u{feff})"sv},
        EscapeCase{"Noncharacters", "\xEF\xBF\xBE\xEF\xBF\xBF"sv, R"(\u{fffe}\u{ffff})"sv},
        EscapeCase{"TagCharacter", "\xF3\xA0\x80\x81"sv, R"(\u{e0001})"sv},
        // Neighbours of the escaped ranges are printable.
        EscapeCase{"PrintableNeighbours",
                   " ~\xC2\xA0\xC2\xAC\xC2\xAE\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF"
                   "\xEF\xBF\xBD"sv,
                   " ~\xC2\xA0\xC2\xAC\xC2\xAE\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF"
                   "\xEF\xBF\xBD"sv},
        EscapeCase{"SpanishAndEmoji",
                   "consultor\xC3\xAD"
                   "a \xF0\x9F\x9A\x80"sv,
                   "consultor\xC3\xAD"
                   "a \xF0\x9F\x9A\x80"sv}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talomer
