// libFuzzer target: the incremental chunked-body decoder.
//
// The first input byte picks where the rest is split in two; the rest is
// decoded whole, in those two pieces and byte by byte. Checked on every call:
// `consumed` stays within the input given, data views lie inside it and end
// where `consumed` ends, NeedMore takes everything, and Done and Error are
// final. Across the three feeds: the same decoded bytes, the same final
// status and, once Done, the same end of the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "http/chunked.hpp"

namespace {

using Decoder = talomer::http::ChunkedDecoder;
using Status = Decoder::Status;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  Status status = Status::NeedMore;
  std::string data;            // the decoded body bytes, concatenated
  std::size_t body_bytes = 0;  // Done: offset right after the final CR LF
};

// Feeds `piece` the way a connection does: call again with what is left
// after each Data, stop at NeedMore, Done or Error.
void feed(Decoder& decoder, std::span<const char> whole_piece, std::size_t piece_offset,
          Outcome& out) {
  // An exact-size heap copy: reading past the piece is an ASan report.
  std::unique_ptr<char[]> copy(new char[whole_piece.empty() ? 1 : whole_piece.size()]);
  if (!whole_piece.empty()) std::memcpy(copy.get(), whole_piece.data(), whole_piece.size());
  const char* const begin = copy.get();
  const char* const end = begin + whole_piece.size();

  std::size_t at = 0;
  for (;;) {
    const std::span<const char> input{begin + at, whole_piece.size() - at};
    const Decoder::Result r = decoder.decode(input);
    check(r.consumed <= input.size());
    switch (r.status) {
      case Status::Data:
        check(!r.data.empty());
        check(r.data.data() >= input.data() && r.data.data() + r.data.size() <= end);
        check(r.data.data() + r.data.size() == input.data() + r.consumed);
        out.data.append(r.data.data(), r.data.size());
        at += r.consumed;
        break;
      case Status::NeedMore:
        check(r.consumed == input.size() && r.data.empty());
        out.status = Status::NeedMore;
        return;
      case Status::Done:
        check(r.data.empty() && r.consumed > 0);
        check(decoder.done());
        out.status = Status::Done;
        out.body_bytes = piece_offset + at + r.consumed;
        at += r.consumed;
        break;
      case Status::Error:
        check(r.consumed == 0 && r.data.empty() && !decoder.done());
        out.status = Status::Error;
        break;
    }
    if (r.status == Status::Done || r.status == Status::Error) {
      // Final: the rest of this piece, and an arbitrary further input, are
      // left alone.
      const Status final_status = r.status;
      const Decoder::Result again = decoder.decode({begin + at, whole_piece.size() - at});
      check(again.status == final_status && again.consumed == 0 && again.data.empty());
      const char extra[] = "0\r\n\r\n";
      const Decoder::Result more = decoder.decode({extra, sizeof extra - 1});
      check(more.status == final_status && more.consumed == 0 && more.data.empty());
      return;
    }
  }
}

Outcome decode_in_pieces(std::span<const char> body, std::span<const std::size_t> cuts) {
  Decoder decoder;
  Outcome out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
    feed(decoder, body.subspan(from, to - from), from, out);
    if (out.status != Status::NeedMore) break;
    from = to;
  }
  return out;
}

bool same(const Outcome& a, const Outcome& b) {
  return a.status == b.status && a.data == b.data && a.body_bytes == b.body_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const char> body{reinterpret_cast<const char*>(bytes) + 1, size - 1};

  const Outcome whole = decode_in_pieces(body, {});
  check(whole.body_bytes <= body.size());
  // Decoded data is never larger than what it was decoded from.
  check(whole.data.size() <= body.size());

  const std::size_t split = body.size() * bytes[0] / 255;
  const std::size_t two[] = {split};
  check(same(decode_in_pieces(body, two), whole));

  Decoder bytewise;
  Outcome one_by_one;
  for (std::size_t i = 0; i < body.size(); ++i) {
    feed(bytewise, body.subspan(i, 1), i, one_by_one);
    if (one_by_one.status != Status::NeedMore) break;
  }
  if (body.empty()) one_by_one.status = Status::NeedMore;
  check(same(one_by_one, whole));
  return 0;
}
