#pragma once
// Serialises a response record into a connection's output in one pass: the
// status line, the framing field, the connection field, the response's own
// fields in lower case, the date, the empty line and the body.

#include <string>
#include <string_view>

#include "http/parser.hpp"
#include "http/types.hpp"

namespace talomer::http {

struct ResponseContext {
  Version version = Version::Http11;             // of the last parsed request
  Disposition disposition = Disposition::Close;  // of the last parsed request
  bool head_request = false;                     // no body bytes for HEAD
  std::string_view date;                         // the cached date text
};

void write_response(std::string& out, const Response& response, const ResponseContext& ctx);

// The interim answer to "Expect: 100-...", the same for both versions.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace talomer::http
