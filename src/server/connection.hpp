#pragma once
// One HTTP/1.x connection: an explicit state machine driven by readiness
// events and the worker's timers. It reads and parses requests, frames their
// bodies, dispatches each request to the worker's service, writes the
// answers in arrival order, and closes by the keep-alive, error and timeout
// rules.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

#include "server/event_loop.hpp"
#include "server/http_parser.hpp"
#include "server/timer_list.hpp"

namespace talomer::http {

class WorkerCore;

// Growable input storage, handed out by the worker's pool.
struct InputBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};

enum class TimerKind : std::uint8_t { RequestHead, KeepAlive, Disconnect, LingerIdle, LingerTotal };

class Connection final : public EventHandler {
 public:
  enum class State : std::uint8_t {
    Accepted,   // not yet served
    Active,     // waiting for a head, exchanging, or dropping a released chunked body
    Idle,       // kept open after a finished answer; keep-alive timer armed
    Lingering,  // sending side shut down; reading and dropping until the client closes
    Closed,
  };

  explicit Connection(WorkerCore& worker) noexcept;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes over an accepted, non-blocking socket and makes the first pass.
  void start(int fd, const sockaddr_in& peer);
  void on_events(std::uint32_t events) override;
  void on_timer(TimerKind kind);
  // Releases the socket at once, whatever the state (forced stop).
  void drop() noexcept;

  State state() const noexcept { return state_; }
  int fd() const noexcept { return fd_; }

  // Bookkeeping for the worker.
  std::size_t live_index = 0;

 private:
  friend class WorkerCore;

  std::size_t buffered() const noexcept { return in_end_ - in_begin_; }
  const char* in_data() const noexcept { return in_.data.get() + in_begin_; }
  std::size_t pending_output() const noexcept { return out_.size() - out_sent_; }
  bool reading_paused() const noexcept;

  void advance();
  bool read_input();
  bool process_input();
  bool drop_chunked_body();
  bool handle_request(const RequestHead& head, std::size_t head_bytes);
  void linger_read();
  void queue_error(std::uint16_t status);
  bool flush();
  bool settle();
  void begin_close(bool after_keep_alive_expiry);
  void release() noexcept;
  void consume_input(std::size_t n) noexcept;
  bool ensure_input_space();
  void give_back_buffers() noexcept;
  void prepare_output();
  void leave_idle() noexcept;

  WorkerCore& worker_;
  int fd_ = -1;
  sockaddr_in peer_{};
  State state_ = State::Accepted;

  // readiness latched from edge-triggered events
  bool readable_ = false;
  bool writable_ = true;
  bool read_ended_ = false;
  bool first_head_done_ = false;
  bool stop_reading_ = false;  // an error answer is queued, or the last answer closes
  bool close_after_flush_ = false;
  bool new_line_seen_ = false;  // input holds a LF the parser has not yet seen

  InputBuffer in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::string out_;
  std::size_t out_sent_ = 0;

  // the last request whose head was parsed (HTTP/1.1 and close before the first)
  Version last_version_ = Version::Http11;
  Disposition last_disposition_ = Disposition::Close;

  // a released chunked body that is read and dropped to its end
  bool dropping_chunked_ = false;
  bool close_after_chunked_ = false;
  ChunkedDecoder chunked_;

  TimerHook head_timer_;
  TimerHook keep_alive_timer_;
  TimerHook disconnect_timer_;
  TimerHook linger_idle_timer_;
  TimerHook linger_total_timer_;
};

}  // namespace talomer::http
