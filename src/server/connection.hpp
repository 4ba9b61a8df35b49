#pragma once
// One HTTP/1.x connection as one explicit state machine. Readiness events
// and the worker's deadlines go in through one entry point each; every turn
// reads what is available, parses and answers the complete requests in
// arrival order, writes what is pending, and then settles in exactly one
// phase, each with its own way out (a deadline or the peer's progress).
// The phases and their rules are data (connection_phases.hpp); memory comes
// from the worker's governor, which also decides who gives it back.

#include <array>
#include <cstdint>
#include <string>

#include "http/chunked.hpp"
#include "http/parser.hpp"
#include "server/connection_context.hpp"
#include "server/connection_input.hpp"
#include "server/connection_output.hpp"
#include "server/connection_phases.hpp"
#include "server/event_loop.hpp"
#include "server/kernel_share.hpp"
#include "server/transport.hpp"

namespace talomer::server {

class Connection final : public EventHandler, public MemoryHolder {
 public:
  using Phase = server::Phase;

  explicit Connection(ConnectionContext& context) noexcept;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes over an accepted non-blocking socket, makes the first pass, and
  // registers it with the worker's loop if it is still open.
  void start(UniqueFd fd);
  // The same over another transport, for tests and fuzzing; `io` outlives
  // the connection's use of it.
  void start(Transport& io);

  // Readiness, as epoll reports it: EPOLLIN, EPOLLOUT, EPOLLRDHUP (the peer
  // has finished sending), EPOLLHUP, EPOLLERR.
  void on_events(std::uint32_t events) override;
  // A deadline of this connection ran out.
  void on_timer(TimerKind kind);
  // Another turn, asked for with ConnectionOwner::wants_turn.
  void take_turn();
  // Closes the connection at once, whatever the phase (forced stop).
  void close() noexcept;
  // Ends the connection to give back its memory (the governor's call): a
  // head still arriving is answered 408, as at its deadline; answers still
  // queued are discarded with a reset.
  void shed() noexcept override;

  Phase phase() const noexcept { return phase_; }
  // Bytes of the budget it holds beyond its own cost.
  std::size_t held() const noexcept override;
  bool idle() const noexcept override { return facts(phase_).idle; }
  int fd() const noexcept { return socket_.fd(); }

  // Bookkeeping for the worker.
  std::size_t live_index = 0;
  Connection* next_closed = nullptr;
  bool turn_wanted = false;  // waits among the connections that want a turn

 private:
  std::size_t pending_output() const noexcept { return output_.pending(); }
  bool reading() const noexcept {
    return reads_now(phase_, pending_output() > 0, input_.size() >= http::kMaxHeadBytes,
                     read_ended_);
  }
  bool over() const noexcept { return ended(phase_); }
  // What it saw at the end of a turn, for the rules to settle.
  Seen seen(bool late_input = false) const noexcept {
    return {.answers_waiting = pending_output() > 0,
            .line_unparsed = !input_.empty() && new_line_seen_,
            .input_buffered = !input_.empty(),
            .input_unread = readable_,
            .client_ended = read_ended_,
            .late_input = late_input,
            .kernel_may_hold = pending_output() == 0 && kernel_.may_hold()};
  }
  // Whether the kernel holds more than a small share of the answers, with
  // nothing left to write: asked only when it may.
  bool kernel_holds() noexcept { return pending_output() == 0 && kernel_.holds(*io_, ctx_.memory); }

  // Takes the step the rules give for `event`.
  void on(Event event) noexcept { take(next(phase_, event)); }
  void take(Step step) noexcept {
    if (!moves(phase_, step)) return;
    if (step == kClose) step = closing(step, kernel_holds());
    if (ended(step.to)) {
      end(step.ending);
    } else {
      enter(step.to);
    }
  }
  // Ends the connection: its socket, its deadlines, its memory; then tells
  // the worker, which frees it.
  void end(Ending how) noexcept;
  // The same without telling the worker, which is going away with it.
  void end_unowned(bool reset) noexcept;
  // Answers wait that the client has not taken: in the buffer, or more than
  // a small share in the kernel.
  bool untaken() noexcept { return pending_output() > 0 || kernel_holds(); }
  // The look of a repeating deadline: whether the client takes what the
  // kernel holds, and whether it has taken it all.
  void look_at_kernel(TimerKind kind) noexcept;
  void enter(Phase p) noexcept {
    const bool was_sending = !facts(phase_).shuts_sending;
    phase_ = p;
    ++moves_;
    arm_deadlines();
    if (was_sending && facts(p).shuts_sending) stop_sending();
  }
  // Shuts down the sending side: what the client still sends is dropped.
  void stop_sending() noexcept;
  void arm_deadlines() noexcept;
  // `bytes` read or written: a deadline that measures time without one
  // starts again, and the victim order counts them.
  void progressed(Measure measure, std::size_t bytes) noexcept;

  void advance();
  void read_input();
  void process_input();
  void drop_chunked_body();
  void handle_request(const http::RequestHead& head, std::size_t head_bytes);
  bool write_error(std::uint16_t status);
  void queue_error(std::uint16_t status);
  // Writes `answer` (0: none) straight to the socket, without a buffer, and
  // sheds the connection.
  void shed(std::uint16_t answer) noexcept;
  void flush();
  void settle();
  // One read before an end that would not linger; false if it failed.
  bool read_late(bool& got_data);
  // The first read of a phase that drops what comes: a linger with nothing
  // to read and nothing on its way ends at once.
  void start_lingering(bool more_expected);
  // Reads and drops what the client still sends; true if anything came.
  bool linger_read();
  void give_back_buffers() noexcept;
  // What the code relies on while the connection waits between events.
  bool rests_soundly() const noexcept;

  ConnectionContext& ctx_;
  SocketTransport socket_;
  Transport* io_ = &socket_;
  Phase phase_ = Phase::FirstHead;

  // Readiness latched from edge-triggered events.
  bool readable_ = false;
  bool writable_ = true;
  // The peer has finished sending (EPOLLRDHUP/EPOLLHUP) but the end of its
  // stream has not been read yet: a short read is then not "drained", and
  // reading goes on until the zero-byte read, so the end cannot be lost.
  bool peer_done_ = false;
  bool read_ended_ = false;     // the end of the client's stream has been read
  bool new_line_seen_ = false;  // input holds a LF the parser has not yet seen

  ConnectionInput input_;
  ConnectionOutput output_;
  KernelShare kernel_;

  // The last request whose head was parsed (HTTP/1.1 and close before the first).
  http::Version last_version_ = http::Version::Http11;
  http::Disposition last_disposition_ = http::Disposition::Close;

  // An unread chunked body that is read and dropped to its end.
  http::ChunkedDecoder chunked_;

  // The phase's deadlines, each in the slot of its place in the phase's facts.
  std::array<ConnectionTimer, kMaxDeadlines> deadlines_;
  bool charged_ = false;     // its own cost is charged to the budget
  std::uint64_t moves_ = 0;  // counts every step taken, so that advance() knows when to rest
};

}  // namespace talomer::server
