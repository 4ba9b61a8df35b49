/*
 * Checks how I/O errors are classified and printed. A table of error numbers drives the first test
 * through the free functions and through IoError::os(), so both must agree on the kind. The later
 * tests pin whole strings for system, wrapped and message-only errors: debug_form() shows the
 * structure with its kind, display() just the message. The expected values rely on Linux error
 * numbers and the C library's message texts.
 */
#include "common/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

namespace talomer {
namespace {

// One row of the table below. The name is spelled out as text of its own instead of being taken
// from kind_name(), so a wrong name there shows up as a difference.
struct ErrnoCase {
  // May also be a number that is no error at all, such as 0 or -1, which must still map to a kind.
  int code;
  ErrorKind kind;
  const char* name;
};

// Every number with a class of its own, and a few without one.
constexpr ErrnoCase kErrnoTable[] = {
    {1, ErrorKind::PermissionDenied, "PermissionDenied"},
    {13, ErrorKind::PermissionDenied, "PermissionDenied"},
    {2, ErrorKind::NotFound, "NotFound"},
    {4, ErrorKind::Interrupted, "Interrupted"},
    {7, ErrorKind::ArgumentListTooLong, "ArgumentListTooLong"},
    {11, ErrorKind::WouldBlock, "WouldBlock"},
    {12, ErrorKind::OutOfMemory, "OutOfMemory"},
    {16, ErrorKind::ResourceBusy, "ResourceBusy"},
    {17, ErrorKind::AlreadyExists, "AlreadyExists"},
    {18, ErrorKind::CrossesDevices, "CrossesDevices"},
    {20, ErrorKind::NotADirectory, "NotADirectory"},
    {21, ErrorKind::IsADirectory, "IsADirectory"},
    {22, ErrorKind::InvalidInput, "InvalidInput"},
    {26, ErrorKind::ExecutableFileBusy, "ExecutableFileBusy"},
    {27, ErrorKind::FileTooLarge, "FileTooLarge"},
    {28, ErrorKind::StorageFull, "StorageFull"},
    {29, ErrorKind::NotSeekable, "NotSeekable"},
    {30, ErrorKind::ReadOnlyFilesystem, "ReadOnlyFilesystem"},
    {31, ErrorKind::TooManyLinks, "TooManyLinks"},
    {32, ErrorKind::BrokenPipe, "BrokenPipe"},
    {35, ErrorKind::Deadlock, "Deadlock"},
    {36, ErrorKind::InvalidFilename, "InvalidFilename"},
    {38, ErrorKind::Unsupported, "Unsupported"},
    {95, ErrorKind::Unsupported, "Unsupported"},
    {39, ErrorKind::DirectoryNotEmpty, "DirectoryNotEmpty"},
    {40, ErrorKind::FilesystemLoop, "FilesystemLoop"},
    {98, ErrorKind::AddrInUse, "AddrInUse"},
    {99, ErrorKind::AddrNotAvailable, "AddrNotAvailable"},
    {100, ErrorKind::NetworkDown, "NetworkDown"},
    {101, ErrorKind::NetworkUnreachable, "NetworkUnreachable"},
    {103, ErrorKind::ConnectionAborted, "ConnectionAborted"},
    {104, ErrorKind::ConnectionReset, "ConnectionReset"},
    {107, ErrorKind::NotConnected, "NotConnected"},
    {110, ErrorKind::TimedOut, "TimedOut"},
    {111, ErrorKind::ConnectionRefused, "ConnectionRefused"},
    {113, ErrorKind::HostUnreachable, "HostUnreachable"},
    {115, ErrorKind::InProgress, "InProgress"},
    {116, ErrorKind::StaleNetworkFileHandle, "StaleNetworkFileHandle"},
    {122, ErrorKind::QuotaExceeded, "QuotaExceeded"},
    // Numbers without a class of their own.
    {0, ErrorKind::Uncategorized, "Uncategorized"},
    {3, ErrorKind::Uncategorized, "Uncategorized"},    // ESRCH
    {5, ErrorKind::Uncategorized, "Uncategorized"},    // EIO
    {9, ErrorKind::Uncategorized, "Uncategorized"},    // EBADF
    {24, ErrorKind::Uncategorized, "Uncategorized"},   // EMFILE
    {71, ErrorKind::Uncategorized, "Uncategorized"},   // EPROTO
    {102, ErrorKind::Uncategorized, "Uncategorized"},  // ENETRESET
    {112, ErrorKind::Uncategorized, "Uncategorized"},  // EHOSTDOWN
    {114, ErrorKind::Uncategorized, "Uncategorized"},  // EALREADY
    {4242, ErrorKind::Uncategorized, "Uncategorized"},
    {-1, ErrorKind::Uncategorized, "Uncategorized"},
};

TEST(IoErrorTest, ErrnoTableGivesKindAndDebugForm) {
  for (const ErrnoCase& c : kErrnoTable) {
    // Adds the error number to the failure messages of this round, as all rows share the same
    // checks.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(kind_of_errno(c.code), c.kind);
    EXPECT_EQ(kind_name(c.kind), c.name);
    const IoError e = IoError::os(c.code);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.os_code(), c.code);
    // The message comes from errno_message() on the expected side too, so this checks the framing
    // around it. Code 2 gives Os { code: 2, kind: NotFound, message: "No such file or directory"
    // }.
    EXPECT_EQ(e.debug_form(), "Os { code: " + std::to_string(c.code) + ", kind: " + c.name +
                                  ", message: \"" + errno_message(c.code) + "\" }");
    EXPECT_EQ(e.display(), errno_message(c.code) + " (os error " + std::to_string(c.code) + ")");
  }
}

// Pins literal message texts, which the table test cannot do because it builds its expectations
// with errno_message().
TEST(IoErrorTest, OsFormsCarryTheLibraryMessage) {
  EXPECT_EQ(errno_message(EADDRINUSE), "Address already in use");
  EXPECT_EQ(IoError::os(EADDRINUSE).debug_form(),
            R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })");
  EXPECT_EQ(IoError::os(EPIPE).display(), "Broken pipe (os error 32)");
  // A number the library does not know still yields a text, with the number in it.
  EXPECT_EQ(errno_message(4242), "Unknown error 4242");
}

// A custom error has the outer kind, nests the inner debug form in its own, and displays as the
// inner error alone.
TEST(IoErrorTest, CustomWrapsTheInnerDebugForm) {
  const IoError inner = IoError::os(EAGAIN);
  const IoError e = IoError::custom(ErrorKind::Other, inner);
  EXPECT_EQ(e.kind(), ErrorKind::Other);
  // The inner number, 11 for EAGAIN, is not passed on by the wrapper; it appears only in the two
  // text forms.
  EXPECT_EQ(e.os_code(), 0);
  EXPECT_EQ(
      e.debug_form(),
      R"(Custom { kind: Other, error: Os { code: 11, kind: WouldBlock, message: "Resource temporarily unavailable" } })");
  EXPECT_EQ(e.display(), "Resource temporarily unavailable (os error 11)");

  // An inner error made from a message has no number, so its display has no "(os error ...)"
  // suffix.
  const IoError nested =
      IoError::custom(ErrorKind::Other, IoError::simple_message(ErrorKind::TimedOut, "no answer"));
  EXPECT_EQ(nested.debug_form(),
            R"(Custom { kind: Other, error: Error { kind: TimedOut, message: "no answer" } })");
  EXPECT_EQ(nested.display(), "no answer");
}

// The debug form escapes double quotes, line feeds and backslashes but leaves the single quote
// alone; the display form returns the text unchanged.
TEST(IoErrorTest, SimpleMessageEscapesItsText) {
  const IoError e = IoError::simple_message(ErrorKind::InvalidInput, "bad \"host\"\n\\ it's");
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  // In this raw string \n is a backslash and an n, the escaped form of the one line feed in the
  // input.
  EXPECT_EQ(e.debug_form(), R"(Error { kind: InvalidInput, message: "bad \"host\"\n\\ it's" })");
  EXPECT_EQ(e.display(), "bad \"host\"\n\\ it's");
}

TEST(IoErrorTest, EveryKindHasADistinctName) {
  std::set<std::string_view> names;
  // Relies on Uncategorized being the last enumerator and on values without gaps from 0; a kind
  // added after it would not be visited.
  for (int k = 0; k <= static_cast<int>(ErrorKind::Uncategorized); ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    // insert() reports false for a name already present. The set holds views, so the names must
    // outlive the loop.
    EXPECT_TRUE(names.insert(kind_name(kind)).second) << kind_name(kind);
  }
  // These two kinds have no row in kErrnoTable, so their names are pinned here.
  EXPECT_EQ(kind_name(ErrorKind::InvalidData), "InvalidData");
  EXPECT_EQ(kind_name(ErrorKind::Other), "Other");
}

}  // namespace
}  // namespace talomer
