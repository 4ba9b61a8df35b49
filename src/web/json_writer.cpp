/*
 * Checks the grammar of a JSON text while appending it to the caller's string, then turns the
 * outcome into an HTTP response. Values pass through before_value(), which looks at the innermost
 * entry of levels_ and writes the comma an array needs; inside objects key() writes it instead.
 * The first misuse stays in status_ and later calls then append nothing, so a caller may run a
 * whole sequence and look only at finish(). complete_json_response() either labels the filled
 * buffer as the body or replaces the partial text with an error line.
 */
#include "web/json_writer.hpp"

#include <charconv>
#include <cmath>

namespace talomer::web {

std::string_view json_status_text(JsonStatus status) noexcept {
  switch (status) {
    case JsonStatus::kOk:
      return "no error";
    case JsonStatus::kValueWithoutKey:
      return "value inside an object without a key";
    case JsonStatus::kKeyOutsideObject:
      return "key outside an object";
    case JsonStatus::kKeyWithoutValue:
      return "key without a value";
    case JsonStatus::kMismatchedClose:
      return "close without a matching open object or array";
    case JsonStatus::kTooDeep:
      return "objects and arrays nested too deeply";
    case JsonStatus::kSecondTopLevelValue:
      return "more than one top-level value";
    case JsonStatus::kUnclosedContainer:
      return "object or array left open";
    case JsonStatus::kNoValue:
      return "no value written";
  }
  // Reached only by a value outside the enumerators: the switch names each one and has no default,
  // so a compiler can warn when a new status is left out.
  return "unknown error";
}

// A true result has already changed the state (count, comma or awaiting_value), so call this
// exactly once per value, before the value's own bytes.
bool JsonWriter::before_value() noexcept {
  if (status_ != JsonStatus::kOk) return false;
  if (depth_ == 0) {
    if (top_level_values_ != 0) {
      fail(JsonStatus::kSecondTopLevelValue);
      return false;
    }
    ++top_level_values_;
    return true;
  }
  Level& level = levels_[depth_ - 1];
  if (level.frame == Frame::kObject) {
    if (!level.awaiting_value) {
      fail(JsonStatus::kValueWithoutKey);
      return false;
    }
    level.awaiting_value = false;  // the key wrote the separator
    return true;
  }
  // The first element sees 0 and gets no comma; for [1,2,3] the count reads 0, 1, 2, so commas
  // precede 2 and 3.
  if (level.count++ != 0) out_.push_back(',');
  return true;
}

void JsonWriter::open(Frame frame, char bracket) {
  if (!before_value()) return;
  // With 32 containers open the next one fails here, before levels_ would be indexed past its end.
  if (depth_ == kMaxDepth) {
    fail(JsonStatus::kTooDeep);
    return;
  }
  // Overwrites what an earlier sibling at this depth left behind, so the count restarts at 0.
  levels_[depth_++] = Level{frame, 0, false};
  out_.push_back(bracket);
}

void JsonWriter::close(Frame frame, char bracket) {
  if (status_ != JsonStatus::kOk) return;
  // The depth test must come first: at depth 0 the index depth_ - 1 would wrap around.
  if (depth_ == 0 || levels_[depth_ - 1].frame != frame) {
    fail(JsonStatus::kMismatchedClose);
    return;
  }
  if (levels_[depth_ - 1].awaiting_value) {
    fail(JsonStatus::kKeyWithoutValue);
    return;
  }
  // The parent needs no update, as before_value() counted this container when it was opened.
  --depth_;
  out_.push_back(bracket);
}

void JsonWriter::begin_object() {
  open(Frame::kObject, '{');
}
void JsonWriter::end_object() {
  close(Frame::kObject, '}');
}
void JsonWriter::begin_array() {
  open(Frame::kArray, '[');
}
void JsonWriter::end_array() {
  close(Frame::kArray, ']');
}

void JsonWriter::key(std::string_view name) {
  if (status_ != JsonStatus::kOk) return;
  if (depth_ == 0 || levels_[depth_ - 1].frame != Frame::kObject) {
    fail(JsonStatus::kKeyOutsideObject);
    return;
  }
  Level& level = levels_[depth_ - 1];
  if (level.awaiting_value) {
    fail(JsonStatus::kKeyWithoutValue);
    return;
  }
  if (level.count++ != 0) out_.push_back(',');
  append_string(name);
  out_.push_back(':');
  // Until before_value() clears this, another key or closing the object is an error.
  level.awaiting_value = true;
}

void JsonWriter::string(std::string_view text) {
  if (before_value()) append_string(text);
}

// Copies stretches of ordinary bytes in one append and breaks only at bytes that need escaping.
// For a"b the loop stops at i = 1, appends a and the escaped quote and sets run to 2; the append
// after the loop adds b.
void JsonWriter::append_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and wrongly count as
    // below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case 0x08:
        out_.append("\\b");
        break;
      case 0x09:
        out_.append("\\t");
        break;
      case 0x0A:
        out_.append("\\n");
        break;
      case 0x0C:
        out_.append("\\f");
        break;
      case 0x0D:
        out_.append("\\r");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(escape, sizeof escape);
      }
    }
  }
  out_.append(text.data() + run, text.size() - run);
  out_.push_back('"');
}

void JsonWriter::number(double value) {
  if (!before_value()) return;
  if (!std::isfinite(value)) {
    out_.append("null");
    return;
  }
  // The longest shortest form is 24 characters ("-2.2250738585072014e-308").
  char digits[32];
  // to_chars() writes no terminating NUL; result.ptr marks the end of the digits.
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void JsonWriter::integer(std::int64_t value) {
  if (!before_value()) return;
  // The longest value, -9223372036854775808, takes 20 characters.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  if (!before_value()) return;
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void JsonWriter::boolean(bool value) {
  if (!before_value()) return;
  out_.append(value ? "true" : "false");
}

void JsonWriter::null() {
  if (!before_value()) return;
  out_.append("null");
}

JsonStatus JsonWriter::finish() noexcept {
  if (status_ != JsonStatus::kOk) return status_;
  // Depth is tested first because an open container already counts as a top-level value.
  if (depth_ != 0)
    fail(JsonStatus::kUnclosedContainer);
  else if (top_level_values_ == 0)
    fail(JsonStatus::kNoValue);
  return status_;
}

void complete_json_response(http::Response& response, JsonStatus status) {
  std::string& body = response.body_buffer();
  if (status != JsonStatus::kOk) {
    static constexpr std::string_view kPrefix = "Json serialize error: ";
    // Drops the partial JSON, so that the error body holds only the message.
    body.clear();
    body.append(kPrefix);
    body.append(json_status_text(status));
    response.set_status(500);
    response.insert_header("content-type", "text/plain; charset=utf-8");
    response.use_buffer_body();
    return;
  }
  if (!response.has_header("content-type")) {
    response.insert_header("content-type", "application/json");
  }
  response.use_buffer_body();
}

}  // namespace talomer::web
