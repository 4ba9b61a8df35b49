#pragma once
// One HTTP/1.x connection as one explicit state machine. Readiness events
// and the worker's deadlines go in through one entry point each; every turn
// reads what is available, parses and answers the complete requests in
// arrival order, writes what is pending, and then settles in exactly one
// phase, each with its own way out (a deadline or the peer's progress).

#include <cstdint>
#include <memory>
#include <string>

#include "http/chunked.hpp"
#include "http/parser.hpp"
#include "server/connection_context.hpp"
#include "server/event_loop.hpp"
#include "server/transport.hpp"

namespace talomer::server {

class Connection final : public EventHandler {
 public:
  // Where the connection is in its life. Whatever else it holds (input,
  // output, a body decoder) is data; which of it matters, what the
  // connection waits for and which deadline runs follow from the phase
  // (the table at the top of connection.cpp).
  enum class Phase : std::uint8_t {
    FirstHead,         // waiting for the first request head
    Exchanging,        // answers waiting to be written
    DroppingBody,      // reading and dropping a released chunked body, then on
    DroppingLastBody,  // the same after an answer that said close, then closing
    Idle,              // kept open after an answer
    LaterHead,         // part of a later head has arrived
    Closing,           // reading has stopped; the last output goes out, then release
    ClosingToLinger,   // the same while the client may still be sending, then linger
    Lingering,         // sending side shut down; reading and dropping until the client is done
    Closed,
  };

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
  // Releases the connection at once, whatever the phase (forced stop).
  void drop() noexcept;
  // Ends the connection to give back its memory, answered as its phase's
  // rules say: an incomplete head gets 408; a client that does not take
  // its answers, or a stalled body, is closed, with a reset when answers
  // are still queued so that the kernel lets go of them too.
  void shed() noexcept;

  Phase phase() const noexcept { return phase_; }
  // Bytes of the budget it holds beyond its own cost.
  std::size_t held() const noexcept;
  int fd() const noexcept { return socket_.fd(); }

  // Bookkeeping for the worker.
  std::size_t live_index = 0;

 private:
  std::size_t buffered() const noexcept { return in_end_ - in_begin_; }
  char* in_base() noexcept;
  std::size_t in_capacity() noexcept;
  const char* in_data() noexcept { return in_base() + in_begin_; }
  std::size_t pending_output() const noexcept { return out_.size() - out_sent_; }
  bool reading() const noexcept;

  void advance();
  void read_input();
  void process_input();
  void drop_chunked_body();
  void handle_request(const http::RequestHead& head, std::size_t head_bytes);
  void queue_error(std::uint16_t status);
  void flush();
  void settle();
  void close_now(bool client_may_send);
  // Reads and drops what the client still sends; true if anything came.
  bool linger_read();
  void release(bool abort = false) noexcept;
  void let_go(bool abort) noexcept;
  template <class Attempt>
  bool with_room(Attempt&& attempt);
  bool ensure_output(std::size_t more);
  void sync_holding() noexcept;
  // Moves to phase `p`, whose deadline runs from now.
  void enter(Phase p) noexcept;
  void arm_deadline() noexcept;
  // A byte read or written: a deadline of kind `measured` (time without
  // such progress) starts again, and the connection is shed last.
  void progressed(TimerKind measured) noexcept;
  // What the code relies on while the connection waits between events.
  bool rests_soundly() noexcept;
  void consume_input(std::size_t n) noexcept;
  bool ensure_input_space(bool unparsed_fresh_bytes);
  bool move_off_scratch();
  void give_back_buffers() noexcept;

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

  // Input is read into the worker's scratch area while the connection holds
  // none; what a turn leaves unparsed (part of a head, say) moves into a
  // buffer of the connection's own before the turn ends, and that buffer
  // goes back to the worker as soon as it is empty. So a connection that
  // waits (silent, idle) holds no input buffer.
  InputBuffer in_;
  bool on_scratch_ = false;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::string out_;
  std::size_t out_sent_ = 0;

  // The last request whose head was parsed (HTTP/1.1 and close before the first).
  http::Version last_version_ = http::Version::Http11;
  http::Disposition last_disposition_ = http::Disposition::Close;

  // A released chunked body that is read and dropped to its end.
  http::ChunkedDecoder chunked_;

  // One deadline at a time, the phase's; lingering adds its overall bound.
  ConnectionTimer deadline_;
  ConnectionTimer linger_total_;
  // In the worker's list of connections that hold memory, while it does.
  ConnectionTimer holder_;
  bool charged_ = false;  // its own cost is charged to the budget
  // Charged for its socket's queues while answers wait for the client: the
  // fixed queues and the input the kernel took before reading paused.
  std::size_t socket_charge_ = 0;
  std::uint64_t moves_ = 0;  // counts every step taken, so that advance() knows when to rest
};

}  // namespace talomer::server
