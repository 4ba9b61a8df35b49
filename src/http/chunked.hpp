#pragma once
// The HTTP/1.1 chunked transfer coding, decoded in place over byte spans.
// Nothing here allocates, reads a socket or a clock.

#include <cstddef>
#include <cstdint>
#include <span>

namespace talomer::http {

// Incremental decoder of the HTTP/1.1 chunked transfer coding. It keeps its
// position in the grammar between calls, so the caller never buffers chunk
// metadata: every byte given is either consumed or left for the next call.
// Strict reading: CR LF line ends only; chunk size of one or more hex digits
// whose value fits in 64 bits (any number of leading zeros); SP/HTAB after the
// size only before ";"; chunk extensions are skipped unparsed but refuse
// control bytes other than HTAB; trailer fields need a token name and a
// colon, their values refuse control bytes other than HTAB, and they are
// skipped. Any violation is Error, and the decoder stays in Error.
class ChunkedDecoder {
 public:
  enum class Status : std::uint8_t { NeedMore, Data, Done, Error };
  struct Result {
    Status status = Status::NeedMore;
    std::size_t consumed = 0;    // bytes of input used by this call
    std::span<const char> data;  // Data: decoded body bytes, a view into input
  };

  // Decodes from the start of `input`. Returns at most one piece of body data
  // per call (Data, `consumed` ending right after it); call again with the
  // rest. NeedMore consumes all of `input`. Done once the last chunk and the
  // trailer section have been consumed; `consumed` then ends right after the
  // final CR LF, so the bytes of a pipelined request follow. Once Done or
  // Error, every call returns the same status with nothing consumed.
  Result decode(std::span<const char> input) noexcept;
  bool done() const noexcept { return state_ == State::Done; }
  bool failed() const noexcept { return state_ == State::Error; }

 private:
  enum class State : std::uint8_t {
    Size,     // hex digits of the chunk size
    SizeWs,   // SP/HTAB after the size, before ";"
    SizeExt,  // chunk extensions, up to CR
    SizeLf,
    Data,
    DataCr,
    DataLf,
    TrailerStart,  // start of a trailer field or of the final empty line
    TrailerName,
    TrailerValue,  // after the colon, up to CR
    TrailerLf,
    FinalLf,
    Done,
    Error
  };
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;  // chunk size being read, then bytes left
  bool size_started_ = false;    // a hex digit of the current size was read
};

}  // namespace talomer::http
