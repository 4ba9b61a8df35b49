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
  for (ConnectionTimer& t : deadlines_) t.owner = this;
}

Connection::~Connection() {
  // Normally ended before; the worker may be going away with it. Its hooks
  // must leave the worker's lists, which outlive it.
  if (!over()) end_unowned(false);
}

void Connection::start(UniqueFd fd) {
  const int raw = fd.get();
  socket_.adopt(std::move(fd));
  start(socket_);
  // Registered only after the first pass: a request that arrived with the
  // connection and closed it (a connection per request) never costs the
  // loop an entry. Adding reports the socket's current readiness as an
  // edge, so nothing that happened since the pass is missed.
  if (over()) return;
  // A socket the loop cannot watch could never be served further.
  if (!ctx_.loop.add(raw, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this).ok()) {
    end(Ending::Close);
  }
}

void Connection::start(Transport& io) {
  io_ = &io;
  phase_ = Phase::FirstHead;
  // A connection that not even its own cost can be found for is refused.
  if (!ctx_.memory.charge(kConnectionCost, nullptr)) {
    end(Ending::Close);
    return;
  }
  charged_ = true;
  ctx_.memory.enlist(*this);
  arm_deadlines();  // the request-head deadline runs from now
  // Bytes may already be waiting: read before the first readiness event.
  readable_ = true;
  advance();
}

void Connection::on_events(std::uint32_t events) {
  if (over()) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP)) peer_done_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
  advance();
}

void Connection::on_timer(TimerKind kind) {
  // Entering a phase replaces its deadlines, so one that runs out is always
  // the current phase's.
  assert(facts(phase_).deadline(kind) != nullptr);
  const Expiry expired = expiry(phase_, kind);
  if (expired.look) {
    look_at_kernel(kind);
  } else {
    if (expired.answer != 0 && !write_error(expired.answer)) return;
    take(expired.step);
  }
  advance();
}

void Connection::look_at_kernel(TimerKind kind) noexcept {
  const KernelShare::Look look = kernel_.look(*io_, ctx_.memory);
  if (look.taken > 0) progressed(Measure::WithoutTaken, look.taken);
  if (look.drained) {
    on(Event::Drained);
    if (over()) return;
  }
  // The look runs again while the phase still has it.
  const TimerPlan& plan = timer_plan(phase_);
  for (std::size_t i = 0; i < plan.count; ++i) {
    if (plan.kinds[i] == kind && !deadlines_[i].armed()) {
      ctx_.deadlines[kind].arm(deadlines_[i], ctx_.clock.now());
    }
  }
}

void Connection::close() noexcept {
  end(Ending::Close);
}

void Connection::shed() noexcept {
  shed(shed_answer(phase_, pending_output() > 0));
}

void Connection::shed(std::uint16_t status) noexcept {
  if (over()) return;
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
  if (over()) return;
  end_unowned(how == Ending::Reset || (how == Ending::ResetIfQueued && untaken()));
  ctx_.owner.connection_ended(*this);
}

void Connection::arm_deadlines() noexcept {
  // Written out for the two slots: this runs at every step.
  static_assert(kMaxDeadlines == 2);
  const TimerPlan& plan = timer_plan(phase_);
  const auto now = ctx_.clock.now();
  if (plan.count > 0) {
    ctx_.deadlines[plan.kinds[0]].arm(deadlines_[0], now);
  } else {
    ConnectionTimers::disarm(deadlines_[0]);
  }
  if (plan.count > 1) {
    ctx_.deadlines[plan.kinds[1]].arm(deadlines_[1], now);
  } else {
    ConnectionTimers::disarm(deadlines_[1]);
  }
}

void Connection::progressed(Measure measure, std::size_t bytes) noexcept {
  const TimerPlan& plan = timer_plan(phase_);
  if (const unsigned restarted = plan.restarted_by[static_cast<std::size_t>(measure)]) {
    const auto now = ctx_.clock.now();
    if (restarted & 1u) ctx_.deadlines[plan.kinds[0]].arm(deadlines_[0], now);
    if (restarted & 2u) ctx_.deadlines[plan.kinds[1]].arm(deadlines_[1], now);
  }
  ctx_.memory.progressed(*this, bytes);
}

bool Connection::rests_soundly() const noexcept {
  const PhaseFacts& f = facts(phase_);
  for (std::size_t i = 0; i < kMaxDeadlines; ++i) {
    const ConnectionTimers* list = f.deadlines[i] ? &ctx_.deadlines[f.deadlines[i]->kind] : nullptr;
    if (deadlines_[i].list != list) return false;
  }
  if (listed() == over()) return false;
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
    if (over()) return;
    if (facts(phase_).reads == Reads::Drain) {
      if (readable_) linger_read();
      break;
    }
    const std::uint64_t moves_before = moves_;
    read_input();
    if (over()) return;
    process_input();
    if (over()) return;
    if (pending_output() > 0 && writable_) flush();
    if (over()) return;
    settle();
    if (over()) return;
    // Another turn only when this one changed something: a read, a parse, a
    // write or a new phase may have made room or work for another step.
    if (moves_ == moves_before) break;
  }
  if (over()) return;
  // The scratch area is the worker's: nothing of it stays with the
  // connection after this turn.
  if (!input_.leave_scratch()) {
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
  if (!over()) advance();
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
        on(Event::Input);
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
    const Reads parses = parsing(phase_, output_.over_bound());
    if (parses == Reads::Body) {
      drop_chunked_body();
      if (facts(phase_).reads == Reads::Body) return;
      continue;
    }
    if (parses != Reads::Heads) return;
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
  // written so that the answer can say so.
  const HeadStep step = server::after_head(HeadSeen{
      .keep_alive = info.disposition == http::Disposition::KeepAlive,
      .stopping = ctx_.stopping,
      .chunked = info.framing == http::BodyFraming::Chunked,
      .body_complete = body_complete,
      .body_malformed = chunked_.failed(),
      .nothing_further = read_ended_ && input_.size() == head_bytes + raw_consumed,
  });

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
    shed(503);
    return;
  }
  if (info.expect_continue) output_.buffer().append(http::kContinueAnswer);
  http::write_response(output_.buffer(), response,
                       http::ResponseContext{last_version_, shown(info.disposition, step.closes),
                                             info.is_head, ctx_.clock.text()});

  // The handler has returned: its view of the request and body ends here.
  ++moves_;
  ctx_.memory.answered(*this);
  input_.consume(head_bytes + raw_consumed);
  on(step.event);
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
  kernel_.look_if_due(*io_, ctx_.memory, ctx_.memory.ticks());
  while (pending_output() > 0) {
    const IoResult r = io_->write(output_.unsent());
    if (r.status == IoStatus::Done) {
      output_.sent(r.bytes);
      kernel_.wrote(r.bytes);
      ++moves_;
      progressed(Measure::WithoutWrite, r.bytes);
      continue;
    }
    if (r.status == IoStatus::WouldBlock) {
      writable_ = false;
      // The kernel's queues of this socket are full, or about to be: they
      // count against the budget until the client has taken its answers,
      // with whatever input the kernel had taken before reading paused.
      if (!kernel_.blocked() && !kernel_.charge_blocked(ctx_.memory, *this, io_->pause_input())) {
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
  if (!kernel_.charge_written(ctx_.memory, *this)) shed();
}

void Connection::settle() {
  Settling settled = settling(phase_, seen());
  if (settled.ask_kernel) {
    Seen now = seen();
    now.kernel_asked = true;
    now.kernel_holds = kernel_.holds(*io_, ctx_.memory, ctx_.memory.ticks());
    settled = settling(phase_, now);
  } else if (settled.answers_out && kernel_.blocked()) {
    // The charge for full queues covers the receive queue too, while reading
    // paused: it goes only once reading can go on, and the client has taken
    // what the kernel still held of its answers.
    (void)kernel_holds();
  }
  if (settled.read_first) {
    bool late_input = false;
    if (!read_late(late_input)) return;
    settled = settling(phase_, seen(late_input));
  }
  if (!settled.event) return;
  on(*settled.event);
  if (over()) return;
  if (facts(phase_).shuts_sending) {
    start_lingering(settled.more_expected);
  } else if (settled.answers_out) {
    give_back_buffers();
  }
}

bool Connection::read_late(bool& got_data) {
  const IoResult r = io_->read(ctx_.memory.scratch());
  switch (r.status) {
    case IoStatus::Done:
      got_data = true;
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
      return false;
  }
  return true;
}

void Connection::stop_sending() noexcept {
  io_->shutdown_write();
  input_.clear();
  give_back_buffers();
}

void Connection::start_lingering(bool more_expected) {
  // Readiness with nothing waiting after all, and nothing on its way (a
  // read stopped at the turn's share is not that: readiness stays).
  const bool got_data = linger_read();
  if (auto quiet = after_first_linger(phase_, got_data, readable_, more_expected)) on(*quiet);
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
  return input_.held() + output_.held() + kernel_.held();
}

void Connection::end_unowned(bool reset) noexcept {
  for (ConnectionTimer& t : deadlines_) ConnectionTimers::disarm(t);
  ctx_.memory.delist(*this);
  if (reset) {
    io_->reset();
  } else {
    io_->close();
  }
  phase_ = Phase::Closed;
  input_.give_back_all();
  output_.give_back_all(ctx_.memory);
  kernel_.give_back(ctx_.memory);
  if (charged_) ctx_.memory.give_back(kConnectionCost);
  charged_ = false;
}

}  // namespace talomer::server
