#pragma once
// The I/O a connection does, behind a small seam: read, write, shut down the
// sending side, close. The real one is a non-blocking socket; tests and the
// whole-connection fuzzer use scripted ones, so that the connection's state
// machine meets orderings the kernel rarely produces (data and its end in one
// event, a reset right after data, a write that blocks mid-answer).
// Readiness is not part of the seam: it reaches the connection as events.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "server/event_loop.hpp"

namespace talomer::server {

enum class IoStatus : std::uint8_t {
  Done,        // `bytes` (> 0) were transferred
  WouldBlock,  // nothing now; readiness comes as an event
  End,         // read: the peer's stream has ended (a read of zero bytes)
  Reset,       // read: the peer reset the connection
  Failed,      // any other error; write: also a write that took nothing
};

struct IoResult {
  IoStatus status = IoStatus::Failed;
  std::size_t bytes = 0;
};

class Transport {
 public:
  virtual IoResult read(std::span<char> into) noexcept = 0;
  virtual IoResult write(std::span<const char> from) noexcept = 0;
  virtual void shutdown_write() noexcept = 0;
  // Releases the connection; nothing is called after it.
  virtual void close() noexcept = 0;
  // Releases it and discards what the kernel still holds for it (a reset),
  // so that answers a client never takes do not stay queued after it is gone.
  virtual void abort() noexcept = 0;
  // Reading has paused because answers wait for a client that does not take
  // them: from now on the kernel takes little more of the client's input
  // than it already holds. Returns what the kernel holds for the connection
  // now beyond its fixed queues (input that came before the pause), in bytes
  // as the kernel charges them.
  virtual std::size_t hold_input() noexcept = 0;
  // What the kernel still holds of the bytes written, not yet taken by the
  // client, in bytes as the kernel charges them.
  virtual std::size_t send_queued() noexcept = 0;

 protected:
  ~Transport() = default;
};

// A connected, non-blocking socket that the transport owns.
class SocketTransport final : public Transport {
 public:
  // The receive queue of a socket whose reading has paused, as asked of the
  // kernel (which doubles it). The window it advertised before cannot be
  // taken back, but past this size the kernel drops what arrives, and the
  // client sends it again once it reads.
  static constexpr int kHeldReceiveBuffer = 16 * 1024;

  SocketTransport() noexcept = default;
  explicit SocketTransport(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  int fd() const noexcept { return fd_.get(); }
  // Takes over `fd`, closing the socket held before, if any.
  void adopt(UniqueFd fd) noexcept {
    fd_ = std::move(fd);
    input_held_ = false;
  }
  IoResult read(std::span<char> into) noexcept override;
  IoResult write(std::span<const char> from) noexcept override;
  void shutdown_write() noexcept override;
  void close() noexcept override;
  void abort() noexcept override;
  std::size_t hold_input() noexcept override;
  std::size_t send_queued() noexcept override;

 private:
  // One field of the kernel's memory figures for the socket (SK_MEMINFO_*);
  // 0 if it cannot say.
  std::size_t meminfo(int field) const noexcept;

  UniqueFd fd_;
  bool input_held_ = false;  // its receive queue is fixed small
};

}  // namespace talomer::server
