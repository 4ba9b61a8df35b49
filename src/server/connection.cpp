#include "server/connection.hpp"

#include <sys/epoll.h>

#include <cassert>
#include <cstring>
#include <optional>

#include "http/response.hpp"

namespace talomer::server {

// The phases, what each waits for, its one deadline (armed on entry; those
// "without" a read or write start again at every byte) and what leaves it:
//
// phase             waits for                  deadline                leaves: on -> to
// FirstHead         the first head             5 s from entry, 408     head -> (A); bad head -> (E)
//                                                                      client's end -> released
// LaterHead         the rest of a later head   60 s from entry, 408    as FirstHead
// Idle              a byte of the next head    5 s from entry          byte -> LaterHead; expiry
//                                                                      -> Closing; end -> released
// Exchanging        the client to take its     60 s without a write    all out -> Idle, LaterHead
//                   answers                                            (input left) or released
//                                                                      (client's end); head -> (A)
// DroppingBody      the end of a chunked body  60 s without a read     its end -> Exchanging; bad
//                   no handler reads                                   chunk -> ClosingToLinger;
//                                                                      client's end -> Closing
// DroppingLastBody  the same                   60 s without a read     its end -> Closing; else as
//                                                                      DroppingBody
// Closing           the client to take the     60 s without a write    all out -> released, or
//                   last answers                                       Lingering if input is left
// ClosingToLinger   the same                   60 s without a write    all out -> Lingering
// Lingering         the client's end           5 s without a read,     its end, a failure or a
//                                              30 s in all             deadline -> released
//
// (A) The answer to a complete head: Exchanging; Closing when it says close;
// ClosingToLinger when it says close while its body is still arriving;
// DroppingBody, or DroppingLastBody when it says close, for a chunked body
// still arriving that the handler released.
// (E) An error answer (400, 431; 408 at a head deadline): ClosingToLinger,
// as the rest of the request may still be on its way.
// From every phase, a failed read or write, a forced stop or shedding for
// memory releases the connection at once. Between events the connection
// rests as rests_soundly() says (checked in debug builds).

namespace {

// No further response is taken while more than this many bytes wait to be sent.
constexpr std::size_t kMaxPendingOutput = 32767;
// The least input buffer a connection takes when it must read into its own.
constexpr std::size_t kInputChunk = 4096;
// Room for any response head this server writes, beyond its handler's fields
// and body: the status line, framing, connection and date fields, the blank
// line and a continue answer before it.
constexpr std::size_t kHeadRoom = 256;

// The body bytes of a request that have arrived by the time its handler
// runs; a chunked body is decoded in place so that its bytes are contiguous.
class BufferedBody final : public http::BodyReader {
 public:
  BufferedBody(const char* data, std::size_t size, bool complete, bool incomplete) noexcept
      : data_(data), size_(size), complete_(complete), incomplete_(incomplete) {}
  std::span<const char> available() const noexcept override {
    return {data_ + used_, size_ - used_};
  }
  void consume(std::size_t n) noexcept override { used_ += std::min(n, size_ - used_); }
  bool complete() const noexcept override { return complete_; }
  bool incomplete() const noexcept override { return incomplete_; }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t used_ = 0;
  bool complete_;
  bool incomplete_;
};

// An answer after which the connection closes says so (for HTTP/1.1
// "connection: close"; for HTTP/1.0 no keep-alive field), so that a client
// that keeps connections alive does not send its next request into it.
http::Disposition shown(http::Disposition d, bool closes) noexcept {
  return closes && d == http::Disposition::KeepAlive ? http::Disposition::Close : d;
}

using Phase = Connection::Phase;

// The deadline of each phase, from the table above.
std::optional<TimerKind> deadline_of(Phase p) noexcept {
  switch (p) {
    case Phase::FirstHead:
      return TimerKind::RequestHead;
    case Phase::LaterHead:
      return TimerKind::LaterHead;
    case Phase::Idle:
      return TimerKind::KeepAlive;
    case Phase::DroppingBody:
    case Phase::DroppingLastBody:
      return TimerKind::BodyProgress;
    case Phase::Exchanging:
    case Phase::Closing:
    case Phase::ClosingToLinger:
      return TimerKind::SendProgress;
    case Phase::Lingering:
      return TimerKind::LingerIdle;
    case Phase::Closed:
      break;
  }
  return std::nullopt;
}

bool dropping_body(Phase p) noexcept {
  return p == Phase::DroppingBody || p == Phase::DroppingLastBody;
}

// Whether input is parsed as request heads.
bool parsing(Phase p) noexcept {
  return p == Phase::FirstHead || p == Phase::Exchanging || p == Phase::Idle ||
         p == Phase::LaterHead;
}

}  // namespace

Connection::Connection(ConnectionContext& context) noexcept : ctx_(context) {
  deadline_.owner = this;
  linger_total_.owner = this;
  holder_.owner = this;
}

Connection::~Connection() {
  // Normally released before; the worker may be going away with it. Its
  // hooks must leave the worker's lists, which outlive it.
  if (phase_ != Phase::Closed) let_go(false);
}

template <class Attempt>
bool Connection::with_room(Attempt&& attempt) {
  // The budget is spent: the connections that hold memory and have made no
  // progress for longest give it back first. This one is not among them
  // while it asks.
  const bool was_holding = holder_.armed();
  ConnectionTimers::disarm(holder_);
  bool ok = attempt();
  while (!ok) {
    ConnectionTimer* victim = ctx_.holders.pop_front();
    if (!victim) break;
    victim->owner->shed();
    ok = attempt();
  }
  if (was_holding && phase_ != Phase::Closed) ctx_.holders.arm(holder_, {});
  return ok;
}

bool Connection::ensure_output(std::size_t more) {
  const std::size_t size = out_.size() + more;
  if (out_.capacity() >= BufferPool::kOutputBufferSize && size <= out_.capacity()) return true;
  return with_room([&] {
    if (out_.capacity() < BufferPool::kOutputBufferSize && !ctx_.buffers.take_output(out_)) {
      return false;
    }
    return ctx_.buffers.grow_output(out_, size);
  });
}

void Connection::start(UniqueFd fd) {
  const int raw = fd.get();
  socket_.adopt(std::move(fd));
  start(socket_);
  // Registered only after the first pass: a request that arrived with the
  // connection and closed it (a connection per request) never costs the
  // loop an entry. Adding reports the socket's current readiness as an
  // edge, so nothing that happened since the pass is missed.
  if (phase_ == Phase::Closed) return;
  // A socket the loop cannot watch could never be served further: let it go.
  if (!ctx_.loop.add(raw, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this).ok()) release();
}

void Connection::start(Transport& io) {
  io_ = &io;
  phase_ = Phase::FirstHead;
  // A connection that not even its own cost can be found for is refused.
  if (!with_room([&] { return ctx_.buffers.charge(kConnectionCost); })) {
    release();
    return;
  }
  charged_ = true;
  arm_deadline();  // the request-head deadline runs from now
  // Bytes may already be waiting: read before the first readiness event.
  readable_ = true;
  advance();
}

void Connection::on_events(std::uint32_t events) {
  if (phase_ == Phase::Closed) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP)) peer_done_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
  advance();
}

void Connection::on_timer(TimerKind kind) {
  // Entering a phase replaces the deadline, so one that runs out is always
  // the current phase's.
  assert(kind == TimerKind::LingerTotal ? phase_ == Phase::Lingering : deadline_of(phase_) == kind);
  switch (kind) {
    case TimerKind::RequestHead:
    case TimerKind::LaterHead:
      // A head that takes too long: answered 408, then closed.
      queue_error(408);
      break;
    case TimerKind::KeepAlive:
      // Nothing to write and nothing unread: closing releases it at once.
      enter(Phase::Closing);
      break;
    case TimerKind::BodyProgress:  // the client stopped sending its body
    case TimerKind::SendProgress:  // the client stopped reading its answers
    case TimerKind::LingerIdle:
    case TimerKind::LingerTotal:
      release();
      return;
  }
  advance();
}

void Connection::drop() noexcept {
  release();
}

void Connection::shed() noexcept {
  if (phase_ == Phase::Closed) return;
  if ((phase_ == Phase::FirstHead || phase_ == Phase::LaterHead) && pending_output() == 0) {
    // As when its time runs out: 408, and the connection closes.
    http::Response timeout;
    timeout.reset(408);
    ctx_.shed_answer.clear();
    http::write_response(ctx_.shed_answer, timeout,
                         http::ResponseContext{last_version_, shown(last_disposition_, true), false,
                                               ctx_.clock.text()});
    (void)io_->write(ctx_.shed_answer);
  }
  release(pending_output() > 0 || socket_charge_ > 0);
}

bool Connection::reading() const noexcept {
  switch (phase_) {
    case Phase::FirstHead:
    case Phase::Exchanging:
    case Phase::Idle:
    case Phase::LaterHead:
      // Answers waiting for the client hold further requests in the
      // kernel: a client that does not read gets nothing more buffered.
      if (pending_output() > 0) return false;
      [[fallthrough]];
    case Phase::DroppingBody:
    case Phase::DroppingLastBody:
      // Unparsed input at the bound: wait until the parser has made room.
      return !read_ended_ && buffered() < http::kMaxHeadBytes;
    case Phase::Closing:
    case Phase::ClosingToLinger:
    case Phase::Lingering:
    case Phase::Closed:
      return false;
  }
  return false;
}

void Connection::enter(Phase p) noexcept {
  if (phase_ == p) return;
  phase_ = p;
  ++moves_;
  arm_deadline();
}

void Connection::arm_deadline() noexcept {
  const std::optional<TimerKind> kind = deadline_of(phase_);
  if (!kind) {
    ConnectionTimers::disarm(deadline_);
    return;
  }
  const auto now = ctx_.clock.now();
  ctx_.deadlines[*kind].arm(deadline_, now);
  if (phase_ == Phase::Lingering) ctx_.deadlines[TimerKind::LingerTotal].arm(linger_total_, now);
}

void Connection::progressed(TimerKind measured) noexcept {
  // A deadline that bounds the time without progress starts again...
  ConnectionTimers& list = ctx_.deadlines[measured];
  if (deadline_.list == &list) list.arm(deadline_, ctx_.clock.now());
  // ... and when memory runs short, this connection is shed last.
  if (holder_.armed()) ctx_.holders.arm(holder_, {});
}

bool Connection::rests_soundly() noexcept {
  const std::optional<TimerKind> kind = deadline_of(phase_);
  if (deadline_.list != (kind ? &ctx_.deadlines[*kind] : nullptr)) return false;
  if (linger_total_.armed() != (phase_ == Phase::Lingering)) return false;
  if (on_scratch_) return false;
  switch (phase_) {
    case Phase::Exchanging:
    case Phase::Closing:
    case Phase::ClosingToLinger:
      // They wait only for the client to take its answers.
      return pending_output() > 0;
    case Phase::Idle:
      return pending_output() == 0 && buffered() == 0 && !read_ended_;
    case Phase::FirstHead:
    case Phase::LaterHead:
    case Phase::DroppingBody:
    case Phase::DroppingLastBody:
      return !read_ended_;
    case Phase::Lingering:
      return buffered() == 0;
    case Phase::Closed:
      return true;
  }
  return false;
}

void Connection::advance() {
  for (;;) {
    if (phase_ == Phase::Closed) return;
    if (phase_ == Phase::Lingering) {
      if (readable_) linger_read();
      break;
    }
    const std::uint64_t moves_before = moves_;
    read_input();
    if (phase_ == Phase::Closed) return;
    process_input();
    if (phase_ == Phase::Closed) return;
    if (pending_output() > 0 && writable_) flush();
    if (phase_ == Phase::Closed) return;
    settle();
    if (phase_ == Phase::Closed) return;
    // Another turn only when this one changed something: a read, a parse, a
    // write or a new phase may have made room or work for another step.
    if (moves_ == moves_before) break;
  }
  // The scratch area is the worker's: nothing of it stays with the
  // connection after this turn.
  if (!move_off_scratch()) {
    shed();
    return;
  }
  // Nor does a buffer it does not need while it waits.
  give_back_buffers();
  sync_holding();
  assert(rests_soundly());
}

char* Connection::in_base() noexcept {
  return on_scratch_ ? ctx_.buffers.scratch().data() : in_.data.get();
}

std::size_t Connection::in_capacity() noexcept {
  return on_scratch_ ? ctx_.buffers.scratch().size() : in_.capacity;
}

bool Connection::ensure_input_space(bool unparsed_fresh_bytes) {
  if (!on_scratch_ && !in_.data && buffered() == 0) {
    on_scratch_ = true;
    in_begin_ = in_end_ = 0;
  }
  if (on_scratch_) {
    const std::span<char> scratch = ctx_.buffers.scratch();
    if (in_end_ < scratch.size()) return true;
    if (in_begin_ > 0) {
      std::memmove(scratch.data(), scratch.data() + in_begin_, buffered());
      in_end_ -= in_begin_;
      in_begin_ = 0;
      return true;
    }
    // Full of bytes not yet parsed: parse them first. Only a head longer
    // than the scratch area needs a buffer of the connection's own.
    if (unparsed_fresh_bytes || dropping_body(phase_)) return false;
    if (!move_off_scratch()) {
      shed();
      return false;
    }
  }
  if (!in_.data) {
    if (!with_room([&] { return (in_ = ctx_.buffers.take_input(kInputChunk)).data != nullptr; })) {
      shed();
      return false;
    }
  }
  if (in_end_ < in_.capacity) return true;
  if (in_begin_ > 0) {
    std::memmove(in_.data.get(), in_.data.get() + in_begin_, buffered());
    in_end_ -= in_begin_;
    in_begin_ = 0;
    return true;
  }
  // Full of unparsed bytes. Only a head still being received may need more
  // room, up to the head limit; body bytes are dropped before more are read.
  if (dropping_body(phase_) || in_.capacity >= http::kMaxHeadBytes) return false;
  InputBuffer bigger;
  if (!with_room([&] {
        return (bigger = ctx_.buffers.take_input(std::min(in_.capacity * 2, http::kMaxHeadBytes)))
                   .data != nullptr;
      })) {
    shed();
    return false;
  }
  std::memcpy(bigger.data.get(), in_.data.get(), in_end_);
  ctx_.buffers.give_input(std::move(in_));
  in_ = std::move(bigger);
  return true;
}

bool Connection::move_off_scratch() {
  if (!on_scratch_) return true;
  const std::size_t n = buffered();
  if (n == 0) {
    on_scratch_ = false;
    in_begin_ = in_end_ = 0;
    return true;
  }
  InputBuffer own;
  if (!with_room([&] { return (own = ctx_.buffers.take_input(n)).data != nullptr; })) {
    return false;
  }
  on_scratch_ = false;
  std::memcpy(own.data.get(), ctx_.buffers.scratch().data() + in_begin_, n);
  in_ = std::move(own);
  in_begin_ = 0;
  in_end_ = n;
  return true;
}

void Connection::read_input() {
  if (!readable_) return;
  bool got_data = false;
  while (reading()) {
    if (!ensure_input_space(got_data)) return;
    char* const into = in_base() + in_end_;
    const std::size_t space = in_capacity() - in_end_;
    const IoResult r = io_->read({into, space});
    switch (r.status) {
      case IoStatus::Done:
        if (std::memchr(into, '\n', r.bytes)) new_line_seen_ = true;
        in_end_ += r.bytes;
        ++moves_;
        got_data = true;
        // The first byte after an answer starts the next head.
        if (phase_ == Phase::Idle) enter(Phase::LaterHead);
        progressed(TimerKind::BodyProgress);
        // A short read emptied the socket; more data comes with a new edge
        // event, which saves the read that would only say "would block".
        // Unless the peer has finished sending: its end must still be read.
        if (r.bytes < space && !peer_done_) {
          readable_ = false;
          return;
        }
        continue;
      case IoStatus::End:
        read_ended_ = true;
        readable_ = false;
        ++moves_;
        return;
      case IoStatus::WouldBlock:
        readable_ = false;
        return;
      case IoStatus::Reset:
        if (got_data) {
          // A reset right after data: the client is gone, but what it sent
          // is still answered as far as possible.
          read_ended_ = true;
          readable_ = false;
          ++moves_;
          return;
        }
        release();
        return;
      case IoStatus::Failed:
        release();
        return;
    }
  }
}

void Connection::process_input() {
  for (;;) {
    if (dropping_body(phase_)) {
      drop_chunked_body();
      if (dropping_body(phase_)) return;
      continue;
    }
    if (!parsing(phase_)) return;
    if (pending_output() > kMaxPendingOutput) return;
    if (buffered() == 0) return;
    // The parser only learns something new once a line has ended, or when
    // the buffer reached the head limit; re-parsing on every byte would be
    // quadratic under a slow client.
    if (!new_line_seen_ && buffered() < http::kMaxHeadBytes) return;

    // The worker's head record is reused: it holds 96 field slots, too many
    // to set up again for every request.
    http::RequestHead& head = ctx_.head;
    const http::ParseResult r = http::parse_request_head({in_data(), buffered()}, head);
    switch (r.status) {
      case http::ParseStatus::Incomplete:
        new_line_seen_ = false;
        consume_input(r.consumed);
        return;
      case http::ParseStatus::Error:
        queue_error(http::status_for(r.error));
        return;
      case http::ParseStatus::Complete:
        handle_request(head, r.consumed);
        // The rest of the buffer may hold the next request already.
        new_line_seen_ = true;
        break;
    }
  }
}

void Connection::handle_request(const http::RequestHead& head, std::size_t head_bytes) {
  http::RequestInfo info;
  if (http::HttpError e = http::analyze_head(head, info); e != http::HttpError::None) {
    queue_error(http::status_for(e));
    return;
  }
  last_version_ = head.version;
  last_disposition_ = info.disposition;

  char* body_start = in_base() + in_begin_ + head_bytes;
  const std::size_t after_head = buffered() - head_bytes;
  std::size_t body_size = 0;     // bytes of body visible to the handler
  std::size_t raw_consumed = 0;  // bytes after the head that belong to the body
  bool body_complete = false;
  chunked_ = http::ChunkedDecoder{};
  switch (info.framing) {
    case http::BodyFraming::None:
      body_complete = true;
      break;
    case http::BodyFraming::ContentLength:
      body_size = std::size_t(std::min<std::uint64_t>(info.content_length, after_head));
      raw_consumed = body_size;
      body_complete = body_size == info.content_length;
      break;
    case http::BodyFraming::UntilClose:
      body_size = after_head;
      raw_consumed = after_head;
      body_complete = read_ended_;
      break;
    case http::BodyFraming::Chunked: {
      // Decode in place: data pieces move down over the chunk framing.
      std::size_t src = 0;
      while (src < after_head) {
        auto res = chunked_.decode({body_start + src, after_head - src});
        if (res.status == http::ChunkedDecoder::Status::Data) {
          std::memmove(body_start + body_size, res.data.data(), res.data.size());
          body_size += res.data.size();
        }
        src += res.consumed;
        if (res.status != http::ChunkedDecoder::Status::Data) break;
      }
      raw_consumed = src;
      body_complete = chunked_.done();
      break;
    }
  }

  // Whether the connection ends after this answer, known before it is
  // written so that the answer can say so.
  const bool chunked_rest = info.framing == http::BodyFraming::Chunked && !body_complete;
  const bool body_arriving = !body_complete && !chunked_rest;
  const bool nothing_further = read_ended_ && buffered() == head_bytes + raw_consumed;
  const bool closes = info.disposition != http::Disposition::KeepAlive || body_arriving ||
                      ctx_.stopping || (nothing_further && !chunked_rest);

  BufferedBody body(body_start, body_size, body_complete, read_ended_ && !body_complete);
  http::Request request;
  request.method = head.method;
  request.target = head.target;
  request.version = head.version;
  request.headers = head.headers();
  request.body = info.framing == http::BodyFraming::None ? nullptr : &body;

  http::Response& response = ctx_.response;
  response.reset(200);
  ctx_.service.dispatch(request, response);
  std::size_t answer_bound = kHeadRoom + response.body().size();
  for (const http::HeaderField& f : response.headers()) {
    answer_bound += f.name.size() + f.value.size() + 4;
  }
  if (!ensure_output(answer_bound)) {
    shed();
    return;
  }
  if (info.expect_continue) out_.append(http::kContinueAnswer);
  http::write_response(out_, response,
                       http::ResponseContext{last_version_, shown(info.disposition, closes),
                                             info.is_head, ctx_.clock.text()});

  // The handler has returned: its view of the request and body ends here.
  consume_input(head_bytes + raw_consumed);
  if (chunked_rest) {
    // A released chunked body is read to its end and dropped; then the
    // connection goes on, or closes if this answer said so.
    enter(closes ? Phase::DroppingLastBody : Phase::DroppingBody);
  } else if (closes) {
    // A body still arriving is never parsed as requests: the client is
    // still sending it, so the close lingers.
    enter(body_arriving ? Phase::ClosingToLinger : Phase::Closing);
  } else {
    enter(Phase::Exchanging);
  }
}

void Connection::drop_chunked_body() {
  while (buffered() > 0) {
    auto res = chunked_.decode({in_data(), buffered()});
    if (res.status == http::ChunkedDecoder::Status::Error) {
      // The answer has gone out or is going out, and the client is still
      // sending: write what is pending and linger rather than reset.
      consume_input(buffered());
      enter(Phase::ClosingToLinger);
      return;
    }
    consume_input(res.consumed);
    if (res.status == http::ChunkedDecoder::Status::Done) {
      new_line_seen_ = true;
      enter(phase_ == Phase::DroppingLastBody ? Phase::Closing : Phase::Exchanging);
      return;
    }
    if (res.status == http::ChunkedDecoder::Status::NeedMore) break;
  }
}

void Connection::queue_error(std::uint16_t status) {
  if (!ensure_output(kHeadRoom)) {
    shed();
    return;
  }
  http::Response& response = ctx_.response;
  response.reset(status);
  http::write_response(out_, response,
                       http::ResponseContext{last_version_, shown(last_disposition_, true), false,
                                             ctx_.clock.text()});
  // The request was cut short: the rest of it may still be on its way.
  enter(Phase::ClosingToLinger);
}

void Connection::flush() {
  while (pending_output() > 0) {
    const IoResult r = io_->write({out_.data() + out_sent_, pending_output()});
    if (r.status == IoStatus::Done) {
      out_sent_ += r.bytes;
      ++moves_;
      progressed(TimerKind::SendProgress);
      continue;
    }
    if (r.status == IoStatus::WouldBlock) {
      writable_ = false;
      // The kernel's queues of this socket are full, or about to be: they
      // count against the budget until the client has taken its answers,
      // with whatever input the kernel had taken before reading paused.
      if (socket_charge_ == 0) {
        const std::size_t charge = ctx_.blocked_socket + io_->hold_input();
        if (!with_room([&] { return ctx_.buffers.charge(charge); })) {
          shed();
          return;
        }
        socket_charge_ = charge;
      }
      return;
    }
    // A write that takes nothing, or fails: the peer is gone.
    release();
    return;
  }
  out_.clear();
  out_sent_ = 0;
}

void Connection::settle() {
  // Unparsed lines wait for the next turn of the loop, which parses them
  // now that the output has room.
  const bool input_settled = buffered() == 0 || !new_line_seen_;
  switch (phase_) {
    case Phase::FirstHead:
    case Phase::LaterHead:
    case Phase::Idle:
      // The client's stream ended without a complete request: nothing to answer.
      if (read_ended_ && input_settled) release();
      return;
    case Phase::Exchanging:
      if (pending_output() > 0 || !input_settled) return;
      if (read_ended_) {
        // Everything complete was answered (half-close is allowed).
        release();
      } else if (buffered() > 0) {
        enter(Phase::LaterHead);
      } else {
        enter(Phase::Idle);
        give_back_buffers();
        // Every answer has gone: what the kernel still holds is on its way.
        if (socket_charge_ > 0) {
          ctx_.buffers.uncharge(socket_charge_);
          socket_charge_ = 0;
        }
      }
      return;
    case Phase::DroppingBody:
    case Phase::DroppingLastBody:
      if (read_ended_) {
        // The stream ended inside the body: nothing more can come.
        enter(Phase::Closing);
      }
      return;
    case Phase::Closing:
    case Phase::ClosingToLinger:
      if (pending_output() == 0) close_now(phase_ == Phase::ClosingToLinger);
      return;
    case Phase::Lingering:
    case Phase::Closed:
      return;
  }
}

void Connection::close_now(bool client_may_send) {
  // The client has sent everything: releasing the socket at once sends the
  // same end of stream as shutting down its sending side first, one system
  // call fewer.
  if (read_ended_) {
    release();
    return;
  }
  // Unread input makes the kernel answer the close with a reset, which can
  // destroy the answer before the client has read it. So when the client
  // may still be sending (or has sent what was not read), read and drop
  // until it is done, within bounds; otherwise release at once.
  const bool expect_more = client_may_send || buffered() > 0;
  if (!expect_more && !readable_) {
    release();
    return;
  }
  io_->shutdown_write();
  in_begin_ = in_end_ = 0;
  give_back_buffers();
  enter(Phase::Lingering);
  // Readiness with nothing waiting after all, and nothing on its way.
  if (!linger_read() && !expect_more) release();
}

bool Connection::linger_read() {
  const std::span<char> scratch = ctx_.buffers.scratch();
  bool got_data = false;
  for (;;) {
    const IoResult r = io_->read(scratch);
    if (r.status == IoStatus::Done) {
      got_data = true;
      progressed(TimerKind::LingerIdle);
      continue;
    }
    if (r.status == IoStatus::WouldBlock) {
      readable_ = false;
    } else {
      release();  // end of stream or error: done
    }
    return got_data;
  }
}

void Connection::consume_input(std::size_t n) noexcept {
  if (n > 0) ++moves_;
  in_begin_ += n;
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
}

void Connection::give_back_buffers() noexcept {
  if (buffered() == 0 && in_.data) {
    in_begin_ = in_end_ = 0;
    ctx_.buffers.give_input(std::move(in_));
  }
  if (pending_output() == 0) {
    out_sent_ = 0;
    ctx_.buffers.give_output(std::move(out_));
  }
}

std::size_t Connection::held() const noexcept {
  std::size_t bytes = in_.capacity;
  if (out_.capacity() >= BufferPool::kOutputBufferSize) bytes += out_.capacity();
  bytes += socket_charge_;
  return bytes;
}

void Connection::sync_holding() noexcept {
  const bool holding =
      in_.data || out_.capacity() >= BufferPool::kOutputBufferSize || socket_charge_ > 0;
  if (!holding) {
    ConnectionTimers::disarm(holder_);
  } else if (!holder_.armed()) {
    // At the back, as the latest to have made progress (see progressed()).
    ctx_.holders.arm(holder_, {});
  }
}

void Connection::let_go(bool abort) noexcept {
  ConnectionTimers::disarm(deadline_);
  ConnectionTimers::disarm(linger_total_);
  ConnectionTimers::disarm(holder_);
  if (abort) {
    io_->abort();
  } else {
    io_->close();
  }
  phase_ = Phase::Closed;
  on_scratch_ = false;
  in_begin_ = in_end_ = 0;
  out_.clear();
  out_sent_ = 0;
  give_back_buffers();
  if (charged_) ctx_.buffers.uncharge(kConnectionCost);
  if (socket_charge_ > 0) ctx_.buffers.uncharge(socket_charge_);
  charged_ = false;
  socket_charge_ = 0;
}

void Connection::release(bool abort) noexcept {
  if (phase_ == Phase::Closed) return;
  let_go(abort);
  ctx_.owner.connection_closed(*this);
}

}  // namespace talomer::server
