#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace talomer::vault {

// The class of an SQLite result code, from its low 8 bits.
enum class ResultClass : std::uint8_t {
  InternalMalfunction,
  PermissionDenied,
  OperationAborted,
  DatabaseBusy,
  DatabaseLocked,
  OutOfMemory,
  ReadOnly,
  OperationInterrupted,
  SystemIoFailure,
  DatabaseCorrupt,
  NotFound,
  DiskFull,
  CannotOpen,
  FileLockingProtocolFailed,
  SchemaChanged,
  TooBig,
  ConstraintViolation,
  TypeMismatch,
  ApiMisuse,
  NoLargeFileSupport,
  AuthorizationForStatementDenied,
  ParameterOutOfRange,
  NotADatabase,
  Unknown,
};

ResultClass result_class_of(int code) noexcept;
std::string_view class_name(ResultClass c) noexcept;

struct SqliteFailure {
  ResultClass code = ResultClass::Unknown;
  std::int32_t extended_code = 0;
  std::optional<std::string> message;
};
struct SqliteSingleThreadedMode {};
struct InvalidParameterCount {
  std::uint64_t given = 0;
  std::uint64_t expected = 0;
};
struct ExecuteReturnedResults {};

class VaultError {
 public:
  using Value = std::variant<SqliteFailure, SqliteSingleThreadedMode, InvalidParameterCount,
                             ExecuteReturnedResults>;
  // Implicit from any of the kinds (or a Value), by design. Building the
  // variant in place spares a move of it.
  template <class T>
  requires std::is_constructible_v<Value, T&&> VaultError(T&& v)
      : value_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  // A failure for result code `code` with its class taken from the low byte.
  static VaultError sqlite(int code, std::optional<std::string> message);

  const Value& value() const noexcept { return value_; }
  // e.g. SqliteFailure(Error { code: NotADatabase, extended_code: 26 }, Some("file is not a
  // database"))
  std::string text_form() const;

 private:
  Value value_;
};

}  // namespace talomer::vault
