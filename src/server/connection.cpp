#include "server/connection.hpp"

#include <sys/epoll.h>

#include <cstring>

#include "http/response.hpp"

namespace talomer::server {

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
  rearm_ = true;  // the request-head deadline runs from now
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
  switch (kind) {
    case TimerKind::RequestHead:
    case TimerKind::LaterHead:
      // A head that takes too long: answered 408, then closed.
      if (phase_ == Phase::FirstHead || phase_ == Phase::LaterHead) queue_error(408);
      break;
    case TimerKind::KeepAlive:
      if (phase_ == Phase::Idle) {
        after_keep_alive_ = true;
        enter(Phase::Closing);
      }
      break;
    case TimerKind::BodyProgress:  // the client stopped sending its body
    case TimerKind::SendProgress:  // the client stopped reading its answers
    case TimerKind::Disconnect:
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
  release(pending_output() > 0 || socket_charged_);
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
      // Unparsed input at the bound: wait until the parser has made room.
      return !read_ended_ && buffered() < http::kMaxHeadBytes;
    case Phase::Closing:
    case Phase::Lingering:
    case Phase::Closed:
      return false;
  }
  return false;
}

void Connection::enter(Phase p) noexcept {
  if (phase_ == p) return;
  phase_ = p;
  rearm_ = true;
  ++moves_;
}

void Connection::advance() {
  for (;;) {
    if (phase_ == Phase::Closed) return;
    if (phase_ == Phase::Lingering) {
      linger_read();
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
  sync_deadline();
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
    if (unparsed_fresh_bytes || phase_ == Phase::DroppingBody) return false;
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
  if (phase_ == Phase::DroppingBody || in_.capacity >= http::kMaxHeadBytes) return false;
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
        read_progress_ = true;
        // The first byte after an answer starts the next head.
        if (phase_ == Phase::Idle) enter(Phase::LaterHead);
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
    if (phase_ == Phase::DroppingBody) {
      drop_chunked_body();
      if (phase_ == Phase::DroppingBody) return;
      continue;
    }
    if (phase_ == Phase::Closing || phase_ == Phase::Lingering || phase_ == Phase::Closed) return;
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
    close_after_body_ = closes;
    enter(Phase::DroppingBody);
  } else if (closes) {
    // A body still arriving is never parsed as requests: the client is
    // still sending it, so the close lingers.
    client_may_send_ = body_arriving;
    enter(Phase::Closing);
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
      client_may_send_ = true;
      enter(Phase::Closing);
      return;
    }
    consume_input(res.consumed);
    if (res.status == http::ChunkedDecoder::Status::Done) {
      new_line_seen_ = true;
      enter(close_after_body_ ? Phase::Closing : Phase::Exchanging);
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
  client_may_send_ = true;
  enter(Phase::Closing);
}

void Connection::flush() {
  while (pending_output() > 0) {
    const IoResult r = io_->write({out_.data() + out_sent_, pending_output()});
    if (r.status == IoStatus::Done) {
      out_sent_ += r.bytes;
      write_progress_ = true;
      ++moves_;
      continue;
    }
    if (r.status == IoStatus::WouldBlock) {
      writable_ = false;
      // The kernel's queues of this socket are full, or about to be: they
      // count against the budget until the client has taken its answers.
      if (!socket_charged_) {
        if (!with_room([&] { return ctx_.buffers.charge(ctx_.blocked_socket); })) {
          shed();
          return;
        }
        socket_charged_ = true;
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
      if (read_ended_ && input_settled) close_now();
      return;
    case Phase::Exchanging:
      if (pending_output() > 0 || !input_settled) return;
      if (read_ended_) {
        // Everything complete was answered (half-close is allowed).
        close_now();
      } else if (buffered() > 0) {
        enter(Phase::LaterHead);
      } else {
        enter(Phase::Idle);
        give_back_buffers();
        // Every answer has gone: what the kernel still holds is on its way.
        if (socket_charged_) {
          ctx_.buffers.uncharge(ctx_.blocked_socket);
          socket_charged_ = false;
        }
      }
      return;
    case Phase::DroppingBody:
      if (read_ended_) {
        // The stream ended inside the body: nothing more can come.
        enter(Phase::Closing);
      }
      return;
    case Phase::Closing:
      if (pending_output() == 0) close_now();
      return;
    case Phase::Lingering:
    case Phase::Closed:
      return;
  }
}

void Connection::close_now() {
  // Releasing the socket at once sends the same end of stream as shutting
  // down its sending side first, one system call fewer.
  if (read_ended_) {
    release();
    return;
  }
  // Unread input makes the kernel answer the close with a reset, which can
  // destroy the answer before the client has read it. So when the client
  // may still be sending (or has sent what was not read), read and drop
  // until it is done, within bounds; otherwise release at once.
  client_may_send_ |= buffered() > 0;
  if (!client_may_send_ && !readable_) {
    release();
    return;
  }
  io_->shutdown_write();
  in_begin_ = in_end_ = 0;
  give_back_buffers();
  enter(Phase::Lingering);  // the loop reads next
}

void Connection::linger_read() {
  const std::span<char> scratch = ctx_.buffers.scratch();
  for (;;) {
    const IoResult r = io_->read(scratch);
    if (r.status == IoStatus::Done) {
      read_progress_ = true;
      client_may_send_ = true;
      continue;
    }
    if (r.status == IoStatus::WouldBlock) {
      readable_ = false;
      // Nothing was waiting after all, and nothing is on its way.
      if (!client_may_send_) release();
      return;
    }
    release();  // end of stream or error: done
    return;
  }
}

void Connection::sync_deadline() noexcept {
  TimerKind want = TimerKind::RequestHead;
  bool needed = true;
  bool progress = false;
  switch (phase_) {
    case Phase::FirstHead:
      want = TimerKind::RequestHead;
      break;
    case Phase::LaterHead:
      want = TimerKind::LaterHead;
      break;
    case Phase::Idle:
      want = TimerKind::KeepAlive;
      break;
    case Phase::DroppingBody:
      want = TimerKind::BodyProgress;
      progress = read_progress_;
      break;
    case Phase::Exchanging:
    case Phase::Closing:
      if (after_keep_alive_) {
        want = TimerKind::Disconnect;
      } else {
        want = TimerKind::SendProgress;
        needed = pending_output() > 0;
        progress = write_progress_;
      }
      break;
    case Phase::Lingering:
      if (after_keep_alive_) {
        want = TimerKind::Disconnect;
      } else {
        want = TimerKind::LingerIdle;
        progress = read_progress_;
        if (!linger_total_.armed()) {
          ctx_.deadlines[TimerKind::LingerTotal].arm(linger_total_, ctx_.clock.now());
        }
      }
      break;
    case Phase::Closed:
      return;
  }
  ConnectionTimers& list = ctx_.deadlines[want];
  if (!needed) {
    ConnectionTimers::disarm(deadline_);
  } else if (deadline_.list != &list || progress || (rearm_ && want != TimerKind::Disconnect)) {
    list.arm(deadline_, ctx_.clock.now());
  }
  rearm_ = read_progress_ = write_progress_ = false;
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
  if (socket_charged_) bytes += ctx_.blocked_socket;
  return bytes;
}

void Connection::sync_holding() noexcept {
  const bool holding =
      in_.data || out_.capacity() >= BufferPool::kOutputBufferSize || socket_charged_;
  if (!holding) {
    ConnectionTimers::disarm(holder_);
  } else if (!holder_.armed() || read_progress_ || write_progress_) {
    // To the back: the latest to have made progress.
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
  if (socket_charged_) ctx_.buffers.uncharge(ctx_.blocked_socket);
  charged_ = socket_charged_ = false;
}

void Connection::release(bool abort) noexcept {
  if (phase_ == Phase::Closed) return;
  let_go(abort);
  ctx_.owner.connection_closed(*this);
}

}  // namespace talomer::server
