#pragma once
// I/O errors as start-up reports them: the "Error: " line carries the debug
// form, the fatal-stop text the display form.

#include <cstdint>
#include <string>
#include <string_view>

namespace talomer {

enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

std::string_view kind_name(ErrorKind kind) noexcept;
// The class of a Linux error number; Uncategorized for numbers without one.
ErrorKind kind_of_errno(int code) noexcept;

class IoError {
 public:
  // An operating-system error: Os { code: N, kind: KIND, message: "TEXT" }.
  static IoError os(int code);
  // An error of a class wrapped around another: Custom { kind: KIND, error: INNER }.
  static IoError custom(ErrorKind kind, const IoError& inner);
  // An error of a class with a fixed message: Error { kind: KIND, message: "TEXT" }.
  static IoError simple_message(ErrorKind kind, std::string_view message);

  ErrorKind kind() const noexcept { return kind_; }
  int os_code() const noexcept { return code_; }  // 0 unless an OS error
  std::string debug_form() const;
  // The human text: for an OS error the C library's message, then
  // " (os error N)".
  std::string display() const;

 private:
  enum class Repr : std::uint8_t { Os, Custom, SimpleMessage };
  Repr repr_ = Repr::SimpleMessage;
  ErrorKind kind_ = ErrorKind::Other;
  int code_ = 0;
  std::string text_;  // message, or the inner error's debug form
  std::string inner_display_;
};

// The C library's message for an error number (thread-safe).
std::string errno_message(int code);

}  // namespace talomer
