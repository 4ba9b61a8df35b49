// Request-head parsing: a table of inputs, each run whole, as a caller that
// receives it byte by byte would run it, and split in two at every offset.

#include "http/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/guard_page.hpp"

namespace talomer::http {
namespace {

using testing::guarded_buffer;
using E = HttpError;
using S = ParseStatus;

// Checks parse_request_head against three tables of inputs: heads it accepts, heads that still
// lack bytes, and heads it refuses with a given error. run_case takes one row, parses it whole and
// then again over growing prefixes and two-part splits, and expect_final compares each deciding
// answer with the row. Parsing in these passes goes through parse(), which puts the bytes in a
// guarded buffer, uses a fresh RequestHead and turns a complete head into text with describe().
// The tests at the end cover what the tables leave out: empty input, a reused RequestHead, the
// status and name of each listed error, and the guard itself.
constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

// One table row. The trailing members have defaults so that a row names only what matters to it: a
// refused row stops after its error, and an accepted row that takes all its input leaves
// `consumed` alone.
struct HeadCase {
  const char* why;
  std::string input;
  ParseStatus status;
  HttpError error = E::None;
  // Complete: what the head holds ("METHOD target 1.x [name=value]...");
  // empty when not checked.
  std::string head = {};
  // Complete and Incomplete: expected `consumed`; kWhole is input.size().
  std::size_t consumed = kWhole;
};

// Flattens a parsed head into one line so that a row can state its whole expectation as a string.
// The brackets make an empty or trimmed value visible: "X-Blank: \t " becomes "[X-Blank=]", and a
// stray space would show up before the closing bracket.
std::string describe(const RequestHead& head) {
  std::string out;
  out.append(head.method).append(" ").append(head.target);
  out.append(head.version == Version::Http10 ? " 1.0" : " 1.1");
  for (const HeaderField& f : head.headers()) {
    out.append(" [").append(f.name).append("=").append(f.value).append("]");
  }
  return out;
}

// Both ends are inclusive, so an empty view positioned exactly at the end of the input still
// counts as inside. An empty view needs a pointer into the input too; its zero length does not
// exempt it.
bool inside(std::string_view view, std::span<const char> input) {
  return view.data() >= input.data() && view.data() + view.size() <= input.data() + input.size();
}

struct Outcome {
  ParseResult result;
  std::string head;  // describe() of a Complete head
};

// Runs one parse call on a copy of the bytes placed in the guarded buffer. The head is rendered to
// a string before returning, so an Outcome carries no views into that buffer and stays valid after
// later calls.
Outcome parse(std::string_view bytes) {
  const std::span<const char> input = guarded_buffer().place(bytes);
  RequestHead head;
  Outcome out{parse_request_head(input, head), {}};
  if (out.result.status == S::Complete) {
    out.head = describe(head);
    // The method, target, names and values must refer to the very bytes passed in. Comparing text
    // alone would not notice a view into some other copy with the same content.
    bool views_inside = inside(head.method, input) && inside(head.target, input);
    for (const HeaderField& f : head.headers()) {
      views_inside = views_inside && inside(f.name, input) && inside(f.value, input);
    }
    EXPECT_TRUE(views_inside) << "a view points outside the input";
  }
  // A refused head reports nothing as consumed, wherever the bad byte was. This is checked here
  // for every input, which is why expect_final skips `consumed` for errors.
  if (out.result.status == S::Error) {
    EXPECT_EQ(out.result.consumed, 0u);
  }
  return out;
}

// Text for failure messages; without it a mismatch in a split would not show how far the parser
// got or which error it gave.
std::string show(const ParseResult& r) {
  const char* status = r.status == S::Complete     ? "Complete"
                       : r.status == S::Incomplete ? "Incomplete"
                                                   : "Error";
  return std::string(status) + " consumed=" + std::to_string(r.consumed) + " " +
         std::string(to_string(r.error));
}

// Offsets at which an input is cut: all of them for ordinary inputs, a sample
// for the 128 KiB ones (each call is linear, so all would be quadratic).
std::vector<std::size_t> cut_points(std::size_t n) {
  std::vector<std::size_t> cuts;
  for (std::size_t k = 1; k <= n; ++k) {
    // For a 131072-byte input this keeps the first 512 offsets, the last 513 and the 130 multiples
    // of 997 in between, 1155 in all. The offset n itself is kept for any non-empty input, and
    // run_case relies on that to reach the final answer.
    if (n <= 8192 || k <= 512 || k + 512 >= n || k % 997 == 0) cuts.push_back(k);
  }
  return cuts;
}

// `got` came from bytes [dropped, end) of the input; it must be the final
// outcome the row expects.
void expect_final(const HeadCase& c, const Outcome& got, std::size_t dropped,
                  const std::string& where) {
  // kWhole is resolved here and not in the tables, so a row does not have to repeat the length of
  // its own input.
  const std::size_t consumed = c.consumed == kWhole ? c.input.size() : c.consumed;
  // A fatal failure leaves only this function, not its caller. That is why run_case asks
  // HasFailure() after its calls.
  ASSERT_EQ(got.result.status, c.status) << where << ": " << show(got.result);
  EXPECT_EQ(got.result.error, c.error) << where << ": " << show(got.result);
  if (c.status != S::Error) {
    // `consumed` counts from the start of the bytes handed to the parser, so what was dropped
    // earlier is added back. For the row with two empty lines first, 4 bytes are dropped, the last
    // call consumes 24, and the sum is the full 28.
    EXPECT_EQ(got.result.consumed + dropped, consumed) << where;
  }
  // The row with 96 fields and the row with 131072 bytes leave `head` empty: their point is the
  // limit, and spelling out the content would only add bulk.
  if (c.status == S::Complete && !c.head.empty()) {
    EXPECT_EQ(got.head, c.head) << where;
  }
}

// Needs `c.input` to outlive the call, since the passes below cut views out of it. The trace puts
// the row's `why` in front of any failure, including those raised inside parse().
void run_case(const HeadCase& c) {
  SCOPED_TRACE(c.why);
  const std::size_t n = c.input.size();
  expect_final(c, parse(c.input), 0, "whole");
  // HasFailure() looks at the whole running test, not at this row. Once any row has failed, the
  // later ones get just the whole parse, which keeps one defect from flooding the log.
  if (::testing::Test::HasFailure()) return;

  // A caller reading byte by byte: it calls again with one more byte and
  // drops the empty lines reported as consumed. Every intermediate answer
  // is Incomplete, or the final answer once the bytes decide it.
  std::size_t dropped = 0;
  // Set at the first offset where the answer no longer depends on further bytes. From then on
  // `dropped` stays put and every longer prefix has to give the same final answer.
  bool decided = false;
  for (std::size_t k : cut_points(n)) {
    const std::string where = "first " + std::to_string(k) + " bytes";
    // The view covers bytes [dropped, k) of the input, which is what a reader's buffer would hold
    // after dropping the reported empty lines.
    const Outcome got = parse(std::string_view(c.input).substr(dropped, k - dropped));
    // A final answer may come before the last byte. The POST row with the body "abc" is Complete
    // from offset 38 on, and offsets 39 to 41 must repeat it with the same `consumed`. At k == n
    // the answer is checked whatever it is, so rows that expect Incomplete are settled here as
    // well.
    if (k == n || got.result.status != S::Incomplete) {
      expect_final(c, got, dropped, where);
      decided = true;
    } else {
      ASSERT_FALSE(decided) << where << ": went back to Incomplete";
      // Empty lines may arrive over several reads, so the drops add up: "\r\n\r\nGE" loses 2 bytes
      // at offset 2 and 2 more at offset 4, which gives the 4 the row expects.
      dropped += got.result.consumed;
    }
    if (::testing::Test::HasFailure()) return;
  }

  // Two reads: the first k bytes, then the rest behind what they left.
  for (std::size_t k : cut_points(n)) {
    // The cut at n would leave nothing for a second read, and the whole input has been parsed
    // already. The offsets ascend, so n is the last one and nothing is skipped by leaving the
    // loop.
    if (k == n) break;
    const std::string where = "split at " + std::to_string(k);
    const Outcome first = parse(std::string_view(c.input).substr(0, k));
    // The first part can be enough, for example when a bad byte lies before the cut or the head
    // ends there. It must then already match the row, with nothing dropped.
    if (first.result.status != S::Incomplete) {
      expect_final(c, first, 0, where + ", first part");
    } else {
      const std::size_t drop = first.result.consumed;
      // Unlike the pass above, the remainder arrives in one piece, so a single call has to carry
      // on from any point inside a token, a line end or a value.
      expect_final(c, parse(std::string_view(c.input).substr(drop)), drop, where);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// Each field is short and has a name of its own, X-0, X-1 and so on, so a table built from it
// meets the limit on the number of fields long before the one on size.
std::string fields(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

// "GET / HTTP/1.1\r\nX: aaaa...": a request line and one field line, `total`
// bytes long, without line end.
std::string long_field_line(std::size_t total) {
  // These 19 bytes are the fixed start, so `total` must be at least 19; resize() would cut the
  // request line short for less. The callers pass values within a few bytes of kMaxHeadBytes.
  std::string s = "GET / HTTP/1.1\r\nX: ";
  s.resize(total, 'a');
  return s;
}

// A std::string and not a literal, so that the rows can join it to other literals with +. It is 16
// bytes long; the row with a following request adds 8 for "A: b\r\n\r\n" and expects 24 consumed.
const std::string kGet = "GET / HTTP/1.1\r\n";

// Rows that must end in Complete. Only the two with bytes behind the head set `consumed`; the
// others require the parser to take the input to its last byte.
std::vector<HeadCase> accepted_cases() {
  return {
      {"minimal HTTP/1.1", kGet + "\r\n", S::Complete, E::None, "GET / 1.1"},
      {"HTTP/1.0", "GET /a?b=c HTTP/1.0\r\n\r\n", S::Complete, E::None, "GET /a?b=c 1.0"},
      {"OWS around the value is trimmed, inner HTAB kept, empty value allowed",
       kGet + "Host:  example.org \t\r\nX-Empty:\r\nX-Blank: \t \r\nX-Tab:\ta\tb\t\r\n\r\n",
       S::Complete, E::None, "GET / 1.1 [Host=example.org] [X-Empty=] [X-Blank=] [X-Tab=a\tb]"},
      {"repeated names are all kept, in order, case preserved",
       kGet + "Accept: a\r\naccept: b\r\nACCEPT: c\r\n\r\n", S::Complete, E::None,
       "GET / 1.1 [Accept=a] [accept=b] [ACCEPT=c]"},
      {"a colon inside the value belongs to the value", kGet + "Host: a:80\r\n\r\n", S::Complete,
       E::None, "GET / 1.1 [Host=a:80]"},
      {"empty lines before the request line are skipped", "\r\n\r\nGET / HTTP/1.1\r\nA: b\r\n\r\n",
       S::Complete, E::None, "GET / 1.1 [A=b]"},
      {"lower-case method is a token (routed later, not refused here)", "get / HTTP/1.1\r\n\r\n",
       S::Complete, E::None, "get / 1.1"},
      {"any tchar in the method", "M-SEARCH!#$%&'*+.^_`|~9 * HTTP/1.1\r\n\r\n", S::Complete,
       E::None, "M-SEARCH!#$%&'*+.^_`|~9 * 1.1"},
      {"authority-form target", "CONNECT example.org:443 HTTP/1.1\r\n\r\n", S::Complete, E::None,
       "CONNECT example.org:443 1.1"},
      {"bytes >= 0x80 in the target are taken as sent", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n",
       S::Complete, E::None, "GET /caf\xc3\xa9 1.1"},
      {"obs-text (>= 0x80) in a value is kept", kGet + "X: caf\xc3\xa9 \xff\r\n\r\n", S::Complete,
       E::None, "GET / 1.1 [X=caf\xc3\xa9 \xff]"},
      {"long target and value with HTAB, scanned in blocks",
       "GET /" + std::string(40, 'p') + " HTTP/1.1\r\nX: " + std::string(33, 'v') + "\t" +
           std::string(20, 'w') + "\r\n\r\n",
       S::Complete, E::None,
       "GET /" + std::string(40, 'p') + " 1.1 [X=" + std::string(33, 'v') + "\t" +
           std::string(20, 'w') + "]"},
      {"the head ends at its empty line; the next request's bytes are not taken",
       kGet + "A: b\r\n\r\nGET /next HTTP/1.1\r\n\r\n", S::Complete, E::None, "GET / 1.1 [A=b]",
       kGet.size() + 8},
      {"body bytes after the head are not taken", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       S::Complete, E::None, "POST / 1.1 [Content-Length=3]", 38},
      {"96 fields are accepted", kGet + fields(96) + "\r\n", S::Complete},
      {"a head of exactly 131072 bytes is accepted",
       long_field_line(kMaxHeadBytes - 4) + "\r\n\r\n", S::Complete},
  };
}

// Here `consumed` is written out in each row, because the default would demand that the whole
// input be reported as droppable. The last row stays one byte below the limit; its counterpart of
// 131072 bytes is the first refused row.
std::vector<HeadCase> incomplete_cases() {
  return {
      {"head without its empty line", kGet + "Host: a\r\n", S::Incomplete, E::None, "", 0},
      {"empty lines so far are reported for dropping", "\r\n\r\nGE", S::Incomplete, E::None, "", 4},
      {"a CR that may still become an empty line is not dropped", "\r\n\r", S::Incomplete, E::None,
       "", 2},
      {"131071 bytes without a complete head: still waiting", long_field_line(kMaxHeadBytes - 1),
       S::Incomplete, E::None, "", 0},
  };
}

// Rows that must end in Error with exactly this cause. Where an input breaks more than one rule,
// the row also fixes which error wins: "Host\n" is a missing colon, not a bare line feed. Inputs
// holding a NUL are built with an explicit length, since construction from a plain literal would
// stop at that byte.
std::vector<HeadCase> refused_cases() {
  const std::string v = std::string(20, 'a');  // pushes a bad byte past one 16-byte block
  return {
      // 431
      {"131072 bytes without a complete head", long_field_line(kMaxHeadBytes), S::Error,
       E::HeadTooLarge},
      {"a complete head of 131073 bytes was too large at its 131072nd byte",
       long_field_line(kMaxHeadBytes - 3) + "\r\n\r\n", S::Error, E::HeadTooLarge},
      {"a syntax error before the limit wins over the size",
       "GET / HTTP/1.1\r\nX: \x01" + std::string(kMaxHeadBytes, 'a'), S::Error,
       E::InvalidFieldValue},
      {"the 97th field, as soon as its first byte arrives", kGet + fields(96) + "X", S::Error,
       E::TooManyFields},
      {"97 fields", kGet + fields(97) + "\r\n", S::Error, E::TooManyFields},
      // line ends
      {"bare LF ends the request line", "GET / HTTP/1.1\n\n", S::Error, E::BareLineFeed},
      {"bare LF ends a field line", kGet + "A: b\n\r\n", S::Error, E::BareLineFeed},
      {"bare LF as the final empty line", kGet + "A: b\r\n\n", S::Error, E::BareLineFeed},
      {"bare LF before the request line", "\nGET / HTTP/1.1\r\n\r\n", S::Error, E::BareLineFeed},
      {"bare CR after the version", "GET / HTTP/1.1\rX", S::Error, E::BareCarriageReturn},
      {"bare CR inside a value", kGet + "A: b\rc\r\n\r\n", S::Error, E::BareCarriageReturn},
      {"bare CR as the final line", kGet + "\rX", S::Error, E::BareCarriageReturn},
      {"bare CR before the request line", "\rGET / HTTP/1.1\r\n\r\n", S::Error,
       E::BareCarriageReturn},
      // request line
      {"two spaces between method and target", "GET  / HTTP/1.1\r\n\r\n", S::Error,
       E::MalformedRequestLine},
      {"two spaces between target and version", "GET /  HTTP/1.1\r\n\r\n", S::Error,
       E::MalformedRequestLine},
      {"HTAB after the method", "GET\t/ HTTP/1.1\r\n\r\n", S::Error, E::MalformedRequestLine},
      {"HTAB after the target", "GET /\tHTTP/1.1\r\n\r\n", S::Error, E::MalformedRequestLine},
      {"space after the version", "GET / HTTP/1.1 \r\n\r\n", S::Error, E::MalformedRequestLine},
      {"only two tokens", "GET /\r\n\r\n", S::Error, E::MalformedRequestLine},
      {"only two tokens and a space", "GET / \r\n\r\n", S::Error, E::MalformedRequestLine},
      {"only a method", "GET\r\n\r\n", S::Error, E::MalformedRequestLine},
      {"space before the method: empty method", " GET / HTTP/1.1\r\n\r\n", S::Error,
       E::InvalidMethod},
      {"method with a non-token byte", "GE(T / HTTP/1.1\r\n\r\n", S::Error, E::InvalidMethod},
      {"method with a byte >= 0x80", "G\xc3\x89T / HTTP/1.1\r\n\r\n", S::Error, E::InvalidMethod},
      {"method with a control byte", "GE\x01T / HTTP/1.1\r\n\r\n", S::Error, E::InvalidMethod},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", S::Error, E::InvalidTarget},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 20), S::Error,
       E::InvalidTarget},
      {"DEL in the target, past the first block", "GET /" + v + "\x7f HTTP/1.1\r\n\r\n", S::Error,
       E::InvalidTarget},
      {"HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", S::Error,
       E::InvalidVersion},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", S::Error, E::InvalidVersion},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", S::Error, E::InvalidVersion},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", S::Error, E::InvalidVersion},
      {"version in lower case", "GET / http/1.1\r\n\r\n", S::Error, E::InvalidVersion},
      {"HTTP/1.10", "GET / HTTP/1.10\r\n\r\n", S::Error, E::InvalidVersion},
      {"HTTP/1. without minor", "GET / HTTP/1.\r\n\r\n", S::Error, E::InvalidVersion},
      {"HTTP/1 without minor", "GET / HTTP/1\r\n\r\n", S::Error, E::InvalidVersion},
      // field lines
      {"obs-fold with SP", kGet + "A: b\r\n c\r\n\r\n", S::Error, E::ObsoleteLineFolding},
      {"obs-fold with HTAB", kGet + "A: b\r\n\tc\r\n\r\n", S::Error, E::ObsoleteLineFolding},
      {"whitespace between request line and first field", kGet + " Host: a\r\n\r\n", S::Error,
       E::ObsoleteLineFolding},
      {"space before the colon", kGet + "Host : a\r\n\r\n", S::Error, E::WhitespaceBeforeColon},
      {"HTAB before the colon", kGet + "Host\t: a\r\n\r\n", S::Error, E::WhitespaceBeforeColon},
      {"empty field name", kGet + ": a\r\n\r\n", S::Error, E::InvalidFieldName},
      {"non-token byte in the name", kGet + "Ho(st: a\r\n\r\n", S::Error, E::InvalidFieldName},
      {"byte >= 0x80 in the name", kGet + "H\xc3\xa9: a\r\n\r\n", S::Error, E::InvalidFieldName},
      {"control byte in the name", kGet + "Ho\x01st: a\r\n\r\n", S::Error, E::InvalidFieldName},
      {"field line without colon", kGet + "Host\r\n\r\n", S::Error, E::MissingColon},
      {"field line without colon, bare LF", kGet + "Host\n", S::Error, E::MissingColon},
      {"NUL in a value", kGet + std::string("A: b\0c\r\n\r\n", 10), S::Error, E::InvalidFieldValue},
      {"0x1f in a value", kGet + "A: b\x1f\r\n\r\n", S::Error, E::InvalidFieldValue},
      {"ESC in a value, past the first block", kGet + "A: " + v + "\x1b\r\n\r\n", S::Error,
       E::InvalidFieldValue},
      {"DEL in a value, past the first block", kGet + "A: " + v + "\x7f\r\n\r\n", S::Error,
       E::InvalidFieldValue},
      {"control byte after leading OWS", kGet + "A: \t\x0b\r\n\r\n", S::Error,
       E::InvalidFieldValue},
  };
}

TEST(ParseRequestHead, AcceptedForms) {
  for (const HeadCase& c : accepted_cases()) run_case(c);
}

TEST(ParseRequestHead, IncompleteHeads) {
  for (const HeadCase& c : incomplete_cases()) run_case(c);
}

TEST(ParseRequestHead, RefusedHeads) {
  for (const HeadCase& c : refused_cases()) run_case(c);
}

// Kept out of the tables because cut_points(0) gives no offsets, so the prefix and split passes
// would have nothing to run.
TEST(ParseRequestHead, EmptyInputIsIncomplete) {
  RequestHead head;
  const ParseResult r = parse_request_head(guarded_buffer().place(""), head);
  EXPECT_EQ(r.status, S::Incomplete);
  EXPECT_EQ(r.consumed, 0u);
}

TEST(ParseRequestHead, HeadIsResetBetweenCalls) {
  // The connection layer reuses one RequestHead for every request.
  RequestHead head;
  // This calls the parser directly because parse() would hand it a new RequestHead each time. The
  // first head leaves two fields and version 1.1 behind; anything carried over would show in the
  // second description as an extra field or a wrong version.
  const std::string first = kGet + "A: 1\r\nB: 2\r\n\r\n";
  ASSERT_EQ(parse_request_head(first, head).status, S::Complete);
  const std::string second = "POST /x HTTP/1.0\r\nC: 3\r\n\r\n";
  ASSERT_EQ(parse_request_head(second, head).status, S::Complete);
  EXPECT_EQ(describe(head), "POST /x 1.0 [C=3]");
}

// The rows are written by hand, so a new HttpError is checked for status and name only once it is
// added here.
TEST(HttpError, StatusAndName) {
  const struct {
    HttpError error;
    std::uint16_t status;
  } rows[] = {
      {E::TooManyFields, 431},
      {E::HeadTooLarge, 431},
      {E::InvalidMethod, 400},
      {E::InvalidTarget, 400},
      {E::InvalidVersion, 400},
      {E::MalformedRequestLine, 400},
      {E::BareLineFeed, 400},
      {E::BareCarriageReturn, 400},
      {E::InvalidFieldName, 400},
      {E::InvalidFieldValue, 400},
      {E::MissingColon, 400},
      {E::WhitespaceBeforeColon, 400},
      {E::ObsoleteLineFolding, 400},
      {E::TransferEncodingInHttp10, 400},
      {E::DuplicateTransferEncoding, 400},
      {E::UnsupportedTransferEncoding, 400},
      {E::TransferEncodingWithContentLength, 400},
      {E::DuplicateContentLength, 400},
      {E::InvalidContentLength, 400},
      {E::Http10PostWithoutLength, 400},
  };
  std::vector<std::string_view> names;
  for (const auto& row : rows) {
    EXPECT_EQ(status_for(row.error), row.status) << to_string(row.error);
    names.push_back(to_string(row.error));
  }
  // Each cause has a name of its own.
  std::sort(names.begin(), names.end());
  // Sorting has put equal names next to each other, so finding no equal neighbours proves that all
  // the listed names differ.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// Proves that the guard works. If reading past the placed bytes went unnoticed, an overread by the
// parser could slip through all the tables above.
TEST(GuardedBuffer, ReadingPastThePlacedBytesCrashes) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const std::span<const char> bytes = guarded_buffer().place("GET");
  // The read happens in a child process, so the crash does not end the test run. The volatile
  // variable keeps the compiler from removing a load whose result is unused.
  EXPECT_DEATH(
      {
        volatile char c = bytes.data()[bytes.size()];
        (void)c;
      },
      "");
}

}  // namespace
}  // namespace talomer::http
