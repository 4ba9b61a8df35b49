/*
 * Runs a byte-driven state machine over a chunked body, carrying only the state, the chunk count
 * and the digit flag from one call to the next. Line metadata is checked and dropped, while body
 * bytes are handed back as views into the caller's input, without a copy. The path cycles through
 * size line, data and the data's closing CR LF until a size of zero leads into the trailer
 * section. A caller drops the consumed bytes after each result and passes in what follows them.
 */
#include "http/chunked.hpp"

#include "common/ascii.hpp"
#include "http/grammar.hpp"

namespace talomer::http {

namespace {

using grammar::find_stop;
using grammar::is_tchar;
using grammar::is_ws;

// A size above this takes a fifth hex digit beyond 64 bits when shifted.
constexpr std::uint64_t kMaxSizeBeforeDigit = UINT64_MAX >> 4;

}  // namespace

ChunkedDecoder::Result ChunkedDecoder::decode(std::span<const char> input) noexcept {
  if (state_ == State::Done) return {Status::Done, 0, {}};
  if (state_ == State::Error) return {Status::Error, 0, {}};
  const char* const begin = input.data();
  const char* const end = begin + input.size();
  const char* p = begin;
  const auto error = [this]() noexcept -> Result {
    state_ = State::Error;
    return {Status::Error, 0, {}};
  };

  while (p != end) {
    const char c = *p;
    switch (state_) {
      case State::Size: {
        const int digit = hex_digit_value(c);
        if (digit >= 0) {
          // Bounded by its value, not by its digits: leading zeros are
          // valid, and a proxy may pass a chunk line on as it came.
          if (remaining_ > kMaxSizeBeforeDigit) return error();
          // remaining_ is 0 at the first digit, since Data is left only once it has counted down
          // to 0. For "1A" it becomes 1, then 1 * 16 + 10 = 26.
          remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(digit);
          size_started_ = true;
        } else if (!size_started_) {
          // Without this, a size line with no digit would leave remaining_ at 0 and pass for the
          // last chunk.
          return error();
        } else if (c == ';') {
          state_ = State::SizeExt;
        } else if (is_ws(c)) {
          state_ = State::SizeWs;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else {
          return error();
        }
        ++p;
        break;
      }
      case State::SizeWs:
        if (c == ';') {
          state_ = State::SizeExt;
        } else if (!is_ws(c)) {
          return error();
        }
        ++p;
        break;
      case State::SizeExt:
      case State::TrailerValue:
        // Skipped without being kept, so their length needs no bound here;
        // control bytes are refused as anywhere else in the message.
        p = find_stop<0x20>(p, end);
        // The state is kept when the input ends inside the text, so the next call resumes the same
        // scan.
        if (p == end) break;
        if (*p == '\r') {
          state_ = state_ == State::SizeExt ? State::SizeLf : State::TrailerLf;
        } else if (*p != '\t') {
          return error();
        }
        ++p;
        break;
      case State::SizeLf:
        if (c != '\n') return error();
        ++p;
        size_started_ = false;
        state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
        break;
      case State::Data: {
        const auto available = static_cast<std::uint64_t>(end - p);
        // With 10 bytes left and 4 available, 4 are returned, 6 remain and the state stays Data.
        // The minimum never exceeds the input's size, so the cast loses nothing.
        const auto take = static_cast<std::size_t>(std::min(remaining_, available));
        const char* const data = p;
        p += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataCr;
        return {Status::Data, static_cast<std::size_t>(p - begin), {data, take}};
      }
      case State::DataCr:
        if (c != '\r') return error();
        state_ = State::DataLf;
        ++p;
        break;
      case State::DataLf:
        if (c != '\n') return error();
        state_ = State::Size;
        ++p;
        break;
      case State::TrailerStart:
        if (c == '\r') {
          state_ = State::FinalLf;
        } else if (is_tchar(c)) {
          state_ = State::TrailerName;
        } else {
          return error();
        }
        ++p;
        break;
      case State::TrailerName:
        if (c == ':') {
          state_ = State::TrailerValue;
        } else if (!is_tchar(c)) {
          return error();
        }
        ++p;
        break;
      case State::TrailerLf:
        if (c != '\n') return error();
        state_ = State::TrailerStart;
        ++p;
        break;
      case State::FinalLf:
        if (c != '\n') return error();
        state_ = State::Done;
        ++p;
        return {Status::Done, static_cast<std::size_t>(p - begin), {}};
      case State::Done:
      case State::Error:
        break;  // left before the loop
    }
  }
  return {Status::NeedMore, input.size(), {}};
}

}  // namespace talomer::http
