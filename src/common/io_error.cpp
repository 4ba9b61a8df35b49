/*
 * Turns error numbers and caller-chosen kinds into IoError values and renders them as text. The
 * factories settle the kind and store the message strings up front; debug_form() and display()
 * later only assemble these, choosing the layout by the stored representation. An error wrapped in
 * another is kept as its two finished texts, not as an object.
 */
#include "common/io_error.hpp"

#include <string.h>

#include <cerrno>
#include <iterator>

#include "common/text.hpp"

namespace talomer {
namespace {

// Indexed by ErrorKind; the order must follow the enumeration.
constexpr std::string_view kKindNames[] = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "StorageFull",
    "NotSeekable",
    "QuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "InProgress",
    "Other",
    "Uncategorized",
};
// Checks the count only, 42 names for kinds 0 to 41. A forgotten name stops the build, but two
// swapped names would still compile.
static_assert(std::size(kKindNames) == static_cast<std::size_t>(ErrorKind::Uncategorized) + 1);

// The lossy pass has to come first, because the escaping step requires valid UTF-8. A message a"b
// comes out as "a\"b".
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_debug_escaped(out, utf8_lossy(text));
  out += '"';
}

}  // namespace

std::string_view kind_name(ErrorKind kind) noexcept {
  // There is no range check: the kind must be one of the enumerators, or the read goes past the
  // table.
  return kKindNames[static_cast<std::size_t>(kind)];
}

// InvalidData, WriteZero, UnexpectedEof and Other are never returned here; an error gets those
// kinds only when a caller names them.
ErrorKind kind_of_errno(int code) noexcept {
  switch (code) {
    case EPERM:
    case EACCES:
      return ErrorKind::PermissionDenied;
    case ENOENT:
      return ErrorKind::NotFound;
    case EINTR:
      return ErrorKind::Interrupted;
    case E2BIG:
      return ErrorKind::ArgumentListTooLong;
    // EWOULDBLOCK is the same number on Linux, so it is covered too, and a label of its own would
    // be a duplicate case that does not compile.
    case EAGAIN:
      return ErrorKind::WouldBlock;
    case ENOMEM:
      return ErrorKind::OutOfMemory;
    case EBUSY:
      return ErrorKind::ResourceBusy;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EXDEV:
      return ErrorKind::CrossesDevices;
    case ENOTDIR:
      return ErrorKind::NotADirectory;
    case EISDIR:
      return ErrorKind::IsADirectory;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case ETXTBSY:
      return ErrorKind::ExecutableFileBusy;
    case EFBIG:
      return ErrorKind::FileTooLarge;
    case ENOSPC:
      return ErrorKind::StorageFull;
    case ESPIPE:
      return ErrorKind::NotSeekable;
    case EROFS:
      return ErrorKind::ReadOnlyFilesystem;
    case EMLINK:
      return ErrorKind::TooManyLinks;
    case EPIPE:
      return ErrorKind::BrokenPipe;
    case EDEADLK:
      return ErrorKind::Deadlock;
    case ENAMETOOLONG:
      return ErrorKind::InvalidFilename;
    case ENOSYS:
    case EOPNOTSUPP:
      return ErrorKind::Unsupported;
    case ENOTEMPTY:
      return ErrorKind::DirectoryNotEmpty;
    case ELOOP:
      return ErrorKind::FilesystemLoop;
    case EADDRINUSE:
      return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return ErrorKind::AddrNotAvailable;
    case ENETDOWN:
      return ErrorKind::NetworkDown;
    case ENETUNREACH:
      return ErrorKind::NetworkUnreachable;
    case ECONNABORTED:
      return ErrorKind::ConnectionAborted;
    case ECONNRESET:
      return ErrorKind::ConnectionReset;
    case ENOTCONN:
      return ErrorKind::NotConnected;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case ECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case EHOSTUNREACH:
      return ErrorKind::HostUnreachable;
    case EINPROGRESS:
      return ErrorKind::InProgress;
    case ESTALE:
      return ErrorKind::StaleNetworkFileHandle;
    case EDQUOT:
      return ErrorKind::QuotaExceeded;
    default:
      return ErrorKind::Uncategorized;
  }
}

std::string errno_message(int code) {
  char buf[256];
  // The GNU strerror_r returns either `buf` or a pointer to a static,
  // immutable string; both are safe to read from any thread.
  const char* text = strerror_r(code, buf, sizeof buf);
  // Copied into a string because the text may lie in the local buffer, which ends with this call.
  return std::string(text);
}

// On Linux, code 98 (EADDRINUSE) gives kind AddrInUse and the C library's message for it. The
// message is fetched now, so later calls to the text forms do not consult the C library again.
IoError IoError::os(int code) {
  IoError e;
  e.repr_ = Repr::Os;
  e.kind_ = kind_of_errno(code);
  e.code_ = code;
  e.text_ = errno_message(code);
  return e;
}

// Both texts of the inner error are taken here, so it need not outlive the wrapper. Its number is
// not carried over: os_code() of the wrapper is 0, and the inner code survives only inside the
// texts.
IoError IoError::custom(ErrorKind kind, const IoError& inner) {
  IoError e;
  e.repr_ = Repr::Custom;
  e.kind_ = kind;
  e.text_ = inner.debug_form();
  e.inner_display_ = inner.display();
  return e;
}

IoError IoError::simple_message(ErrorKind kind, std::string_view message) {
  IoError e;
  e.repr_ = Repr::SimpleMessage;
  e.kind_ = kind;
  e.text_ = message;
  return e;
}

// Wrapped errors nest: an OS error 98 under kind Other reads Custom { kind: Other, error: Os {
// code: 98, kind: AddrInUse, message: "..." } }.
std::string IoError::debug_form() const {
  std::string out;
  switch (repr_) {
    case Repr::Os:
      out += "Os { code: ";
      out += std::to_string(code_);
      out += ", kind: ";
      out += kind_name(kind_);
      out += ", message: ";
      append_quoted(out, text_);
      out += " }";
      break;
    case Repr::Custom:
      out += "Custom { kind: ";
      out += kind_name(kind_);
      out += ", error: ";
      // Already a finished debug form with its own quotes and escapes; quoting it again would
      // double every backslash.
      out += text_;
      out += " }";
      break;
    case Repr::SimpleMessage:
      out += "Error { kind: ";
      out += kind_name(kind_);
      out += ", message: ";
      append_quoted(out, text_);
      out += " }";
      break;
  }
  return out;
}

// The kind does not appear in this form. A wrapper passes on the inner error's text unchanged, so
// through several layers the innermost message is what shows.
std::string IoError::display() const {
  switch (repr_) {
    case Repr::Os:
      return text_ + " (os error " + std::to_string(code_) + ")";
    case Repr::Custom:
      return inner_display_;
    case Repr::SimpleMessage:
      break;
  }
  return text_;
}

}  // namespace talomer
