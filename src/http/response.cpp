/*
 * Appends one whole response to the output string, leaving what is already there in place. The
 * status decides whether a length and a body are written, and the context supplies the version,
 * the connection's fate, the HEAD flag and the date. Connection and framing fields are settled
 * here, so the response's own are filtered out, except for the framing fields of a 304.
 */
#include "http/response.hpp"

#include <charconv>

#include "common/ascii.hpp"

namespace talomer::http {

namespace {

// The largest 64-bit value has 20 digits, so the buffer always suffices and the conversion cannot
// fail.
void append_decimal(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_lower(std::string& out, std::string_view name) {
  for (char c : name) out.push_back(ascii_lower(c));
}

}  // namespace

void write_response(std::string& out, const Response& response, const ResponseContext& ctx) {
  const std::uint16_t status = response.status();
  out.append(ctx.version == Version::Http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char digits[3] = {char('0' + status / 100 % 10), char('0' + status / 10 % 10),
                    char('0' + status % 10)};
  out.append(digits, 3);
  out.push_back(' ');
  out.append(reason_phrase(status));
  out.append("\r\n");

  // Framing: informational answers and 204 carry none; a 304 passes on the
  // content-length that the response itself carries (written below).
  const bool no_framing =
      status == 100 || status == 101 || status == 102 || status == 204 || status == 304;
  // Every handler of this program knows its body's length in advance.
  if (!no_framing) {
    // Written for HEAD too: a body of 12 bytes gives "content-length: 12" although none of them is
    // sent.
    out.append("content-length: ");
    append_decimal(out, response.body().size());
    out.append("\r\n");
  }

  // Keep-alive in HTTP/1.1 and close in HTTP/1.0 are the defaults of their versions and need no
  // field.
  if (ctx.disposition == Disposition::Upgrade) {
    out.append("connection: upgrade\r\n");
  } else if (ctx.disposition == Disposition::Close && ctx.version == Version::Http11) {
    out.append("connection: close\r\n");
  } else if (ctx.disposition == Disposition::KeepAlive && ctx.version == Version::Http10) {
    out.append("connection: keep-alive\r\n");
  }

  bool own_date = false;
  for (const HeaderField& f : response.headers()) {
    if (iequals(f.name, "connection")) continue;
    if (status != 304 &&
        (iequals(f.name, "content-length") || iequals(f.name, "transfer-encoding"))) {
      continue;
    }
    // A date set by the response replaces the cached one, so the field is not sent twice.
    if (iequals(f.name, "date")) own_date = true;
    append_lower(out, f.name);
    out.append(": ");
    out.append(f.value);
    out.append("\r\n");
  }
  if (!own_date) {
    out.append("date: ");
    out.append(ctx.date);
    out.append("\r\n");
  }
  out.append("\r\n");

  // Informational, 204 and 304 answers carry no body, whatever was set.
  if (!ctx.head_request && !no_framing) {
    out.append(response.body());
  }
}

}  // namespace talomer::http
