// Chunked body decoding: a table of bodies, each fed whole, byte by byte and
// in two parts split at every offset.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/chunked.hpp"
#include "http/parser.hpp"
#include "support/guard_page.hpp"

namespace talomer::http {
namespace {

using Status = ChunkedDecoder::Status;
// The largest std::size_t, which no input in these tables can reach as a length, so it can stand
// for "all of the input" without clashing with a real offset.
constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

// One row of a test table. A row for Status::Error sets only the first three members, because
// expect_outcome compares neither data nor consumed after an error.
struct ChunkedCase {
  const char* why;
  std::string input;
  Status status;                  // how feeding all of `input` ends
  std::string data = {};          // decoded bytes (Done and NeedMore)
  // Set by hand only where bytes follow the body: "5\r\nhello\r\n0\r\n\r\n" is 3 + 5 + 2 + 3 + 2 =
  // 15 bytes, so a request behind it starts at 15.
  std::size_t consumed = kWhole;  // Done: where the body ends; kWhole is input.size()
};

// What feed saw over all its decode calls: the last status, the pieces of data joined in order,
// and the sum of the consumed counts.
struct Outcome {
  Status status = Status::NeedMore;
  std::string data;
  std::size_t consumed = 0;  // of the whole input
};

// Feeds the input as it becomes available at each of `arrivals` (increasing
// lengths, the last one input.size()), like a connection whose reads end
// there. Every call sees exactly the unconsumed bytes, against the guard page.
Outcome feed(std::string_view input, const std::vector<std::size_t>& arrivals) {
  // One decoder serves all arrivals, so its state has to survive a cut anywhere, even between the
  // digits of a size or between CR and LF.
  ChunkedDecoder decoder;
  Outcome out;
  for (std::size_t available : arrivals) {
    for (;;) {
      // out.consumed never passes `available` while the expectations below hold, so the
      // subtraction does not wrap. It may be 0: after "5\r\nhel" yields its data, the next round
      // passes an empty span and expects NeedMore.
      const std::span<const char> bytes =
          testing::guarded_buffer().place(input.substr(out.consumed, available - out.consumed));
      const ChunkedDecoder::Result r = decoder.decode(bytes);
      EXPECT_LE(r.consumed, bytes.size());
      out.status = r.status;
      out.consumed += r.consumed;
      if (r.status == Status::Data) {
        EXPECT_GT(r.data.size(), 0u);
        // The decoder returns a view into the bytes it was just given, not a copy. It must also
        // lie within the part reported as consumed, or the same data would be offered again in the
        // next round.
        EXPECT_TRUE(r.data.data() >= bytes.data() &&
                    r.data.data() + r.data.size() <= bytes.data() + r.consumed);
        // EXPECT_GT only records a failure. Without this return, a decoder that kept answering
        // Data with nothing in it would loop here forever.
        if (r.data.empty()) return out;
        // Copied now, since r.data points into this round's placed bytes and the next round calls
        // place again.
        out.data.append(r.data.data(), r.data.size());
        continue;
      }
      if (r.status == Status::NeedMore) {
        EXPECT_EQ(r.consumed, bytes.size()) << "NeedMore leaves nothing behind";
        break;
      }
      // Only Done and Error get this far, and done() has to tell them apart.
      EXPECT_EQ(decoder.done(), r.status == Status::Done);
      // Both ends are final.
      const ChunkedDecoder::Result again = decoder.decode(bytes.subspan(r.consumed));
      // When the whole input is fed at once, the bytes offered again are those behind the end,
      // such as the next request. A finished decoder must repeat its status and take none of them.
      EXPECT_EQ(again.status, r.status);
      EXPECT_EQ(again.consumed, 0u);
      return out;
    }
  }
  // Reached when the arrivals run out while the decoder still wants more, which is how the
  // truncated bodies end.
  return out;
}

// `how` names the way of feeding, so that a failure shows which split caused it. ASSERT_EQ leaves
// only this function; run_case goes on with its next feed.
void expect_outcome(const ChunkedCase& c, const Outcome& got, const std::string& how) {
  ASSERT_EQ(got.status, c.status) << how;
  // Data may have been delivered before the error shows: "5\r\nhelloX" gives "hello" first.
  // Neither that data nor the offset is compared.
  if (c.status == Status::Error) return;
  EXPECT_EQ(got.data, c.data) << how;
  const std::size_t consumed = c.consumed == kWhole ? c.input.size() : c.consumed;
  EXPECT_EQ(got.consumed, consumed) << how;
}

// Feeds an input of n bytes n + 1 times: once whole, once byte by byte and at n - 1 splits. The 5
// bytes of "0\r\n\r\n" make 6 feeds, and all must agree with the row.
void run_case(const ChunkedCase& c) {
  SCOPED_TRACE(c.why);
  const std::size_t n = c.input.size();
  expect_outcome(c, feed(c.input, {n}), "whole");
  std::vector<std::size_t> bytewise;
  // Arrivals are total lengths, not increments, so one byte at a time is 1, 2, 3 up to n.
  for (std::size_t k = 1; k <= n; ++k) bytewise.push_back(k);
  expect_outcome(c, feed(c.input, bytewise), "byte by byte");
  // k stays between 1 and n - 1, so neither part is empty.
  for (std::size_t k = 1; k < n; ++k) {
    expect_outcome(c, feed(c.input, {k, n}), "split at " + std::to_string(k));
  }
}

const std::string kNext = "GET /next HTTP/1.1\r\n\r\n";

TEST(ChunkedDecoder, ValidBodies) {
  // 3000 is bb8 in hexadecimal (11 * 256 + 11 * 16 + 8), the size written in the row that uses it.
  // A change to one needs the other.
  const std::string big(3000, 'z');
  const ChunkedCase cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", Status::Done, "hello"},
      {"empty body", "0\r\n\r\n", Status::Done, ""},
      {"several chunks, hex in both cases",
       "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n1\r\n!\r\n0\r\n\r\n", Status::Done,
       "0123456789abcdefghijk!"},
      {"chunk data may hold CR, LF and NUL", std::string("4\r\n\r\n\0x\r\n0\r\n\r\n", 14),
       Status::Done, std::string("\r\n\0x", 4)},
      {"a large chunk", "bb8\r\n" + big + "\r\n0\r\n\r\n", Status::Done, big},
      {"leading zeros, 16 digits in all", "0000000000000005\r\nhello\r\n0\r\n\r\n", Status::Done,
       "hello"},
      // The size is bounded by its value: a proxy may forward a chunk line
      // as it came, zeros and all.
      {"leading zeros, 20 digits in all", "00000000000000000005\r\nhello\r\n0\r\n\r\n",
       Status::Done, "hello"},
      {"a last chunk of many zeros", std::string(64, '0') + "\r\n\r\n", Status::Done, ""},
      {"extensions are skipped", "5;name=value;flag\r\nhello\r\n0;last=\"x y\"\r\n\r\n",
       Status::Done, "hello"},
      {"whitespace before the extension", "5 \t;a=b\r\nhello\r\n0\r\n\r\n", Status::Done, "hello"},
      {"HTAB and bytes >= 0x80 in an extension", "5;a=\"\t\xc3\xa9\"\r\nhello\r\n0\r\n\r\n",
       Status::Done, "hello"},
      {"trailer fields are skipped",
       "5\r\nhello\r\n0\r\nX-Checksum: abc\r\nEmpty:\r\nY:\tv\xc3\xa9 w\r\n\r\n", Status::Done,
       "hello"},
      {"the next request follows the body", "5\r\nhello\r\n0\r\n\r\n" + kNext, Status::Done,
       "hello", 15},
      {"the next request follows trailers", "0\r\nA: b\r\n\r\n" + kNext, Status::Done, "", 11},
      {"truncated inside data: what arrived is delivered", "5\r\nhel", Status::NeedMore, "hel"},
      {"truncated inside the trailers", "1\r\nx\r\n0\r\nA: b", Status::NeedMore, "x"},
  };
  for (const ChunkedCase& c : cases) run_case(c);
}

// Each input carries enough bytes to prove the fault, because a prefix that could still become
// valid gives NeedMore. That is why "5\r\nhello\rX" needs its X. A size too large takes "hell\r"
// as its five bytes and fails on the LF that stands where CR is due.
TEST(ChunkedDecoder, MalformedBodies) {
  const ChunkedCase cases[] = {
      {"empty chunk size", "\r\nhello\r\n0\r\n\r\n", Status::Error},
      {"extension without a size", ";a\r\nhello\r\n0\r\n\r\n", Status::Error},
      {"non-hex size", "g\r\n", Status::Error},
      {"hex digits then a letter", "5x\r\nhello\r\n", Status::Error},
      {"signed size", "-5\r\nhello\r\n", Status::Error},
      {"0x prefix", "0x5\r\nhello\r\n", Status::Error},
      {"17 digits could overflow 64 bits", "10000000000000000\r\n", Status::Error},
      {"17 digits after leading zeros", "0010000000000000000\r\n", Status::Error},
      {"whitespace after the size without extension", "5 \r\nhello\r\n0\r\n\r\n", Status::Error},
      {"whitespace before the size", " 5\r\nhello\r\n", Status::Error},
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", Status::Error},
      {"bare CR after the size", "5\rhello\r\n", Status::Error},
      {"control byte in an extension", "5;a\x01\r\nhello\r\n", Status::Error},
      {"DEL in an extension", "5;a\x7f\r\nhello\r\n", Status::Error},
      {"bare LF ends an extension", "5;a\nhello\r\n0\r\n\r\n", Status::Error},
      {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", Status::Error},
      {"data shorter than its size", "5\r\nhell\r\n0\r\n\r\n", Status::Error},
      {"bare LF after data", "5\r\nhello\n0\r\n\r\n", Status::Error},
      {"CR without LF after data", "5\r\nhello\rX", Status::Error},
      {"no CRLF between chunks", "5\r\nhello0\r\n\r\n", Status::Error},
      {"bare LF as the final line", "0\r\n\n", Status::Error},
      {"bare CR as the final line", "0\r\n\rX", Status::Error},
      {"trailer line folding", "0\r\nA: b\r\n c\r\n\r\n", Status::Error},
      {"trailer without colon", "0\r\nA\r\n\r\n", Status::Error},
      {"trailer with whitespace before the colon", "0\r\nA : b\r\n\r\n", Status::Error},
      {"trailer with an empty name", "0\r\n: b\r\n\r\n", Status::Error},
      {"control byte in a trailer value", "0\r\nA: b\x02\r\n\r\n", Status::Error},
      {"bare LF ends a trailer", "0\r\nA: b\n\r\n", Status::Error},
      {"CR without LF after a trailer", "0\r\nA: b\rX\r\n\r\n", Status::Error},
  };
  for (const ChunkedCase& c : cases) run_case(c);
}

TEST(ChunkedDecoder, PipelinedRequestParsesAfterTheBody) {
  const std::string bytes = "3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n" + kNext;
  const Outcome body = feed(bytes, {bytes.size()});
  ASSERT_EQ(body.status, Status::Done);
  EXPECT_EQ(body.data, "abc");
  RequestHead head;
  const std::string_view rest = std::string_view(bytes).substr(body.consumed);
  const ParseResult next = parse_request_head(testing::guarded_buffer().place(rest), head);
  ASSERT_EQ(next.status, ParseStatus::Complete);
  EXPECT_EQ(next.consumed, kNext.size());
  // head.target is a view into the placed bytes, so it is compared before anything else is placed
  // in the buffer.
  EXPECT_EQ(head.target, "/next");
}

TEST(ChunkedDecoder, LargestSizeIsAccepted) {
  // 16 significant hex digits: the size fits, leading zeros or not; the
  // decoder then waits for that much data.
  ChunkedDecoder decoder;
  const std::string bytes = "0000FFFFFFFFFFFFFFFF\r\nab";
  const auto r = decoder.decode(testing::guarded_buffer().place(bytes));
  ASSERT_EQ(r.status, Status::Data);
  EXPECT_EQ(std::string_view(r.data.data(), r.data.size()), "ab");
  // The size is 2^64 - 1 and two bytes have arrived, so 2^64 - 3 are still due and an empty input
  // must give NeedMore, not Done.
  EXPECT_EQ(decoder.decode({}).status, Status::NeedMore);
}

}  // namespace
}  // namespace talomer::http
