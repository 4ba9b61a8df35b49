#pragma once
// HTTP/1.x request-head parsing, body framing and chunked decoding: pure
// functions over byte spans. Nothing here allocates, reads a socket or a clock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "server/http_types.hpp"

namespace talomer::http {

// Bytes of input that may be buffered while a request head is incomplete;
// reaching this many makes the request too large.
inline constexpr std::size_t kMaxHeadBytes = 131072;

// Every reason a request is refused, one value per cause.
enum class HttpError : std::uint8_t {
  None,
  // request line
  InvalidMethod,        // empty or not a token
  InvalidTarget,        // empty, or a control byte, space or DEL in it
  InvalidVersion,       // anything but HTTP/1.0 and HTTP/1.1 (HTTP/2 preface included)
  MalformedRequestLine, // wrong spacing or missing parts
  // line structure
  BareLineFeed,         // LF without CR
  BareCarriageReturn,   // CR not followed by LF
  // header fields
  InvalidFieldName,     // empty or not a token
  InvalidFieldValue,    // a control byte other than HTAB, or DEL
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

// The answer a refused request gets: 400 or 431.
std::uint16_t status_for(HttpError error) noexcept;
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
// into `input`. An incomplete head of kMaxHeadBytes or more is HeadTooLarge.
ParseResult parse_request_head(std::span<const char> input, RequestHead& head) noexcept;

// Keep-alive disposition of a request.
enum class Disposition : std::uint8_t { Close, KeepAlive, Upgrade };

enum class BodyFraming : std::uint8_t {
  None,
  ContentLength,  // exactly content_length bytes
  Chunked,
  UntilClose,     // CONNECT, websocket upgrade
};

struct RequestInfo {
  Disposition disposition = Disposition::Close;
  bool expect_continue = false;
  bool is_head = false;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t content_length = 0;
};

// Derives disposition, expectation and body framing from a complete head.
// Returns HttpError::None, or the framing rule the head breaks.
HttpError analyze_head(const RequestHead& head, RequestInfo& info) noexcept;

// Incremental decoder of the HTTP/1.1 chunked transfer coding.
class ChunkedDecoder {
 public:
  enum class Status : std::uint8_t { NeedMore, Data, Done, Error };
  struct Result {
    Status status = Status::NeedMore;
    std::size_t consumed = 0;     // bytes of input used by this call
    std::span<const char> data;   // Data: decoded body bytes, a view into input
  };

  // Decodes from the start of `input`. Returns at most one piece of body data
  // per call; call again with the rest. Done once the last chunk and the
  // trailer section have been consumed; `consumed` then ends right after it.
  Result decode(std::span<const char> input) noexcept;
  bool done() const noexcept;

 private:
  enum class State : std::uint8_t {
    Size, SizeExt, SizeLf, Data, DataCr, DataLf, TrailerStart, TrailerLine, TrailerLf, FinalLf, Done,
    Error
  };
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  std::uint8_t size_digits_ = 0;
};

}  // namespace talomer::http
