/*
 * Reads a request head from raw bytes, then derives from its fields how the connection and the
 * body are to be handled. The parser moves one pointer forward through the request line and the
 * field lines, storing views into the input, and starts again from the first byte on each call.
 * The analysis expects a head that parsed completely; it gathers the relevant fields in one pass
 * and judges the framing afterwards. Both steps report refusals as the same error type, which maps
 * to an answer status and a text.
 */
#include "http/parser.hpp"

#include <algorithm>
#include <limits>

#include "common/ascii.hpp"
#include "http/grammar.hpp"

namespace talomer::http {

namespace {

using grammar::find_stop;
using grammar::is_tchar;
using grammar::is_ws;
using grammar::kOptionalWhitespace;

ParseResult fail(HttpError error) noexcept {
  return {ParseStatus::Error, 0, error};
}

// Content-Length = 1*DIGIT, within 64 bits.
bool parse_decimal(std::string_view text, std::uint64_t& out) noexcept {
  // The loop would accept an empty text as the number 0, so it is refused first.
  if (text.empty()) return false;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, because unsigned arithmetic would wrap silently. The maximum is
    // 18446744073709551615: with n = 1844674407370955161 a next digit 5 still fits, while for 6
    // the limit drops to 1844674407370955160 and the number is refused.
    if (n > (kMax - digit) / 10) return false;
    n = n * 10 + digit;
  }
  out = n;
  return true;
}

}  // namespace

std::uint16_t status_for(HttpError error) noexcept {
  switch (error) {
    case HttpError::TooManyFields:
    case HttpError::HeadTooLarge:
      return 431;
    default:
      return 400;
  }
}

std::string_view to_string(HttpError error) noexcept {
  switch (error) {
    case HttpError::None:
      return "no error";
    case HttpError::InvalidMethod:
      return "invalid method";
    case HttpError::InvalidTarget:
      return "invalid request target";
    case HttpError::InvalidVersion:
      return "invalid version";
    case HttpError::MalformedRequestLine:
      return "malformed request line";
    case HttpError::BareLineFeed:
      return "bare line feed";
    case HttpError::BareCarriageReturn:
      return "bare carriage return";
    case HttpError::InvalidFieldName:
      return "invalid field name";
    case HttpError::InvalidFieldValue:
      return "invalid field value";
    case HttpError::MissingColon:
      return "missing colon";
    case HttpError::WhitespaceBeforeColon:
      return "whitespace before colon";
    case HttpError::ObsoleteLineFolding:
      return "obsolete line folding";
    case HttpError::TooManyFields:
      return "too many header fields";
    case HttpError::HeadTooLarge:
      return "request head too large";
    case HttpError::TransferEncodingInHttp10:
      return "transfer-encoding in HTTP/1.0";
    case HttpError::DuplicateTransferEncoding:
      return "duplicate transfer-encoding";
    case HttpError::UnsupportedTransferEncoding:
      return "unsupported transfer-encoding";
    case HttpError::TransferEncodingWithContentLength:
      return "transfer-encoding with content-length";
    case HttpError::DuplicateContentLength:
      return "duplicate content-length";
    case HttpError::InvalidContentLength:
      return "invalid content-length";
    case HttpError::Http10PostWithoutLength:
      return "HTTP/1.0 POST without length";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new error lacks a text.
  return "unknown error";
}

ParseResult parse_request_head(std::span<const char> input, RequestHead& head) noexcept {
  // Resetting the count is enough to reuse a head: older entries stay in the array, but headers()
  // does not show them.
  head.field_count = 0;
  const char* const begin = input.data();
  const char* const end = begin + std::min(input.size(), kMaxHeadBytes);
  const char* p = begin;
  std::size_t skipped = 0;
  const auto incomplete = [&]() noexcept -> ParseResult {
    // The scan stops at end either because the input ran out or because the size cap cut it off.
    // In the second case more bytes cannot help, so it is an error and not a request for more.
    if (input.size() >= kMaxHeadBytes) return fail(HttpError::HeadTooLarge);
    return {ParseStatus::Incomplete, skipped, HttpError::None};
  };

  // Empty lines before the request line (RFC 9112, 2.2).
  while (p != end && (*p == '\r' || *p == '\n')) {
    if (*p == '\n') return fail(HttpError::BareLineFeed);
    // A CR at the very end may be the first half of a CR LF. It is not counted in skipped, so for
    // "\r\n\r" the caller may drop 2 bytes and must keep the third.
    if (end - p < 2) return incomplete();
    if (p[1] != '\n') return fail(HttpError::BareCarriageReturn);
    p += 2;
    skipped = static_cast<std::size_t>(p - begin);
  }

  // method SP
  const char* token = p;
  while (p != end && is_tchar(*p)) ++p;
  if (p == end) return incomplete();
  if (p == token) return fail(HttpError::InvalidMethod);
  if (*p != ' ') {
    // A separator here means that the line lacks parts, as in "GET\r\n"; another byte, as in
    // "GE@T", spoils the method itself.
    const bool line_break = *p == '\t' || *p == '\r' || *p == '\n';
    return fail(line_break ? HttpError::MalformedRequestLine : HttpError::InvalidMethod);
  }
  head.method = std::string_view(token, static_cast<std::size_t>(p - token));
  ++p;

  // request-target SP
  token = p;
  // The bound 0x21 makes the space a stopping byte too, so the scan halts at the end of the target
  // or at the first byte not allowed in it.
  p = find_stop<0x21>(p, end);
  if (p == end) return incomplete();
  if (*p != ' ' || p == token) {
    const bool spacing = *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n';
    return fail(spacing ? HttpError::MalformedRequestLine : HttpError::InvalidTarget);
  }
  head.target = std::string_view(token, static_cast<std::size_t>(p - token));
  ++p;

  // HTTP-version CRLF
  constexpr std::string_view kPrefix = "HTTP/1.";
  // Tested ahead of the prefix, so that a second space or a missing version is reported as bad
  // layout and not as a bad version.
  if (p != end && (is_ws(*p) || *p == '\r' || *p == '\n')) {
    return fail(HttpError::MalformedRequestLine);
  }
  // Compared byte by byte so that a partial line is judged early: "HT" is incomplete, while "HTX"
  // already fails.
  for (char expected : kPrefix) {
    if (p == end) return incomplete();
    if (*p != expected) return fail(HttpError::InvalidVersion);
    ++p;
  }
  if (p == end) return incomplete();
  if (*p == '0') {
    head.version = Version::Http10;
  } else if (*p == '1') {
    head.version = Version::Http11;
  } else {
    return fail(HttpError::InvalidVersion);
  }
  ++p;
  if (p == end) return incomplete();
  if (*p != '\r') {
    if (*p == '\n') return fail(HttpError::BareLineFeed);
    return fail(is_ws(*p) ? HttpError::MalformedRequestLine : HttpError::InvalidVersion);
  }
  ++p;
  if (p == end) return incomplete();
  if (*p != '\n') return fail(HttpError::BareCarriageReturn);
  ++p;

  // *( field-line CRLF ) CRLF
  for (;;) {
    if (p == end) return incomplete();
    if (*p == '\r') {
      if (p + 1 == end) return incomplete();
      if (p[1] != '\n') return fail(HttpError::BareCarriageReturn);
      // p still stands on the CR, so + 2 takes in the final CR LF.
      return {ParseStatus::Complete, static_cast<std::size_t>(p + 2 - begin), HttpError::None};
    }
    // Comes after the empty-line test, so a head with exactly kMaxHeaderFields fields can still
    // end, and before the store below, whose index it keeps in range.
    if (head.field_count == kMaxHeaderFields) return fail(HttpError::TooManyFields);
    if (*p == '\n') return fail(HttpError::BareLineFeed);
    // Also catches whitespace between the request line and the first field,
    // which RFC 9112 says must not be taken as a field.
    if (is_ws(*p)) return fail(HttpError::ObsoleteLineFolding);

    token = p;
    while (p != end && is_tchar(*p)) ++p;
    if (p == end) return incomplete();
    // "Host :" has whitespace before the colon, "Host\r" lacks the colon, and ":x" or "Ho@st" has
    // an invalid name.
    if (*p != ':' || p == token) {
      if (p != token && is_ws(*p)) return fail(HttpError::WhitespaceBeforeColon);
      if (p != token && (*p == '\r' || *p == '\n')) return fail(HttpError::MissingColon);
      return fail(HttpError::InvalidFieldName);
    }
    const std::string_view name(token, static_cast<std::size_t>(p - token));
    ++p;

    while (p != end && is_ws(*p)) ++p;
    const char* const value_begin = p;
    // HTAB stops the scan but is legal in a value, so the scan steps over it and goes on.
    for (;;) {
      p = find_stop<0x20>(p, end);
      if (p == end) return incomplete();
      if (*p != '\t') break;
      ++p;
    }
    if (*p != '\r') {
      return fail(*p == '\n' ? HttpError::BareLineFeed : HttpError::InvalidFieldValue);
    }
    // Trailing blanks are cut only back to value_begin; without that bound, the blanks after the
    // colon of an empty value would move the end before the start.
    const char* value_end = p;
    while (value_end != value_begin && is_ws(value_end[-1])) --value_end;
    ++p;
    if (p == end) return incomplete();
    if (*p != '\n') return fail(HttpError::BareCarriageReturn);
    ++p;

    // Stored only once the line's CR LF has been seen, so no partial field is ever counted.
    head.fields[head.field_count++] = HeaderField{
        name, std::string_view(value_begin, static_cast<std::size_t>(value_end - value_begin))};
  }
}

HttpError analyze_head(const RequestHead& head, RequestInfo& info) noexcept {
  const bool http10 = head.version == Version::Http10;
  info = RequestInfo{};
  info.disposition = http10 ? Disposition::Close : Disposition::KeepAlive;
  info.is_head = head.method == "HEAD";

  std::size_t te_count = 0;
  std::size_t cl_count = 0;
  std::string_view te;
  std::string_view cl;
  bool websocket = false;
  for (const HeaderField& field : head.headers()) {
    const std::string_view value = trim(field.value, kOptionalWhitespace);
    if (iequals(field.name, "connection")) {
      if (iequals(value, "close")) {
        info.disposition = Disposition::Close;
      } else if (iequals(value, "keep-alive")) {
        info.disposition = Disposition::KeepAlive;
      } else if (iequals(value, "upgrade")) {
        info.disposition = Disposition::Upgrade;
      } else {
        // An unrecognised value also undoes an earlier Connection field: "close" followed by "foo"
        // gives KeepAlive in HTTP/1.1.
        info.disposition = http10 ? Disposition::Close : Disposition::KeepAlive;
      }
    } else if (iequals(field.name, "expect")) {
      if (value.starts_with("100-")) info.expect_continue = true;
    } else if (iequals(field.name, "transfer-encoding")) {
      // Only counted here and judged after the loop, so the error reported does not depend on the
      // order of the fields. te and cl hold the last value seen, which is used only when the count
      // is 1.
      ++te_count;
      te = value;
    } else if (iequals(field.name, "content-length")) {
      ++cl_count;
      cl = value;
    } else if (iequals(field.name, "upgrade")) {
      if (iequals(value, "websocket")) websocket = true;
    }
  }

  // Each of these is a way to make two parties disagree on where the body
  // ends (request smuggling), so none is repaired, all are refused.
  if (te_count != 0) {
    if (http10) return HttpError::TransferEncodingInHttp10;
    if (te_count > 1) return HttpError::DuplicateTransferEncoding;
    // The whole value is compared, so a list such as "gzip, chunked" is refused as well.
    if (!iequals(te, "chunked")) return HttpError::UnsupportedTransferEncoding;
    if (cl_count != 0) return HttpError::TransferEncodingWithContentLength;
    info.framing = BodyFraming::Chunked;
    return HttpError::None;
  }
  if (cl_count > 1) return HttpError::DuplicateContentLength;
  std::uint64_t length = 0;
  if (cl_count == 1 && !parse_decimal(cl, length)) return HttpError::InvalidContentLength;
  if (http10 && cl_count == 0 && head.method == "POST") return HttpError::Http10PostWithoutLength;

  // A Content-Length of 0 goes on like an absent one: CONNECT or a websocket upgrade still gets
  // UntilClose, and other requests keep None.
  if (length > 0) {
    info.framing = BodyFraming::ContentLength;
    info.content_length = length;
  } else if (head.method == "CONNECT" || websocket) {
    info.framing = BodyFraming::UntilClose;
  }
  return HttpError::None;
}

}  // namespace talomer::http
