#pragma once
// The request and response records shared by the connection layer, the
// dispatcher and the handlers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talomer::http {

enum class Version : std::uint8_t { Http10, Http11 };

// A header field as sent: views into the connection's input buffer, valid
// while the request is being dispatched.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

inline constexpr std::size_t kMaxHeaderFields = 96;

// ASCII case-insensitive equality, as header names are compared.
bool iequals(std::string_view a, std::string_view b) noexcept;

// Access to a request body. Handlers answer at once, so the reader offers
// what has arrived by the time the handler runs; whatever the handler does
// not consume is discarded by the connection layer after it returns.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Body bytes that have arrived and not yet been consumed (for a chunked
  // body: the decoded bytes of the chunks received so far).
  virtual std::span<const char> available() const noexcept = 0;
  virtual void consume(std::size_t n) noexcept = 0;
  // True once the whole body has arrived.
  virtual bool complete() const noexcept = 0;
  // True when the client's stream ended before the end of the body.
  virtual bool incomplete() const noexcept = 0;
};

struct Request {
  std::string_view method;  // the token as sent, case preserved
  std::string_view target;  // the request target as sent
  Version version = Version::Http11;
  std::span<const HeaderField> headers;
  BodyReader* body = nullptr;  // null when the request has no body
};

// A response under construction. Header names and values, and a body set
// with set_body(), are views: they must stay valid until the connection
// layer has copied the response into its output, which it does as soon as
// the handler returns. Owned bytes go into body_buffer(), whose capacity is
// kept from one response to the next so that steady-state serving does not
// allocate.
class Response {
 public:
  static constexpr std::size_t kMaxHeaders = 16;

  void reset(std::uint16_t status = 200) noexcept;

  std::uint16_t status() const noexcept { return status_; }
  void set_status(std::uint16_t status) noexcept { status_ = status; }

  // Replaces every earlier field of the same name (case-insensitive).
  void insert_header(std::string_view name, std::string_view value) noexcept;
  // Adds a field, keeping earlier ones of the same name.
  void append_header(std::string_view name, std::string_view value) noexcept;
  std::string_view header(std::string_view name) const noexcept;
  bool has_header(std::string_view name) const noexcept;
  std::span<const HeaderField> headers() const noexcept { return {headers_.data(), header_count_}; }

  // Body of given length referring to bytes that outlive the response (a
  // constant of the program, typically).
  void set_body(std::string_view bytes) noexcept;
  // Body of given length held in the response's own buffer: fill
  // body_buffer(), then call use_buffer_body().
  std::string& body_buffer() noexcept { return buffer_; }
  void use_buffer_body() noexcept;

  std::string_view body() const noexcept { return body_; }

 private:
  std::uint16_t status_ = 200;
  std::size_t header_count_ = 0;
  std::array<HeaderField, kMaxHeaders> headers_{};
  std::string_view body_;
  std::string buffer_;
};

// The standard reason phrase of a status, or "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status) noexcept;

}  // namespace talomer::http
