// The exact bytes of response heads: status line, framing, connection
// field, the response's own fields, date, empty line, body.

#include "http/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace talomer::http {
namespace {

using V = Version;
using D = Disposition;

// Compares what write_response appends to an output string, byte for byte, with responses spelled
// out in full. A table covers how status, version, disposition, HEAD and the response's own fields
// shape the head; render() builds a Response from a row and returns the output. Separate tests
// cover a long body, output already waiting in the string, and a body taken from the response's
// own buffer. The date is passed in through ResponseContext, so the expected bytes do not depend
// on the clock.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// The complete line as it appears in the output, with its lower-case name and line end. It is a
// std::string so that the expected texts can be joined with +.
const std::string kDateLine = "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// One response and the exact bytes it must produce. No member has a default, so every row states
// its version, disposition and HEAD flag, the inputs that decide the connection field and whether
// body bytes follow.
struct ResponseCase {
  const char* why;
  std::uint16_t status;
  std::string_view body;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  V version;
  D disposition;
  bool head_request;
  std::string expected;
};

// Starts from a new Response and an empty string for each row, so nothing can leak from one row
// into the next. The fields are appended in row order, which is the order the expected text relies
// on.
std::string render(const ResponseCase& c) {
  Response r;
  r.reset(c.status);
  r.set_body(c.body);
  for (const auto& [name, value] : c.fields) r.append_header(name, value);
  std::string out;
  write_response(out, r, ResponseContext{c.version, c.disposition, c.head_request, kDate});
  return out;
}

TEST(WriteResponse, HeadAndBodyBytes) {
  // The expected texts fix one order: status line, content-length, connection, the response's own
  // fields, date, empty line. The connection field appears only where the disposition differs from
  // the version's default: close for 1.1, keep-alive for 1.0, upgrade for both. A 200 with its own
  // content-length of 99 and the body "abc" is sent with 3, while a 304, which has no body to
  // measure, passes its own 1933 through.
  const ResponseCase cases[] = {
      {"HTTP/1.1 keep-alive needs no connection field",
       200,
       "hello",
       {},
       V::Http11,
       D::KeepAlive,
       false,
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n" + kDateLine + "\r\nhello"},
      {"HTTP/1.1 close says so",
       200,
       "hello",
       {},
       V::Http11,
       D::Close,
       false,
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\n" + kDateLine + "\r\nhello"},
      {"HTTP/1.0 keep-alive says so",
       200,
       "hello",
       {},
       V::Http10,
       D::KeepAlive,
       false,
       "HTTP/1.0 200 OK\r\ncontent-length: 5\r\nconnection: keep-alive\r\n" + kDateLine +
           "\r\nhello"},
      {"HTTP/1.0 close is the default: no field",
       200,
       "hello",
       {},
       V::Http10,
       D::Close,
       false,
       "HTTP/1.0 200 OK\r\ncontent-length: 5\r\n" + kDateLine + "\r\nhello"},
      {"upgrade, whatever the version",
       200,
       "",
       {},
       V::Http10,
       D::Upgrade,
       false,
       "HTTP/1.0 200 OK\r\ncontent-length: 0\r\nconnection: upgrade\r\n" + kDateLine + "\r\n"},
      {"content-length 0 for an empty sized body",
       404,
       "",
       {},
       V::Http11,
       D::KeepAlive,
       false,
       "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n" + kDateLine + "\r\n"},
      {"204 has no framing",
       204,
       "",
       {},
       V::Http11,
       D::KeepAlive,
       false,
       "HTTP/1.1 204 No Content\r\n" + kDateLine + "\r\n"},
      {"a body set on a 204 is not sent: nothing would frame it",
       204,
       "stray",
       {},
       V::Http11,
       D::KeepAlive,
       false,
       "HTTP/1.1 204 No Content\r\n" + kDateLine + "\r\n"},
      {"100 has no framing",
       100,
       "",
       {},
       V::Http11,
       D::KeepAlive,
       false,
       "HTTP/1.1 100 Continue\r\n" + kDateLine + "\r\n"},
      {"101 has no framing",
       101,
       "",
       {},
       V::Http11,
       D::Upgrade,
       false,
       "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\n" + kDateLine + "\r\n"},
      {"102 has no framing",
       102,
       "",
       {},
       V::Http11,
       D::KeepAlive,
       false,
       "HTTP/1.1 102 Processing\r\n" + kDateLine + "\r\n"},
      {"304 without own length: no framing",
       304,
       "",
       {},
       V::Http11,
       D::KeepAlive,
       false,
       "HTTP/1.1 304 Not Modified\r\n" + kDateLine + "\r\n"},
      {"304 passes on its own content-length, lower-cased",
       304,
       "",
       {{"Content-Length", "1933"}},
       V::Http11,
       D::KeepAlive,
       false,
       "HTTP/1.1 304 Not Modified\r\ncontent-length: 1933\r\n" + kDateLine + "\r\n"},
      {"own field names are written in lower case, values as given",
       200,
       "{}",
       {{"Content-Type", "Application/JSON"}, {"X-Dos", "a"}, {"x-dos", "b"}},
       V::Http11,
       D::KeepAlive,
       false,
       "HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-type: Application/JSON\r\n"
       "x-dos: a\r\nx-dos: b\r\n" +
           kDateLine + "\r\n{}"},
      {"own connection, content-length and transfer-encoding are dropped",
       200,
       "abc",
       {{"Connection", "keep-alive"},
        {"Content-Length", "99"},
        {"Transfer-Encoding", "chunked"},
        {"content-type", "text/plain"}},
       V::Http11,
       D::Close,
       false,
       "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nconnection: close\r\ncontent-type: text/plain\r\n" +
           kDateLine + "\r\nabc"},
      {"a 304's own connection field is still dropped",
       304,
       "",
       {{"Connection", "close"}, {"Transfer-Encoding", "chunked"}},
       V::Http11,
       D::KeepAlive,
       false,
       "HTTP/1.1 304 Not Modified\r\ntransfer-encoding: chunked\r\n" + kDateLine + "\r\n"},
      {"own date replaces the cached one",
       200,
       "",
       {{"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}},
       V::Http11,
       D::KeepAlive,
       false,
       "HTTP/1.1 200 OK\r\ncontent-length: 0\r\ndate: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n"},
      {"HEAD: framing of the GET body, no body bytes",
       200,
       "hello",
       {{"content-type", "text/html; charset=utf-8"}},
       V::Http11,
       D::KeepAlive,
       true,
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ncontent-type: text/html; charset=utf-8\r\n" +
           kDateLine + "\r\n"},
      {"unknown status",
       599,
       "",
       {},
       V::Http11,
       D::KeepAlive,
       false,
       "HTTP/1.1 599 <unknown status code>\r\ncontent-length: 0\r\n" + kDateLine + "\r\n"},
      {"400 reason",
       400,
       "",
       {},
       V::Http11,
       D::Close,
       false,
       "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n" + kDateLine +
           "\r\n"},
      {"408 reason",
       408,
       "",
       {},
       V::Http11,
       D::Close,
       false,
       "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n" + kDateLine +
           "\r\n"},
      {"431 reason",
       431,
       "",
       {},
       V::Http10,
       D::Close,
       false,
       "HTTP/1.0 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n" + kDateLine +
           "\r\n"},
      {"500 reason",
       500,
       "",
       {},
       V::Http11,
       D::KeepAlive,
       false,
       "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 0\r\n" + kDateLine + "\r\n"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.why);
    // Whole strings are compared, so a field in the wrong place, a capital letter in a name or a
    // missing line end fails the row just as a wrong value does.
    EXPECT_EQ(render(c), c.expected);
  }
}

// The table's computed lengths have a single digit; this one has six different digits, so a lost
// or swapped digit would show.
TEST(WriteResponse, LargeLengthInDecimal) {
  const std::string body(123456, 'x');
  Response r;
  r.reset(200);
  r.set_body(body);
  std::string out;
  write_response(out, r, ResponseContext{V::Http11, D::KeepAlive, false, kDate});
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 123456\r\n" + kDateLine + "\r\n";
  // Fatal on purpose: the second substr() below throws if the output is shorter than the head, and
  // comparing the sizes first also gives a short message instead of a dump of the body.
  ASSERT_EQ(out.size(), head.size() + body.size());
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_EQ(out.substr(head.size()), body);
}

TEST(WriteResponse, AppendsBehindPendingOutput) {
  // Pipelined answers share one output buffer: nothing already there moves.
  std::string out(kContinueAnswer);
  Response r;
  // No body is set after this, and the answer still carries content-length: 0, so a client on a
  // kept connection knows where it ends.
  r.reset(404);
  write_response(out, r, ResponseContext{V::Http11, D::KeepAlive, false, kDate});
  // The interim answer has to stay in front unchanged, with the 404 directly behind its empty
  // line. Unlike the table's row for status 100, which goes through write_response, it has no date
  // line.
  EXPECT_EQ(out, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n" +
                     kDateLine + "\r\n");
  // 21 bytes of status line and two line ends of 2 bytes each.
  EXPECT_EQ(kContinueAnswer.size(), 25u);
}

// Covers the other source of a body: text built inside the Response itself instead of being passed
// to set_body().
TEST(WriteResponse, BodyFromOwnBuffer) {
  Response r;
  r.reset(200);
  r.body_buffer() = "{\"a\":1}";
  // Selects the buffer's content as the body. The length is taken from that content, which is 7
  // bytes here, and the same bytes follow the head.
  r.use_buffer_body();
  std::string out;
  write_response(out, r, ResponseContext{V::Http11, D::KeepAlive, false, kDate});
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\ncontent-length: 7\r\n" + kDateLine + "\r\n{\"a\":1}");
}

}  // namespace
}  // namespace talomer::http
