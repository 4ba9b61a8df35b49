/*
 * Pins down how SQLite result codes are sorted into classes and how a VaultError is written out as
 * text. The class tests pass bare integers to result_class_of() and compare the class, or the name
 * class_name() gives it, with a fixed expectation. The text tests build errors of several kinds,
 * with and without a message, and compare text_form() with the whole expected string. No database
 * is opened and the tests share no state, so they can run in any order.
 */
#include "vault/vault_error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace talomer::vault {
namespace {

TEST(ResultClassTest, EveryPrimaryCodeHasItsClass) {
  // Holds just the codes that have a class of their own. Gaps such as 0, 1, 16 and 24 are
  // deliberate expectations too: the loop below requires "Unknown" for a code that is not a key
  // here.
  const std::map<int, std::string_view> named = {
      {2, "InternalMalfunction"},
      {3, "PermissionDenied"},
      {4, "OperationAborted"},
      {5, "DatabaseBusy"},
      {6, "DatabaseLocked"},
      {7, "OutOfMemory"},
      {8, "ReadOnly"},
      {9, "OperationInterrupted"},
      {10, "SystemIoFailure"},
      {11, "DatabaseCorrupt"},
      {12, "NotFound"},
      {13, "DiskFull"},
      {14, "CannotOpen"},
      {15, "FileLockingProtocolFailed"},
      {17, "SchemaChanged"},
      {18, "TooBig"},
      {19, "ConstraintViolation"},
      {20, "TypeMismatch"},
      {21, "ApiMisuse"},
      {22, "NoLargeFileSupport"},
      {23, "AuthorizationForStatementDenied"},
      {25, "ParameterOutOfRange"},
      {26, "NotADatabase"},
  };
  // 0 to 255 covers every value a low byte can take, so giving a further code its own class fails
  // here until the table names it.
  for (int code = 0; code <= 255; ++code) {
    // All 256 rounds share one expectation; the trace adds the code to a failure message.
    SCOPED_TRACE(code);
    const auto it = named.find(code);
    EXPECT_EQ(class_name(result_class_of(code)), it == named.end() ? "Unknown" : it->second);
  }
}

// An extended code carries its primary code in the low byte and a detail number above it: 1555 is
// 6 * 256 + 19, so it falls in the class of 19. Negative codes follow the same rule through two's
// complement: -242 is 14 modulo 256, hence CannotOpen.
TEST(ResultClassTest, ExtendedCodesTakeTheClassOfTheirLowByte) {
  EXPECT_EQ(result_class_of(1555), ResultClass::ConstraintViolation);  // CONSTRAINT_PRIMARYKEY
  EXPECT_EQ(result_class_of(266), ResultClass::SystemIoFailure);       // IOERR_READ
  EXPECT_EQ(result_class_of(517), ResultClass::DatabaseBusy);          // BUSY_SNAPSHOT
  EXPECT_EQ(result_class_of(270), ResultClass::CannotOpen);            // 256 + 14
  EXPECT_EQ(result_class_of(257), ResultClass::Unknown);               // 256 + 1
  EXPECT_EQ(result_class_of(-242), ResultClass::CannotOpen);           // low byte 0x0E
  EXPECT_EQ(result_class_of(-1), ResultClass::Unknown);                // low byte 0xFF
}

// The class is derived from the code (2067 is 8 * 256 + 19), but the code itself must survive
// unreduced. std::get throws if the error holds another alternative, which also fails the test.
TEST(VaultErrorTest, SqliteKeepsTheFullCode) {
  const VaultError e = VaultError::sqlite(2067, "UNIQUE constraint failed");
  const auto& f = std::get<SqliteFailure>(e.value());
  EXPECT_EQ(f.code, ResultClass::ConstraintViolation);
  EXPECT_EQ(f.extended_code, 2067);
  EXPECT_EQ(f.message, "UNIQUE constraint failed");
}

struct TextFormCase {
  // Also becomes the last part of the generated test's name, so it has to be unique in the table
  // and made of letters and digits.
  const char* name;
  VaultError error;
  std::string expected;
};

// Test lists and failure messages show the case's name, not its raw bytes; the
// error's own text form is what the test checks.
void PrintTo(const TextFormCase& c, std::ostream* os) {
  *os << c.name;
}

class TextFormTest : public testing::TestWithParam<TextFormCase> {};

TEST_P(TextFormTest, MatchesTheDebugForm) {
  EXPECT_EQ(GetParam().error.text_form(), GetParam().expected);
}

// INT32_MIN has a zero low byte, hence Unknown. EscapedMessage passes its length, 27 bytes,
// because the embedded NUL would otherwise end the string early; it shows that U+0085 and U+200B
// are escaped while the single quote and the accented letter stay as they are. That letter sits in
// an ordinary literal between two raw ones, since raw literals do not interpret \x. An absent
// message prints None, an empty one Some(""), and the invalid byte 0xFF turns into U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, TextFormTest,
    testing::Values(
        TextFormCase{
            "NotADatabase", VaultError::sqlite(26, "file is not a database"),
            R"(SqliteFailure(Error { code: NotADatabase, extended_code: 26 }, Some("file is not a database")))"},
        TextFormCase{"NoMessage", VaultError::sqlite(5, std::nullopt),
                     "SqliteFailure(Error { code: DatabaseBusy, extended_code: 5 }, None)"},
        TextFormCase{"EmptyMessage", VaultError::sqlite(1, ""),
                     R"(SqliteFailure(Error { code: Unknown, extended_code: 1 }, Some("")))"},
        TextFormCase{
            "BarePath", VaultError::sqlite(7, "talomer.db"),
            R"(SqliteFailure(Error { code: OutOfMemory, extended_code: 7 }, Some("talomer.db")))"},
        TextFormCase{
            "NegativeExtendedCode", VaultError::sqlite(-242, "x"),
            R"(SqliteFailure(Error { code: CannotOpen, extended_code: -242 }, Some("x")))"},
        TextFormCase{"MostNegativeCode", VaultError::sqlite(INT32_MIN, std::nullopt),
                     "SqliteFailure(Error { code: Unknown, extended_code: -2147483648 }, None)"},
        TextFormCase{
            "EscapedMessage",
            VaultError::sqlite(1, std::string("near \"x\": it's\t\\\r\n\0\x01\xC2\x85\xE2\x80\x8B"
                                              "\xC3\xAD",
                                              27)),
            R"(SqliteFailure(Error { code: Unknown, extended_code: 1 }, Some("near \"x\": it's\t\\\r\n\0\u{1}\u{85}\u{200b})"
            "\xC3\xAD"
            R"(")))"},
        TextFormCase{
            "InvalidUtf8Replaced", VaultError::sqlite(1, std::string("a\xFFz")),
            "SqliteFailure(Error { code: Unknown, extended_code: 1 }, Some(\"a\xEF\xBF\xBDz\"))"},
        TextFormCase{"SingleThreadedMode", VaultError(SqliteSingleThreadedMode{}),
                     "SqliteSingleThreadedMode"},
        TextFormCase{"ParameterCount", VaultError(InvalidParameterCount{0, 2}),
                     "InvalidParameterCount(0, 2)"},
        TextFormCase{"LargeParameterCount", VaultError(InvalidParameterCount{UINT64_MAX, 32766}),
                     "InvalidParameterCount(18446744073709551615, 32766)"},
        TextFormCase{"ExecuteReturnedResults", VaultError(ExecuteReturnedResults{}),
                     "ExecuteReturnedResults"}),
    [](const testing::TestParamInfo<TextFormCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talomer::vault
