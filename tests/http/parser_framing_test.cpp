// Keep-alive disposition, expectation and body framing of parsed heads.

#include <gtest/gtest.h>

#include <string>

#include "http/parser.hpp"
#include "support/guard_page.hpp"

namespace talomer::http {
namespace {

using E = HttpError;
using F = BodyFraming;
using D = Disposition;

struct FramingCase {
  const char* why;
  std::string head;  // request line and field lines, without the final empty line
  // Anything but None makes run_case stop after comparing the error, so the members below are then
  // unused.
  HttpError error = E::None;
  BodyFraming framing = F::None;
  // Compared for every head that passes, so it has to be 0 wherever the framing is not
  // ContentLength.
  std::uint64_t content_length = 0;
  Disposition disposition = D::KeepAlive;
  bool expect_continue = false;
  bool is_head = false;
};

// These request lines end in their own CRLF, so a row can append field lines directly, each with
// its CRLF.
const std::string k11 = "GET / HTTP/1.1\r\n";
const std::string k10 = "GET / HTTP/1.0\r\n";
const std::string kPost11 = "POST /formular HTTP/1.1\r\n";
// Alone this is an error, since an HTTP/1.0 POST needs a length. Rows that expect success
// therefore add Content-Length.
const std::string kPost10 = "POST /formular HTTP/1.0\r\n";

// Parses the row's head, then analyzes it. Both steps run for the broken rows too: the parser
// accepts their syntax, and only analyze_head rejects them.
void run_case(const FramingCase& c) {
  SCOPED_TRACE(c.why);
  RequestHead head;
  // Adds the empty line that ends the head. Without it the parser would answer Incomplete.
  const std::string text = c.head + "\r\n";
  // The views in `head` point into the placed bytes, so nothing else may be placed until
  // analyze_head has run.
  const ParseResult parsed = parse_request_head(testing::guarded_buffer().place(text), head);
  // Stops here if the head does not parse, as analyzing a head that was not completed would say
  // nothing about the framing rules.
  ASSERT_EQ(parsed.status, ParseStatus::Complete) << to_string(parsed.error);

  RequestInfo info;
  const HttpError error = analyze_head(head, info);
  EXPECT_EQ(error, c.error) << to_string(error);
  // After an expected error the contents of `info` are not checked, so callers should not read
  // them either.
  if (c.error != E::None) return;
  EXPECT_EQ(info.framing, c.framing);
  EXPECT_EQ(info.content_length, c.content_length);
  EXPECT_EQ(info.disposition, c.disposition);
  EXPECT_EQ(info.expect_continue, c.expect_continue);
  EXPECT_EQ(info.is_head, c.is_head);
}

// The whole value of the last Connection field is compared, ignoring case; if it matches nothing,
// the version decides. The list rows run under both versions to show this: "keep-alive, close"
// gives KeepAlive in HTTP/1.1 and Close in HTTP/1.0, so neither token of the list was picked out.
TEST(AnalyzeHead, Disposition) {
  const FramingCase cases[] = {
      {"HTTP/1.1 stays open by default", k11, E::None, F::None, 0, D::KeepAlive},
      {"HTTP/1.0 closes by default", k10, E::None, F::None, 0, D::Close},
      {"HTTP/1.0 with keep-alive", k10 + "Connection: keep-alive\r\n", E::None, F::None, 0,
       D::KeepAlive},
      {"HTTP/1.1 with close", k11 + "Connection: close\r\n", E::None, F::None, 0, D::Close},
      {"value and name in any case", k10 + "CONNECTION: Keep-Alive\r\n", E::None, F::None, 0,
       D::KeepAlive},
      {"CLOSE in upper case", k11 + "connection: CLOSE\r\n", E::None, F::None, 0, D::Close},
      {"upgrade", k11 + "Connection: Upgrade\r\n", E::None, F::None, 0, D::Upgrade},
      {"upgrade in HTTP/1.0", k10 + "Connection: upgrade\r\n", E::None, F::None, 0, D::Upgrade},
      {"a list is not recognised: HTTP/1.1 default", k11 + "Connection: keep-alive, close\r\n",
       E::None, F::None, 0, D::KeepAlive},
      {"a list is not recognised: HTTP/1.0 default", k10 + "Connection: keep-alive, close\r\n",
       E::None, F::None, 0, D::Close},
      {"the last field decides", k11 + "Connection: close\r\nConnection: keep-alive\r\n", E::None,
       F::None, 0, D::KeepAlive},
      {"an unrecognised last field restores the default",
       k10 + "Connection: keep-alive\r\nConnection: foo\r\n", E::None, F::None, 0, D::Close},
      {"an unrecognised earlier field does not matter",
       k10 + "Connection: foo\r\nConnection: keep-alive\r\n", E::None, F::None, 0, D::KeepAlive},
  };
  for (const FramingCase& c : cases) run_case(c);
}

// The expectation is recorded even for a GET without a body, as the None framing in these rows
// shows. Only the first four characters count: "100-whatever" passes, while "100continue" has a
// "c" where the hyphen should be.
TEST(AnalyzeHead, ExpectAndHead) {
  const FramingCase cases[] = {
      {"100-continue", k11 + "Expect: 100-continue\r\n", E::None, F::None, 0, D::KeepAlive, true},
      {"any value starting with 100-", k11 + "expect: 100-whatever\r\n", E::None, F::None, 0,
       D::KeepAlive, true},
      {"100continue does not start with 100-", k11 + "Expect: 100continue\r\n", E::None, F::None, 0,
       D::KeepAlive, false},
      {"another expectation is ignored", k11 + "Expect: 200-ok\r\n", E::None, F::None, 0,
       D::KeepAlive, false},
      {"HEAD", "HEAD / HTTP/1.1\r\n", E::None, F::None, 0, D::KeepAlive, false, true},
      {"head in lower case is another method", "head / HTTP/1.1\r\n", E::None, F::None, 0,
       D::KeepAlive, false, false},
  };
  for (const FramingCase& c : cases) run_case(c);
}

// The rows fix an order: chunked comes first, then a length above 0, then UntilClose for CONNECT
// or a websocket upgrade, and otherwise None. A length of 0 does not hold back UntilClose, yet it
// satisfies the HTTP/1.0 POST rule. The Upgrade field sets framing and the Connection field sets
// disposition, independently: "Upgrade: websocket" alone reads until close but stays KeepAlive.
TEST(AnalyzeHead, Framing) {
  // 2^64 - 1, the same digits as in the row's header text. The next number up is tested as an
  // error in FramingRulesBroken.
  constexpr std::uint64_t kMax = 18446744073709551615u;
  const FramingCase cases[] = {
      {"no body fields", kPost11, E::None, F::None},
      {"chunked", kPost11 + "Transfer-Encoding: chunked\r\n", E::None, F::Chunked},
      {"chunked in any case, name too", kPost11 + "transfer-encoding: Chunked\r\n", E::None,
       F::Chunked},
      {"Content-Length", kPost11 + "Content-Length: 5\r\n", E::None, F::ContentLength, 5},
      {"Content-Length 0 is no body", kPost11 + "Content-Length: 0\r\n", E::None, F::None},
      {"leading zeros are still decimal", kPost11 + "content-length: 007\r\n", E::None,
       F::ContentLength, 7},
      {"largest 64-bit length", kPost11 + "Content-Length: 18446744073709551615\r\n", E::None,
       F::ContentLength, kMax},
      {"HEAD with a length has a body to frame", "HEAD / HTTP/1.1\r\nContent-Length: 3\r\n",
       E::None, F::ContentLength, 3, D::KeepAlive, false, true},
      {"HTTP/1.0 POST with Content-Length", kPost10 + "Content-Length: 2\r\n", E::None,
       F::ContentLength, 2, D::Close},
      {"HTTP/1.0 POST with Content-Length 0", kPost10 + "Content-Length: 0\r\n", E::None, F::None,
       0, D::Close},
      {"HTTP/1.0 GET needs no length", k10, E::None, F::None, 0, D::Close},
      {"HTTP/1.1 POST with neither has no body", kPost11, E::None, F::None},
      {"methods are case-sensitive: HTTP/1.0 post is not POST", "post / HTTP/1.0\r\n", E::None,
       F::None, 0, D::Close},
      {"CONNECT with neither reads until close", "CONNECT a:443 HTTP/1.1\r\n", E::None,
       F::UntilClose},
      {"CONNECT with Content-Length 0", "CONNECT a:443 HTTP/1.1\r\nContent-Length: 0\r\n", E::None,
       F::UntilClose},
      {"CONNECT with a length takes that length", "CONNECT a:443 HTTP/1.1\r\nContent-Length: 4\r\n",
       E::None, F::ContentLength, 4},
      {"CONNECT chunked", "CONNECT a:443 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", E::None,
       F::Chunked},
      {"websocket upgrade reads until close", k11 + "Upgrade: websocket\r\n", E::None,
       F::UntilClose},
      {"websocket in any case", k11 + "upgrade: WebSocket\r\nConnection: Upgrade\r\n", E::None,
       F::UntilClose, 0, D::Upgrade},
      {"websocket with Content-Length 0", k11 + "Upgrade: websocket\r\nContent-Length: 0\r\n",
       E::None, F::UntilClose},
      {"websocket with a length: the length wins",
       k11 + "Upgrade: websocket\r\nContent-Length: 10\r\n", E::None, F::ContentLength, 10},
      {"websocket chunked is chunked",
       kPost11 + "Upgrade: websocket\r\nTransfer-Encoding: chunked\r\n", E::None, F::Chunked},
      {"another upgrade token frames nothing", k11 + "Upgrade: h2c\r\n", E::None, F::None},
  };
  for (const FramingCase& c : cases) run_case(c);
}

// Each broken rule has its own error, and the rows also settle which one wins. An HTTP/1.0 POST
// with Transfer-Encoding lacks a length too, but reports TransferEncodingInHttp10. Repeated fields
// fail even when their values agree, and Transfer-Encoding with Content-Length fails in either
// order.
TEST(AnalyzeHead, FramingRulesBroken) {
  // The row one past 64 bits is 2^64. Arithmetic that wrapped would read it as 0, which means no
  // body, and the body's bytes would then be taken for the next request.
  const FramingCase cases[] = {
      {"Transfer-Encoding in HTTP/1.0", kPost10 + "Transfer-Encoding: chunked\r\n",
       E::TransferEncodingInHttp10},
      {"two Transfer-Encoding fields",
       kPost11 + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       E::DuplicateTransferEncoding},
      {"gzip", kPost11 + "Transfer-Encoding: gzip\r\n", E::UnsupportedTransferEncoding},
      {"a list, even ending in chunked", kPost11 + "Transfer-Encoding: gzip, chunked\r\n",
       E::UnsupportedTransferEncoding},
      {"chunked twice in one value", kPost11 + "Transfer-Encoding: chunked, chunked\r\n",
       E::UnsupportedTransferEncoding},
      {"empty Transfer-Encoding", kPost11 + "Transfer-Encoding:\r\n",
       E::UnsupportedTransferEncoding},
      {"Transfer-Encoding then Content-Length",
       kPost11 + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       E::TransferEncodingWithContentLength},
      {"Content-Length then Transfer-Encoding",
       kPost11 + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       E::TransferEncodingWithContentLength},
      {"Content-Length twice with equal values",
       kPost11 + "Content-Length: 5\r\nContent-Length: 5\r\n", E::DuplicateContentLength},
      {"Content-Length twice, names in other cases",
       kPost11 + "content-length: 5\r\nCONTENT-LENGTH: 6\r\n", E::DuplicateContentLength},
      {"empty Content-Length", kPost11 + "Content-Length:\r\n", E::InvalidContentLength},
      {"plus sign", kPost11 + "Content-Length: +5\r\n", E::InvalidContentLength},
      {"minus sign", kPost11 + "Content-Length: -5\r\n", E::InvalidContentLength},
      {"space inside", kPost11 + "Content-Length: 5 5\r\n", E::InvalidContentLength},
      {"a list", kPost11 + "Content-Length: 5,5\r\n", E::InvalidContentLength},
      {"hexadecimal", kPost11 + "Content-Length: 0x5\r\n", E::InvalidContentLength},
      {"trailing letter", kPost11 + "Content-Length: 5a\r\n", E::InvalidContentLength},
      {"one past 64 bits", kPost11 + "Content-Length: 18446744073709551616\r\n",
       E::InvalidContentLength},
      {"far past 64 bits", kPost11 + "Content-Length: 99999999999999999999999\r\n",
       E::InvalidContentLength},
      {"HTTP/1.0 POST with neither", kPost10, E::Http10PostWithoutLength},
  };
  for (const FramingCase& c : cases) run_case(c);
}

TEST(AnalyzeHead, ValuesOfHandBuiltHeadsAreTrimmed) {
  // The parser trims already; a head built by other code gets the same answer.
  RequestHead head;
  // The target stays unset, so this also shows that the analysis of such a head does not depend on
  // it.
  head.method = "POST";
  head.version = Version::Http11;
  // The views refer to string literals, which live as long as the program, so no buffer is needed
  // here.
  head.fields[0] = {"Content-Length", " 12\t"};
  head.fields[1] = {"Connection", "\tclose "};
  // Has to match the number of slots filled above, because only the first field_count entries
  // belong to the head.
  head.field_count = 2;
  RequestInfo info;
  ASSERT_EQ(analyze_head(head, info), E::None);
  EXPECT_EQ(info.framing, F::ContentLength);
  // Untrimmed, the space before 12 would make the length invalid, as in the "5 5" row.
  EXPECT_EQ(info.content_length, 12u);
  // Untrimmed, "\tclose " would match no known value and fall back to KeepAlive, the HTTP/1.1
  // default, so this line would catch it.
  EXPECT_EQ(info.disposition, D::Close);
}

}  // namespace
}  // namespace talomer::http
