#pragma once
// HTTP/1.x request-head parsing and body framing: pure functions over byte
// spans. Nothing here allocates, reads a socket or a clock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/types.hpp"

namespace talomer::http {

// Bytes of input that may be buffered while a request head is incomplete;
// reaching this many makes the request too large.
inline constexpr std::size_t kMaxHeadBytes = 131072;

// Every reason a request is refused, one value per cause.
enum class HttpError : std::uint8_t {
  None,
  // request line
  InvalidMethod,         // empty or not a token
  InvalidTarget,         // empty, or a control byte, space or DEL in it
  InvalidVersion,        // anything but HTTP/1.0 and HTTP/1.1 (HTTP/2 preface included)
  MalformedRequestLine,  // wrong spacing or missing parts
  // line structure
  BareLineFeed,        // LF without CR
  BareCarriageReturn,  // CR not followed by LF
  // header fields
  InvalidFieldName,   // empty or not a token
  InvalidFieldValue,  // a control byte other than HTAB, or DEL
  MissingColon,
  WhitespaceBeforeColon,
  ObsoleteLineFolding,  // a field line starting with SP or HTAB
  TooManyFields,        // the 97th field
  HeadTooLarge,         // kMaxHeadBytes buffered without a complete head
  // body framing
  TransferEncodingInHttp10,
  DuplicateTransferEncoding,
  UnsupportedTransferEncoding,
  TransferEncodingWithContentLength,
  DuplicateContentLength,
  InvalidContentLength,
  Http10PostWithoutLength,
};

// The answer a refused request gets: 431 for TooManyFields and HeadTooLarge,
// 400 for every other error.
std::uint16_t status_for(HttpError error) noexcept;
// A short English name of the error, for test output and debugging.
std::string_view to_string(HttpError error) noexcept;

struct RequestHead {
  std::string_view method;
  std::string_view target;
  Version version = Version::Http11;
  std::array<HeaderField, kMaxHeaderFields> fields{};
  std::size_t field_count = 0;

  std::span<const HeaderField> headers() const noexcept { return {fields.data(), field_count}; }
};

enum class ParseStatus : std::uint8_t { Complete, Incomplete, Error };

struct ParseResult {
  ParseStatus status = ParseStatus::Incomplete;
  // Complete: bytes of the head, empty lines before the request line and
  // the final empty line included. Incomplete: leading empty lines that may
  // be dropped already. Error: 0.
  std::size_t consumed = 0;
  HttpError error = HttpError::None;
};

// Parses one request head at the start of `input`. Views in `head` point
// into `input`; `head` holds meaningful values only after a Complete result.
//
// The reading is RFC 9112's strict one, and an error is reported as soon as
// the bytes show it, even inside an incomplete line, so that every prefix of
// an input gives Incomplete or the same error as the whole input:
// - CRLF lines before the request line are skipped (and reported as consumed
//   while the head is incomplete, so the caller may drop them);
// - a line ends with CR LF only: a bare LF or a bare CR is an error;
// - request line: a token method (any letter case), one SP, a target of
//   bytes above 0x20 other than DEL (bytes >= 0x80 are taken as they are),
//   one SP, "HTTP/1.0" or "HTTP/1.1" exactly;
// - field line: a token name, ":", optional SP/HTAB, a value of any byte but
//   controls other than HTAB and DEL (bytes >= 0x80 are obs-text and kept);
//   the value is trimmed of leading and trailing SP/HTAB; a line starting
//   with SP or HTAB (obsolete folding) is an error;
// - the 97th field line is TooManyFields as soon as its first byte is there.
// Only the first kMaxHeadBytes bytes are ever looked at: a head that is not
// complete within them is HeadTooLarge once input.size() >= kMaxHeadBytes,
// and Incomplete before. A complete head of exactly kMaxHeadBytes bytes
// (leading empty lines included) is accepted.
//
// One call is linear in min(input.size(), kMaxHeadBytes) and keeps no state:
// after Incomplete the caller calls again with more bytes.
ParseResult parse_request_head(std::span<const char> input, RequestHead& head) noexcept;

// Keep-alive disposition of a request.
enum class Disposition : std::uint8_t { Close, KeepAlive, Upgrade };

enum class BodyFraming : std::uint8_t {
  None,
  ContentLength,  // exactly content_length bytes
  Chunked,
  UntilClose,  // CONNECT, websocket upgrade
};

struct RequestInfo {
  Disposition disposition = Disposition::Close;
  bool expect_continue = false;
  bool is_head = false;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t content_length = 0;
};

// Derives disposition, expectation and body framing from a complete head.
// Returns HttpError::None, or the framing rule the head breaks. Field names
// are compared without regard to case; values are trimmed of SP/HTAB.
// - disposition: the last Connection field decides when its value is
//   "close", "keep-alive" or "upgrade" (any case); otherwise HTTP/1.1 keeps
//   the connection alive and HTTP/1.0 closes it;
// - expect_continue: an Expect value starting with the bytes "100-";
// - is_head: the method is exactly "HEAD";
// - framing, first match: Transfer-Encoding chunked -> Chunked; Content-Length
//   n > 0 -> ContentLength n (also with "Upgrade: websocket" or CONNECT);
//   CONNECT -> UntilClose; "Upgrade: websocket" -> UntilClose; else None.
//   Errors, checked in this order: Transfer-Encoding in HTTP/1.0, more than one
//   Transfer-Encoding field, a coding other than "chunked", Transfer-Encoding
//   with Content-Length, more than one Content-Length field, a Content-Length
//   that is not 1*DIGIT fitting in 64 bits, an HTTP/1.0 POST with neither.
HttpError analyze_head(const RequestHead& head, RequestInfo& info) noexcept;

}  // namespace talomer::http
