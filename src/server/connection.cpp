#include "server/connection.hpp"

#include <sys/epoll.h>

#include <cassert>
#include <cstring>

#include "http/response.hpp"

namespace talomer::server {

namespace {

// Room for any response head this server writes, beyond its handler's fields
// and body: the status line, framing, connection and date fields, the blank
// line and a continue answer before it.
constexpr std::size_t kHeadRoom = 256;
// The most a connection reads in one turn before the worker's other
// connections have theirs: four reads of the scratch area. (A megabyte let
// a flood of clients that send without end take longer turns, and the
// honest clients beside them waited the longer.)
constexpr std::size_t kTurnBytes = 256 * 1024;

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
// or a proxy that keeps connections alive does not send its next request
// into it. That includes a request that asked for an upgrade: this server
// never switches protocols, so "connection: upgrade" would only hide the
// close from a proxy that reuses the connection for its next client.
http::Disposition shown(http::Disposition d, bool closes) noexcept {
  return closes ? http::Disposition::Close : d;
}

}  // namespace

Connection::Connection(ConnectionContext& context) noexcept
    : ctx_(context), input_(context.memory, *this) {
  deadline_.owner = this;
  linger_total_.owner = this;
}

Connection::~Connection() {
  // Normally released before; the worker may be going away with it. Its
  // hooks must leave the worker's lists, which outlive it.
  if (phase_ != Phase::Closed) let_go(false);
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
  if (!ctx_.memory.charge(kConnectionCost, nullptr)) {
    release();
    return;
  }
  charged_ = true;
  ctx_.memory.enlist(*this);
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
  assert(kind == TimerKind::LingerTotal ? phase_ == Phase::Lingering
                                        : facts(phase_).deadline == kind);
  (void)kind;
  // A whole deadline has passed and the client has still not taken its
  // answers: closed plainly, they would stay queued in the kernel for
  // minutes after the connection and its charge are gone.
  if (output_.socket_charged()) {
    if (untaken()) {
      end(Ending::Reset);
      return;
    }
    output_.taken(ctx_.memory);
  }
  if (const std::uint16_t answer = facts(phase_).deadline_answer) {
    // A head that takes too long is answered (408), then the connection closes.
    if (!write_error(answer)) return;
  }
  on(Event::Deadline);
  advance();
}

void Connection::drop() noexcept {
  release();
}

void Connection::shed() noexcept {
  shed_with(pending_output() == 0 ? facts(phase_).deadline_answer : 0);
}

void Connection::shed_with(std::uint16_t status) noexcept {
  if (phase_ == Phase::Closed) return;
  if (status != 0 && pending_output() == 0) {
    http::Response answer;
    answer.reset(status);
    ctx_.shed_answer.clear();
    http::write_response(ctx_.shed_answer, answer,
                         http::ResponseContext{last_version_, shown(last_disposition_, true), false,
                                               ctx_.clock.text()});
    (void)io_->write(ctx_.shed_answer);
  }
  on(Event::Shed);
}

void Connection::end(Ending how) noexcept {
  release(how == Ending::Reset || (how == Ending::ResetIfQueued && untaken()));
}

bool Connection::untaken() noexcept {
  if (pending_output() > 0) return true;
  // Asked, not taken from the charge: the client may have taken its answers
  // since it was made, and a connection that gives way because its charge
  // could not be had holds none.
  return io_->send_queued() > ConnectionOutput::kUnchargedSent;
}

void Connection::look_at_written() noexcept {
  const std::uint32_t tick = ctx_.memory.ticks();
  if (!output_.look_due(tick)) return;
  output_.looked(tick);
  if (io_->send_queued() <= ConnectionOutput::kUnchargedSent) output_.taken(ctx_.memory);
}

void Connection::release_blocked() noexcept {
  // The charge covers the receive queue too, while reading paused: it goes
  // only where reading goes on, and once the client has taken what the
  // kernel still held of its answers.
  if (output_.blocked() && io_->send_queued() <= ConnectionOutput::kUnchargedSent) {
    output_.taken(ctx_.memory);
  }
}

bool Connection::reading() const noexcept {
  // Unparsed input at the bound: wait until the parser has made room.
  const bool room = !read_ended_ && input_.size() < http::kMaxHeadBytes;
  switch (facts(phase_).reads) {
    case Reads::Heads:
      // Answers waiting for the client hold further requests in the
      // kernel: a client that does not read gets nothing more buffered.
      return room && pending_output() == 0;
    case Reads::Body:
      return room;
    case Reads::Nothing:
    case Reads::Drain:
      break;
  }
  return false;
}

void Connection::arm_deadline() noexcept {
  const std::optional<TimerKind> kind = facts(phase_).deadline;
  if (!kind) {
    ConnectionTimers::disarm(deadline_);
    return;
  }
  const auto now = ctx_.clock.now();
  ctx_.deadlines[*kind].arm(deadline_, now);
  if (phase_ == Phase::Lingering) ctx_.deadlines[TimerKind::LingerTotal].arm(linger_total_, now);
}

void Connection::progressed(Measure measure, std::size_t bytes) noexcept {
  const PhaseFacts& f = facts(phase_);
  if (f.measure == measure) ctx_.deadlines[*f.deadline].arm(deadline_, ctx_.clock.now());
  ctx_.memory.progressed(*this, bytes);
}

bool Connection::rests_soundly() const noexcept {
  const PhaseFacts& f = facts(phase_);
  if (deadline_.list != (f.deadline ? &ctx_.deadlines[*f.deadline] : nullptr)) return false;
  if (linger_total_.armed() != (phase_ == Phase::Lingering)) return false;
  if (listed() != (phase_ != Phase::Closed)) return false;
  switch (f.rest) {
    case Rest::AnswersWaiting:
      return pending_output() > 0;
    case Rest::Nothing:
      return pending_output() == 0 && input_.empty() && !read_ended_;
    case Rest::StreamOpen:
      return !read_ended_;
    case Rest::NoInput:
      return input_.empty();
    case Rest::Anything:
      return true;
  }
  return false;
}

void Connection::advance() {
  ctx_.turn_left = kTurnBytes;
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
  if (phase_ == Phase::Closed) return;
  // The scratch area is the worker's: nothing of it stays with the
  // connection after this turn.
  if (!input_.settle()) {
    shed();
    return;
  }
  // Nor does a buffer it does not need while it waits.
  give_back_buffers();
  assert(rests_soundly());
  // It stopped at its share with input still waiting: no edge event will
  // say so again, so it asks for another turn after the others.
  if (readable_ && ctx_.turn_left == 0) ctx_.owner.wants_turn(*this);
}

void Connection::take_turn() {
  turn_wanted = false;
  if (phase_ != Phase::Closed) advance();
}

void Connection::read_input() {
  if (!readable_) return;
  bool got_data = false;
  while (reading() && ctx_.turn_left > 0) {
    switch (input_.make_room(got_data, facts(phase_).reads == Reads::Heads)) {
      case ConnectionInput::Room::Ready:
        break;
      case ConnectionInput::Room::Full:
        return;
      case ConnectionInput::Room::NoMemory:
        shed();
        return;
    }
    const std::span<char> space = input_.space();
    const IoResult r = io_->read(space);
    switch (r.status) {
      case IoStatus::Done:
        if (input_.added(r.bytes)) new_line_seen_ = true;
        ctx_.turn_left -= std::min(ctx_.turn_left, r.bytes);
        ++moves_;
        got_data = true;
        // The first byte after an answer starts the next head.
        if (phase_ == Phase::Idle) on(Event::Input);
        progressed(Measure::WithoutRead, r.bytes);
        // A short read emptied the socket; more data comes with a new edge
        // event, which saves the read that would only say "would block".
        // Unless the peer has finished sending: its end must still be read.
        if (r.bytes < space.size() && !peer_done_) {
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
        on(Event::Failed);
        return;
      case IoStatus::Failed:
        on(Event::Failed);
        return;
    }
  }
}

void Connection::process_input() {
  for (;;) {
    if (facts(phase_).reads == Reads::Body) {
      drop_chunked_body();
      if (facts(phase_).reads == Reads::Body) return;
      continue;
    }
    if (facts(phase_).reads != Reads::Heads) return;
    if (output_.over_bound()) return;
    if (input_.empty()) return;
    // The parser only learns something new once a line has ended, or when
    // the buffer reached the head limit; re-parsing on every byte would be
    // quadratic under a slow client.
    if (!new_line_seen_ && input_.size() < http::kMaxHeadBytes) return;

    // The worker's head record is reused: it holds 96 field slots, too many
    // to set up again for every request.
    http::RequestHead& head = ctx_.head;
    const http::ParseResult r = http::parse_request_head({input_.data(), input_.size()}, head);
    switch (r.status) {
      case http::ParseStatus::Incomplete:
        new_line_seen_ = false;
        if (r.consumed > 0) ++moves_;
        input_.consume(r.consumed);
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

  char* body_start = input_.data() + head_bytes;
  const std::size_t after_head = input_.size() - head_bytes;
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
  // written so that the answer can say so. A chunked body that is already
  // malformed in what arrived with the head ends it too: its answer must
  // not promise a connection that closes as soon as the body is dropped (a
  // proxy that forwards chunk lines as they came would send its next
  // client's request into it).
  const bool chunked_rest = info.framing == http::BodyFraming::Chunked && !body_complete;
  const bool body_arriving = !body_complete && !chunked_rest;
  const bool nothing_further = read_ended_ && input_.size() == head_bytes + raw_consumed;
  const bool closes = info.disposition != http::Disposition::KeepAlive || body_arriving ||
                      ctx_.stopping || (nothing_further && !chunked_rest) || chunked_.failed();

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
  if (!output_.reserve(ctx_.memory, *this, answer_bound)) {
    // The request is complete and the client was not slow: it is told that
    // the server cannot answer now, not that its request took too long.
    shed_with(503);
    return;
  }
  if (info.expect_continue) output_.buffer().append(http::kContinueAnswer);
  http::write_response(output_.buffer(), response,
                       http::ResponseContext{last_version_, shown(info.disposition, closes),
                                             info.is_head, ctx_.clock.text()});

  // The handler has returned: its view of the request and body ends here.
  ++moves_;
  input_.consume(head_bytes + raw_consumed);
  if (chunked_rest) {
    // A released chunked body is read to its end and dropped; then the
    // connection goes on, or closes if this answer said so.
    on(closes ? Event::HeadDropLastBody : Event::HeadDropBody);
  } else if (closes) {
    // A body still arriving is never parsed as requests: the client is
    // still sending it, so the close lingers.
    on(body_arriving ? Event::HeadBodyArriving : Event::HeadClosing);
  } else {
    on(Event::Head);
  }
}

void Connection::drop_chunked_body() {
  while (!input_.empty()) {
    auto res = chunked_.decode({input_.data(), input_.size()});
    if (res.consumed > 0) ++moves_;
    if (res.status == http::ChunkedDecoder::Status::Error) {
      // The answer has gone out or is going out, and the client is still
      // sending: write what is pending and linger rather than reset.
      input_.clear();
      on(Event::BadChunk);
      return;
    }
    input_.consume(res.consumed);
    if (res.status == http::ChunkedDecoder::Status::Done) {
      new_line_seen_ = true;
      on(Event::BodyEnd);
      return;
    }
    if (res.status == http::ChunkedDecoder::Status::NeedMore) break;
  }
}

bool Connection::write_error(std::uint16_t status) {
  if (!output_.reserve(ctx_.memory, *this, kHeadRoom)) {
    shed();
    return false;
  }
  http::Response& response = ctx_.response;
  response.reset(status);
  http::write_response(output_.buffer(), response,
                       http::ResponseContext{last_version_, shown(last_disposition_, true), false,
                                             ctx_.clock.text()});
  return true;
}

void Connection::queue_error(std::uint16_t status) {
  if (write_error(status)) on(Event::BadHead);
}

void Connection::flush() {
  // Before more goes to the kernel: whether the client has taken what was
  // written before, charged since it was written.
  look_at_written();
  while (pending_output() > 0) {
    const IoResult r = io_->write(output_.unsent());
    if (r.status == IoStatus::Done) {
      output_.sent(r.bytes);
      ++moves_;
      progressed(Measure::WithoutWrite, r.bytes);
      continue;
    }
    if (r.status == IoStatus::WouldBlock) {
      writable_ = false;
      // The kernel's queues of this socket are full, or about to be: they
      // count against the budget until the client has taken its answers,
      // with whatever input the kernel had taken before reading paused.
      if (!output_.blocked() && !output_.charge_blocked(ctx_.memory, *this, io_->pause_input())) {
        shed();
      }
      return;
    }
    // A write that takes nothing, or fails: the peer is gone.
    on(Event::Failed);
    return;
  }
  // Everything is written, and what the kernel may still hold of it counts
  // against the budget once it is more than an answer the client is about
  // to take. Counted, not asked: asking right after a write finds what is
  // still on its way to an honest client too.
  if (!output_.charge_written(ctx_.memory, *this)) shed();
}

void Connection::settle() {
  // Unparsed lines wait for the next turn of the loop, which parses them
  // now that the output has room.
  const bool input_settled = input_.empty() || !new_line_seen_;
  switch (phase_) {
    case Phase::FirstHead:
    case Phase::LaterHead:
    case Phase::Idle:
      // The client's stream ended without a complete request.
      if (read_ended_ && input_settled) on(Event::ClientEnd);
      return;
    case Phase::DroppingBody:
    case Phase::DroppingLastBody:
      // The answer may have left while the body is still dropped.
      if (pending_output() == 0) release_blocked();
      if (read_ended_) on(Event::ClientEnd);
      return;
    case Phase::Exchanging:
      if (pending_output() > 0 || !input_settled) return;
      release_blocked();
      if (read_ended_) {
        on(Event::ClientEnd);
      } else {
        on(input_.empty() ? Event::AllWritten : Event::InputLeft);
        give_back_buffers();
      }
      return;
    case Phase::Closing:
    case Phase::ClosingToLinger:
      if (pending_output() == 0) close_written();
      return;
    case Phase::Lingering:
    case Phase::Closed:
      return;
  }
}

void Connection::close_written() {
  release_blocked();
  // Bytes may have come since the last read without their edge event yet
  // (a short read ends reading until the next one): closing over them would
  // make the kernel reset the connection, which can destroy the answer in
  // flight. Before a close that would not linger, one read finds out.
  bool late_input = false;
  if (phase_ == Phase::Closing && !read_ended_ && !readable_ && input_.empty()) {
    const IoResult r = io_->read(ctx_.memory.scratch());
    switch (r.status) {
      case IoStatus::Done:
        late_input = true;
        readable_ = true;
        progressed(Measure::WithoutRead, r.bytes);
        break;
      case IoStatus::End:
      case IoStatus::Reset:
        read_ended_ = true;
        break;
      case IoStatus::WouldBlock:
        break;
      case IoStatus::Failed:
        on(Event::Failed);
        return;
    }
  }
  // Input that came and was not read, or may be waiting unread in the kernel.
  const bool input_left = !input_.empty() || readable_;
  const bool expect_more = phase_ == Phase::ClosingToLinger || !input_.empty() || late_input;
  on(read_ended_ ? Event::ClientEnd : input_left ? Event::InputLeft : Event::AllWritten);
  if (phase_ != Phase::Lingering) return;
  io_->shutdown_write();
  input_.clear();
  give_back_buffers();
  // Readiness with nothing waiting after all, and nothing on its way (a
  // read stopped at the turn's share is not that: readiness stays).
  if (!linger_read() && !readable_ && !expect_more && phase_ == Phase::Lingering) {
    on(Event::Quiet);
  }
}

bool Connection::linger_read() {
  const std::span<char> scratch = ctx_.memory.scratch();
  bool got_data = false;
  while (ctx_.turn_left > 0) {
    const IoResult r = io_->read(scratch);
    switch (r.status) {
      case IoStatus::Done:
        got_data = true;
        ctx_.turn_left -= std::min(ctx_.turn_left, r.bytes);
        progressed(Measure::WithoutRead, r.bytes);
        continue;
      case IoStatus::WouldBlock:
        readable_ = false;
        return got_data;
      case IoStatus::End:
      case IoStatus::Reset:
        on(Event::ClientEnd);
        return got_data;
      case IoStatus::Failed:
        on(Event::Failed);
        return got_data;
    }
  }
  return got_data;
}

void Connection::give_back_buffers() noexcept {
  input_.give_back();
  output_.give_back(ctx_.memory);
}

std::size_t Connection::held() const noexcept {
  return input_.held() + output_.held();
}

void Connection::let_go(bool reset) noexcept {
  ConnectionTimers::disarm(deadline_);
  ConnectionTimers::disarm(linger_total_);
  ctx_.memory.delist(*this);
  if (reset) {
    io_->abort();
  } else {
    io_->close();
  }
  phase_ = Phase::Closed;
  input_.release();
  output_.release(ctx_.memory);
  if (charged_) ctx_.memory.uncharge(kConnectionCost);
  charged_ = false;
}

void Connection::release(bool reset) noexcept {
  if (phase_ == Phase::Closed) return;
  let_go(reset);
  ctx_.owner.connection_closed(*this);
}

}  // namespace talomer::server
