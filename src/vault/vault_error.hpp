#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace talomer::vault {

// The class of an SQLite result code, from its low 8 bits.
enum class ResultClass : std::uint8_t {
  InternalMalfunction, PermissionDenied, OperationAborted, DatabaseBusy, DatabaseLocked,
  OutOfMemory, ReadOnly, OperationInterrupted, SystemIoFailure, DatabaseCorrupt, NotFound,
  DiskFull, CannotOpen, FileLockingProtocolFailed, SchemaChanged, TooBig, ConstraintViolation,
  TypeMismatch, ApiMisuse, NoLargeFileSupport, AuthorizationForStatementDenied,
  ParameterOutOfRange, NotADatabase, Unknown,
};

ResultClass result_class_of(int code) noexcept;
std::string_view class_name(ResultClass c) noexcept;

struct SqliteFailure {
  ResultClass code;
  std::int32_t extended_code;
  std::optional<std::string> message;
};
struct SqliteSingleThreadedMode {};
struct InvalidParameterCount {
  std::uint64_t given;
  std::uint64_t expected;
};
struct ExecuteReturnedResults {};

class VaultError {
 public:
  using Value = std::variant<SqliteFailure, SqliteSingleThreadedMode, InvalidParameterCount,
                             ExecuteReturnedResults>;
  VaultError(Value v) : value_(std::move(v)) {}  // NOLINT: implicit by design

  // A failure for result code `code` with its class taken from the low byte.
  static VaultError sqlite(int code, std::optional<std::string> message);

  const Value& value() const noexcept { return value_; }
  // e.g. SqliteFailure(Error { code: NotADatabase, extended_code: 26 }, Some("file is not a database"))
  std::string text_form() const;

 private:
  Value value_;
};

}  // namespace talomer::vault
