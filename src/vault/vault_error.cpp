/*
 * Turns SQLite result codes into error classes and errors into text. A code passes through
 * result_class_of, which keeps its class beside the full code in a SqliteFailure, and text_form
 * later finds the class's name through class_name. The text is built by visiting the variant, so
 * each kind of error has its own form and those without data are just their name. The enumeration,
 * the name table and the switch must change together.
 */
#include "vault/vault_error.hpp"

#include <iterator>

#include "common/text.hpp"

namespace talomer::vault {
namespace {

// Indexed by ResultClass; the order must follow the enumeration.
constexpr std::string_view kClassNames[] = {
    "InternalMalfunction",
    "PermissionDenied",
    "OperationAborted",
    "DatabaseBusy",
    "DatabaseLocked",
    "OutOfMemory",
    "ReadOnly",
    "OperationInterrupted",
    "SystemIoFailure",
    "DatabaseCorrupt",
    "NotFound",
    "DiskFull",
    "CannotOpen",
    "FileLockingProtocolFailed",
    "SchemaChanged",
    "TooBig",
    "ConstraintViolation",
    "TypeMismatch",
    "ApiMisuse",
    "NoLargeFileSupport",
    "AuthorizationForStatementDenied",
    "ParameterOutOfRange",
    "NotADatabase",
    "Unknown",
};
// Catches a name missing or added, but not two names swapped: the size would still be 24.
static_assert(std::size(kClassNames) == static_cast<std::size_t>(ResultClass::Unknown) + 1);

// Merges several lambdas into one object whose call operator is overloaded by argument type, as
// std::visit needs. An error kind added to the variant without a lambda to take it fails to
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

ResultClass result_class_of(int code) noexcept {
  // An extended code carries its primary code in the low byte, so both give the same class: 2067
  // is 8 * 256 + 19, and 2067 & 0xFF is 19, a ConstraintViolation.
  switch (code & 0xFF) {
    case 2:
      return ResultClass::InternalMalfunction;
    case 3:
      return ResultClass::PermissionDenied;
    case 4:
      return ResultClass::OperationAborted;
    case 5:
      return ResultClass::DatabaseBusy;
    case 6:
      return ResultClass::DatabaseLocked;
    case 7:
      return ResultClass::OutOfMemory;
    case 8:
      return ResultClass::ReadOnly;
    case 9:
      return ResultClass::OperationInterrupted;
    case 10:
      return ResultClass::SystemIoFailure;
    case 11:
      return ResultClass::DatabaseCorrupt;
    case 12:
      return ResultClass::NotFound;
    case 13:
      return ResultClass::DiskFull;
    case 14:
      return ResultClass::CannotOpen;
    case 15:
      return ResultClass::FileLockingProtocolFailed;
    case 17:
      return ResultClass::SchemaChanged;
    case 18:
      return ResultClass::TooBig;
    case 19:
      return ResultClass::ConstraintViolation;
    case 20:
      return ResultClass::TypeMismatch;
    case 21:
      return ResultClass::ApiMisuse;
    case 22:
      return ResultClass::NoLargeFileSupport;
    case 23:
      return ResultClass::AuthorizationForStatementDenied;
    case 25:
      return ResultClass::ParameterOutOfRange;
    case 26:
      return ResultClass::NotADatabase;
    default:
      return ResultClass::Unknown;  // 0, 1, 16, 24, 27..255
  }
}

// The index is not checked, so `c` must be one of the enumerators. The view refers to a string
// literal and stays valid for the whole run.
std::string_view class_name(ResultClass c) noexcept {
  return kClassNames[static_cast<std::size_t>(c)];
}

VaultError VaultError::sqlite(int code, std::optional<std::string> message) {
  return VaultError(SqliteFailure{result_class_of(code), code, std::move(message)});
}

std::string VaultError::text_form() const {
  std::string out;
  std::visit(Overloaded{
                 [&](const SqliteFailure& f) {
                   out += "SqliteFailure(Error { code: ";
                   out += class_name(f.code);
                   out += ", extended_code: ";
                   out += std::to_string(f.extended_code);
                   out += " }, ";
                   // An absent message and an empty one stay distinct: None against Some("").
                   if (f.message) {
                     out += "Some(\"";
                     // Messages are built lossy already; a hand-made one may not be.
                     append_debug_escaped(out, utf8_lossy(*f.message));
                     out += "\")";
                   } else {
                     out += "None";
                   }
                   out += ')';
                 },
                 [&](const SqliteSingleThreadedMode&) { out += "SqliteSingleThreadedMode"; },
                 [&](const InvalidParameterCount& p) {
                   // The count given comes first: 0 given where 1 is expected reads
                   // InvalidParameterCount(0, 1).
                   out += "InvalidParameterCount(";
                   out += std::to_string(p.given);
                   out += ", ";
                   out += std::to_string(p.expected);
                   out += ')';
                 },
                 [&](const ExecuteReturnedResults&) { out += "ExecuteReturnedResults"; },
             },
             value_);
  return out;
}

}  // namespace talomer::vault
