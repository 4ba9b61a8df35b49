#include "server/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/http_response.hpp"
#include "server/worker_core.hpp"

namespace talomer::http {

namespace {

// No further response is taken while more than this many bytes wait to be sent.
constexpr std::size_t kMaxPendingOutput = 32767;

// The body bytes of a request that have arrived by the time its handler
// runs; a chunked body is decoded in place so that its bytes are contiguous.
class BufferedBody final : public BodyReader {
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

}  // namespace

Connection::Connection(WorkerCore& worker) noexcept : worker_(worker) {
  for (TimerHook* h : {&head_timer_, &keep_alive_timer_, &disconnect_timer_, &linger_idle_timer_,
                       &linger_total_timer_}) {
    h->owner = this;
  }
}

Connection::~Connection() {
  // Normally released before; the worker may be going away with it.
  if (fd_ >= 0) ::close(fd_);
}

void Connection::prepare_output() {
  // Less than a pooled buffer's capacity means the connection gave its
  // buffer back (an empty string still has its small inline capacity).
  if (out_.empty() && out_.capacity() < WorkerCore::kOutputBufferSize) {
    out_ = worker_.take_output_buffer();
  }
}

void Connection::start(int fd, const sockaddr_in& peer) {
  fd_ = fd;
  peer_ = peer;
  state_ = State::Active;
  if (!worker_.loop().add(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this)) {
    release();
    return;
  }
  // Bytes may already be waiting: read before the first readiness event.
  readable_ = true;
  worker_.timers(TimerKind::RequestHead).arm(head_timer_, worker_.date().now());
  advance();
}

void Connection::on_events(std::uint32_t events) {
  if (state_ == State::Closed) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
  advance();
}

void Connection::on_timer(TimerKind kind) {
  switch (kind) {
    case TimerKind::RequestHead:
      if (state_ == State::Active && !first_head_done_ && !stop_reading_) {
        // Before any request: answered as HTTP/1.1 with "connection: close".
        queue_error(408);
        advance();
      }
      break;
    case TimerKind::KeepAlive:
      if (state_ == State::Idle) begin_close(true);
      break;
    case TimerKind::Disconnect:
    case TimerKind::LingerIdle:
    case TimerKind::LingerTotal:
      release();
      break;
  }
}

void Connection::drop() noexcept {
  release();
}

bool Connection::reading_paused() const noexcept {
  // Unparsed input at the bound: wait until the parser has made room.
  return buffered() >= kMaxHeadBytes;
}

void Connection::advance() {
  while (state_ != State::Closed) {
    if (state_ == State::Lingering) {
      linger_read();
      return;
    }
    bool progress = read_input();
    if (state_ == State::Closed) return;
    progress |= process_input();
    if (state_ == State::Closed) return;
    if (pending_output() > 0 && writable_) progress |= flush();
    if (state_ == State::Closed) return;
    progress |= settle();
    if (!progress) return;
  }
}

bool Connection::ensure_input_space() {
  if (!in_.data) in_ = worker_.take_input_buffer();
  if (in_end_ < in_.capacity) return true;
  if (in_begin_ > 0) {
    std::memmove(in_.data.get(), in_.data.get() + in_begin_, buffered());
    in_end_ -= in_begin_;
    in_begin_ = 0;
    return true;
  }
  // Full of unparsed bytes. Only a head still being received may need more
  // room, up to the head limit; body bytes are dropped before more are read.
  if (dropping_chunked_ || in_.capacity >= kMaxHeadBytes) return false;
  std::size_t cap = std::min(in_.capacity * 2, kMaxHeadBytes);
  auto bigger = std::make_unique<char[]>(cap);
  std::memcpy(bigger.get(), in_.data.get(), in_end_);
  worker_.give_input_buffer(std::move(in_));
  in_ = InputBuffer{std::move(bigger), cap};
  return true;
}

bool Connection::read_input() {
  if (!readable_ || read_ended_ || stop_reading_ || reading_paused()) return false;
  bool got_data = false;
  while (!reading_paused()) {
    if (!ensure_input_space()) break;
    const std::size_t space = in_.capacity - in_end_;
    ssize_t n = ::recv(fd_, in_.data.get() + in_end_, space, 0);
    if (n > 0) {
      if (std::memchr(in_.data.get() + in_end_, '\n', std::size_t(n))) new_line_seen_ = true;
      in_end_ += std::size_t(n);
      got_data = true;
      leave_idle();
      // A short read emptied the socket; more data, or its end, comes with a
      // new edge event. This saves the read that would only say EAGAIN.
      if (std::size_t(n) < space) {
        readable_ = false;
        break;
      }
      continue;
    }
    if (n == 0) {
      read_ended_ = true;
      leave_idle();
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNRESET && got_data) {
      // A reset right after data: the client is gone, but what it sent is
      // still answered as far as possible.
      read_ended_ = true;
      leave_idle();
      return true;
    }
    release();
    return true;
  }
  return got_data;
}

bool Connection::process_input() {
  bool progress = false;
  for (;;) {
    if (state_ != State::Active) return progress;
    if (dropping_chunked_) {
      progress |= drop_chunked_body();
      if (dropping_chunked_ || state_ != State::Active) return progress;
      continue;
    }
    if (stop_reading_ || close_after_flush_) return progress;
    if (pending_output() > kMaxPendingOutput) return progress;
    if (buffered() == 0) return progress;
    // The parser only learns something new once a line has ended, or when
    // the buffer reached the head limit; re-parsing on every byte would be
    // quadratic under a slow client.
    if (!new_line_seen_ && buffered() < kMaxHeadBytes) return progress;

    // The worker's head record is reused: it holds 96 field slots, too many
    // to set up again for every request.
    RequestHead& head = worker_.scratch_head();
    ParseResult r = parse_request_head({in_data(), buffered()}, head);
    switch (r.status) {
      case ParseStatus::Incomplete:
        new_line_seen_ = false;
        if (r.consumed > 0) {
          consume_input(r.consumed);
          progress = true;
        }
        return progress;
      case ParseStatus::Error:
        queue_error(status_for(r.error));
        return true;
      case ParseStatus::Complete:
        handle_request(head, r.consumed);
        // The rest of the buffer may hold the next request already.
        new_line_seen_ = true;
        progress = true;
        break;
    }
  }
}

bool Connection::handle_request(const RequestHead& head, std::size_t head_bytes) {
  if (!first_head_done_) {
    first_head_done_ = true;
    TimerList::disarm(head_timer_);
  }
  RequestInfo info;
  if (HttpError e = analyze_head(head, info); e != HttpError::None) {
    queue_error(status_for(e));
    return true;
  }
  last_version_ = head.version;
  last_disposition_ = info.disposition;

  char* body_start = in_.data.get() + in_begin_ + head_bytes;
  const std::size_t after_head = buffered() - head_bytes;
  std::size_t body_size = 0;     // bytes of body visible to the handler
  std::size_t raw_consumed = 0;  // bytes after the head that belong to the body
  bool body_complete = false;
  chunked_ = ChunkedDecoder{};
  switch (info.framing) {
    case BodyFraming::None:
      body_complete = true;
      break;
    case BodyFraming::ContentLength:
      body_size = std::size_t(std::min<std::uint64_t>(info.content_length, after_head));
      raw_consumed = body_size;
      body_complete = body_size == info.content_length;
      break;
    case BodyFraming::UntilClose:
      body_size = after_head;
      raw_consumed = after_head;
      body_complete = read_ended_;
      break;
    case BodyFraming::Chunked: {
      // Decode in place: data pieces move down over the chunk framing.
      std::size_t src = 0;
      while (src < after_head) {
        auto res = chunked_.decode({body_start + src, after_head - src});
        if (res.status == ChunkedDecoder::Status::Data) {
          std::memmove(body_start + body_size, res.data.data(), res.data.size());
          body_size += res.data.size();
        }
        src += res.consumed;
        if (res.status != ChunkedDecoder::Status::Data) break;
      }
      raw_consumed = src;
      body_complete = chunked_.done();
      break;
    }
  }

  BufferedBody body(body_start, body_size, body_complete, read_ended_ && !body_complete);
  Request request;
  request.method = head.method;
  request.target = head.target;
  request.version = head.version;
  request.headers = head.headers();
  request.peer = peer_;
  request.body = info.framing == BodyFraming::None ? nullptr : &body;

  prepare_output();
  if (info.expect_continue) out_.append(kContinueAnswer);
  Response& response = worker_.scratch_response();
  response.reset(200);
  worker_.service().dispatch(request, response);
  write_response(
      out_, response,
      ResponseContext{last_version_, last_disposition_, info.is_head, worker_.date().text()});

  // The handler has returned: its view of the request and body ends here.
  consume_input(head_bytes + raw_consumed);
  const bool keep_alive = info.disposition == Disposition::KeepAlive;
  if (info.framing == BodyFraming::Chunked && !body_complete) {
    // A released chunked body is read to its end and dropped; the
    // connection then goes on as the disposition says.
    dropping_chunked_ = true;
    close_after_chunked_ = !keep_alive;
  } else if (!body_complete || !keep_alive) {
    // Either the body is still arriving (it is never parsed as requests),
    // or the request asked to close: nothing after it is served.
    close_after_flush_ = true;
    stop_reading_ = true;
  }
  return true;
}

bool Connection::drop_chunked_body() {
  bool progress = false;
  while (buffered() > 0) {
    auto res = chunked_.decode({in_data(), buffered()});
    if (res.status == ChunkedDecoder::Status::Error) {
      release();
      return true;
    }
    if (res.consumed > 0) {
      consume_input(res.consumed);
      progress = true;
    }
    if (res.status == ChunkedDecoder::Status::Done) {
      dropping_chunked_ = false;
      new_line_seen_ = true;
      if (close_after_chunked_) {
        close_after_flush_ = true;
        stop_reading_ = true;
      }
      return true;
    }
    if (res.status == ChunkedDecoder::Status::NeedMore) break;
  }
  if (read_ended_ && dropping_chunked_) {
    // The stream ended inside the body: nothing more can come.
    dropping_chunked_ = false;
    close_after_flush_ = true;
    return true;
  }
  return progress;
}

void Connection::queue_error(std::uint16_t status) {
  TimerList::disarm(head_timer_);
  prepare_output();
  Response& response = worker_.scratch_response();
  response.reset(status);
  write_response(out_, response,
                 ResponseContext{last_version_, last_disposition_, false, worker_.date().text()});
  stop_reading_ = true;
  close_after_flush_ = true;
}

bool Connection::flush() {
  bool wrote = false;
  while (pending_output() > 0) {
    ssize_t n = ::send(fd_, out_.data() + out_sent_, pending_output(), MSG_NOSIGNAL);
    if (n > 0) {
      out_sent_ += std::size_t(n);
      wrote = true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      writable_ = false;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing, or fails: the peer is gone.
    release();
    return true;
  }
  if (pending_output() == 0) {
    out_.clear();
    out_sent_ = 0;
  }
  return wrote;
}

bool Connection::settle() {
  if (state_ != State::Active || pending_output() > 0) return false;
  if (close_after_flush_) {
    begin_close(false);
    return true;
  }
  if (dropping_chunked_) return false;
  if (read_ended_) {
    // The client's stream has ended and everything complete was answered.
    begin_close(false);
    return true;
  }
  if (buffered() > 0 || !first_head_done_) return false;  // a head is still arriving
  state_ = State::Idle;
  worker_.timers(TimerKind::KeepAlive).arm(keep_alive_timer_, worker_.date().now());
  give_back_buffers();
  return true;
}

void Connection::begin_close(bool after_keep_alive_expiry) {
  TimerList::disarm(head_timer_);
  TimerList::disarm(keep_alive_timer_);
  ::shutdown(fd_, SHUT_WR);
  if (read_ended_) {
    release();
    return;
  }
  // The client has not closed yet and may still be sending (an upload the
  // answer did not wait for, pipelined requests): closing now would make
  // the kernel reset the connection and the client could lose the answer.
  // Read and drop until the client closes, within bounds.
  state_ = State::Lingering;
  in_begin_ = in_end_ = 0;
  give_back_buffers();
  const auto now = worker_.date().now();
  if (after_keep_alive_expiry) {
    worker_.timers(TimerKind::Disconnect).arm(disconnect_timer_, now);
  } else {
    worker_.timers(TimerKind::LingerIdle).arm(linger_idle_timer_, now);
    worker_.timers(TimerKind::LingerTotal).arm(linger_total_timer_, now);
  }
  readable_ = true;
  linger_read();
}

void Connection::linger_read() {
  std::span<char> scratch = worker_.discard_area();
  for (;;) {
    ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), 0);
    if (n > 0) {
      if (linger_idle_timer_.armed()) {
        worker_.timers(TimerKind::LingerIdle).arm(linger_idle_timer_, worker_.date().now());
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    release();  // end of stream or error: done
    return;
  }
}

void Connection::leave_idle() noexcept {
  if (state_ != State::Idle) return;
  state_ = State::Active;
  TimerList::disarm(keep_alive_timer_);
}

void Connection::consume_input(std::size_t n) noexcept {
  in_begin_ += n;
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
}

void Connection::give_back_buffers() noexcept {
  if (buffered() == 0 && in_.data) {
    in_begin_ = in_end_ = 0;
    worker_.give_input_buffer(std::move(in_));
  }
  if (pending_output() == 0) {
    out_sent_ = 0;
    worker_.give_output_buffer(std::move(out_));
  }
}

void Connection::release() noexcept {
  if (state_ == State::Closed || fd_ < 0) {
    state_ = State::Closed;
    return;
  }
  for (TimerHook* h : {&head_timer_, &keep_alive_timer_, &disconnect_timer_, &linger_idle_timer_,
                       &linger_total_timer_}) {
    TimerList::disarm(*h);
  }
  ::close(fd_);  // also takes it out of the event loop
  fd_ = -1;
  state_ = State::Closed;
  in_begin_ = in_end_ = 0;
  out_.clear();
  out_sent_ = 0;
  give_back_buffers();
  worker_.connection_closed(this);
}

}  // namespace talomer::http
