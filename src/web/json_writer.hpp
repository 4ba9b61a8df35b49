#pragma once
// A small streaming JSON writer and the JSON response operation built on it.
//
// The writer appends compact JSON (no whitespace between tokens) to a string
// that the caller owns; it never builds temporary strings, so a buffer whose
// capacity is kept between uses lets steady-state serving run without heap
// allocation.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/types.hpp"

namespace talomer::web {

// The outcome of writing a JSON text. Every misuse that the writer can detect
// has its own value; the first one sticks and stops all further output.
enum class JsonStatus : std::uint8_t {
  kOk,
  kValueWithoutKey,      // a value inside an object where a member's key is due
  kKeyOutsideObject,     // a key at top level or inside an array
  kKeyWithoutValue,      // a key where the previous key's value is due
  kMismatchedClose,      // end_object/end_array that does not close the open container
  kTooDeep,              // more than JsonWriter::kMaxDepth open containers
  kSecondTopLevelValue,  // a JSON text holds exactly one value
  kUnclosedContainer,    // finish() with an object or array still open
  kNoValue,              // finish() before any value was written
};

// A short English description of `status`, used in error answers.
std::string_view json_status_text(JsonStatus status) noexcept;

class JsonWriter;

// A record that describes itself to the writer, typically as an object of
// key/value entries in field order:
//   template <class W> void serialize(W& w) const {
//     w.begin_object(); w.member("a", a); w.member("b", b); w.end_object();
//   }
template <class T>
concept JsonSerializable = requires(const T& value, JsonWriter& writer) {
  value.serialize(writer);
};

class JsonWriter {
 public:
  static constexpr std::size_t kMaxDepth = 32;

  // Appends to `out`; what `out` already holds is left in front.
  explicit JsonWriter(std::string& out) noexcept : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object member.
  void key(std::string_view name);

  // A string: `"` and `\` are backslash-escaped, bytes below 0x20 become
  // \b \t \n \f \r or \u00xx (lower-case hex); every other byte, "/", 0x7F
  // and the bytes of multi-byte UTF-8 included, is copied unchanged. The
  // text is not checked for valid UTF-8.
  void string(std::string_view text);
  // A finite double as the shortest decimal that reads back to the same
  // value, in the form std::to_chars chooses: positional when that is not
  // longer than scientific ("58.4", "3", "-0", "0.30000000000000004",
  // "100"), else scientific with a signed exponent of at least two digits
  // ("1e-07", "1e+21", "5e-324", "1.7976931348623157e+308"), which JSON
  // allows. NaN and the infinities have no JSON form and are written as null.
  void number(double value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void boolean(bool value);
  void null();

  // Writes any supported value: bool, integers, floating point, anything
  // convertible to std::string_view, nullptr, or a JsonSerializable record.
  template <class T>
  void value(const T& v);
  // key(name) followed by value(v).
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  // The first misuse so far, or kOk.
  JsonStatus status() const noexcept { return status_; }
  // Ends the text: kOk when exactly one complete value has been written,
  // else the first misuse or what is missing.
  JsonStatus finish() noexcept;

 private:
  enum class Frame : std::uint8_t { kObject, kArray };
  struct Level {
    Frame frame = Frame::kObject;
    std::uint32_t count = 0;      // members or elements begun so far
    bool awaiting_value = false;  // an object's key has been written, its value not yet
  };

  // Checks that a value may come here and writes the separator it needs;
  // false when the writer is (or now becomes) in error.
  bool before_value() noexcept;
  // Writes `text` as a quoted, escaped string without any grammar check.
  void append_string(std::string_view text);
  void open(Frame frame, char bracket);
  void close(Frame frame, char bracket);
  void fail(JsonStatus status) noexcept {
    if (status_ == JsonStatus::kOk) status_ = status;
  }

  std::string& out_;
  JsonStatus status_ = JsonStatus::kOk;
  std::size_t depth_ = 0;
  std::uint32_t top_level_values_ = 0;
  std::array<Level, kMaxDepth> levels_{};
};

template <class T>
void JsonWriter::value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    integer(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    unsigned_integer(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    number(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    null();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    string(std::string_view(v));
  } else {
    static_assert(JsonSerializable<T>,
                  "a JSON value must be a scalar, text or serializable record");
    v.serialize(*this);
  }
}

// Appends the JSON text of `value` to `out`; on a misuse `out` holds a
// partial text and the status names the misuse.
template <class T>
JsonStatus write_json(std::string& out, const T& value) {
  JsonWriter writer(out);
  writer.value(value);
  return writer.finish();
}

// Completes `response` after its body buffer was filled by write_json with
// the outcome `status`; see json_response.
void complete_json_response(http::Response& response, JsonStatus status);

// The JSON response operation: serialises `value` into the response's own
// body buffer (reusing its capacity), then
// - on success inserts content-type "application/json" unless the response
//   already has a content-type, and makes the buffer the body;
// - on a serialisation failure turns the response into status 500 with
//   content-type "text/plain; charset=utf-8" and the body
//   "Json serialize error: " followed by json_status_text().
template <class T>
void json_response(http::Response& response, const T& value) {
  std::string& body = response.body_buffer();
  body.clear();
  complete_json_response(response, write_json(body, value));
}

}  // namespace talomer::web
