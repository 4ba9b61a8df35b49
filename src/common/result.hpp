#pragma once
// The outcome of an operation that can fail: its value, or the error that
// says why not. The caller decides what an error means; dropping one
// unread does not compile, and a caller that ignores one on purpose says so
// with a cast to void. Asking a success for its error, or a failure for its
// value, is a fault of the caller: a fatal stop that names where it was
// asked, never a read of what is not there.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/fatal.hpp"
#include "common/io_error.hpp"

namespace talomer {

inline constexpr std::string_view kValueOfAFailure =
    "the value of a failed operation was asked for";
inline constexpr std::string_view kErrorOfASuccess =
    "the error of a successful operation was asked for";

template <class T, class E = IoError>
class [[nodiscard]] Result {
 public:
  // Implicit, by design, from a value or from anything an error converts
  // from. Both are built in place: g++ 12 warns falsely about some error
  // types moved into a variant.
  template <class U>
  requires(std::is_convertible_v<U&&, T> && !std::is_convertible_v<U&&, E>) Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class U>
  requires(std::is_convertible_v<U&&, E> && !std::is_convertible_v<U&&, T>) Result(U&& error)
      : v_(std::in_place_index<1>, std::forward<U>(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  // Only when ok().
  T& value(SourceLocation where = SourceLocation::current()) & {
    if (!ok()) fatal_stop(kValueOfAFailure, where);
    return *std::get_if<0>(&v_);
  }
  const T& value(SourceLocation where = SourceLocation::current()) const& {
    if (!ok()) fatal_stop(kValueOfAFailure, where);
    return *std::get_if<0>(&v_);
  }
  T&& value(SourceLocation where = SourceLocation::current()) && {
    if (!ok()) fatal_stop(kValueOfAFailure, where);
    return std::move(*std::get_if<0>(&v_));
  }
  // Only when !ok().
  const E& error(SourceLocation where = SourceLocation::current()) const& {
    if (ok()) fatal_stop(kErrorOfASuccess, where);
    return *std::get_if<1>(&v_);
  }
  E&& error(SourceLocation where = SourceLocation::current()) && {
    if (ok()) fatal_stop(kErrorOfASuccess, where);
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or the error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() noexcept = default;
  template <class U>
  requires std::is_convertible_v<U&&, E> Result(U&& error)
      : error_(std::in_place, std::forward<U>(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  // Only when !ok().
  const E& error(SourceLocation where = SourceLocation::current()) const& {
    if (ok()) fatal_stop(kErrorOfASuccess, where);
    return *error_;
  }
  E&& error(SourceLocation where = SourceLocation::current()) && {
    if (ok()) fatal_stop(kErrorOfASuccess, where);
    return *std::move(error_);
  }

 private:
  std::optional<E> error_;
};

// The usual case: success, or the I/O error that prevented it.
using Status = Result<void>;

}  // namespace talomer
