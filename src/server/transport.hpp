#pragma once
// The I/O a connection does, behind a small seam: read, write, shut down the
// sending side, close. The real one is a non-blocking socket; tests and the
// whole-connection fuzzer use scripted ones, so that the connection's state
// machine meets orderings the kernel rarely produces (data and its end in one
// event, a reset right after data, a write that blocks mid-answer).
// Readiness is not part of the seam: it reaches the connection as events.

#include <linux/sock_diag.h>

#include <array>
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
  // Ends the connection with a plain close; nothing is called after it.
  virtual void close() noexcept = 0;
  // Ends it with a reset, which discards what the kernel still holds for it,
  // so that answers a client never takes do not stay queued after it is gone.
  virtual void reset() noexcept = 0;
  // Reading has paused because answers wait for a client that does not take
  // them. Returns what the kernel may hold of the client's input from now
  // on, in bytes as it charges them, short of one packet more: its receive
  // queue's size (which grows only while the queue is read), or what it
  // already holds if that is more.
  virtual std::size_t pause_input() noexcept = 0;
  // What the kernel still holds of the bytes written, not yet taken by the
  // client, in bytes as the kernel charges them.
  virtual std::size_t send_queued() noexcept = 0;

 protected:
  ~Transport() = default;
};

// A connected, non-blocking socket that the transport owns.
class SocketTransport final : public Transport {
 public:
  // How far the kernel lets a queue overshoot its size: one packet of the
  // largest size it builds.
  static constexpr std::size_t kOnePacket = 64 * 1024 + 4096;

  SocketTransport() noexcept = default;
  explicit SocketTransport(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  int fd() const noexcept { return fd_.get(); }
  // Takes over `fd`, closing the socket held before, if any.
  void adopt(UniqueFd fd) noexcept { fd_ = std::move(fd); }
  IoResult read(std::span<char> into) noexcept override;
  IoResult write(std::span<const char> from) noexcept override;
  void shutdown_write() noexcept override;
  void close() noexcept override;
  void reset() noexcept override;
  std::size_t pause_input() noexcept override;
  std::size_t send_queued() noexcept override;

 private:
  // The kernel's memory figures for the socket, by SK_MEMINFO_* index; all 0
  // if it cannot say.
  using Meminfo = std::array<std::uint32_t, SK_MEMINFO_VARS>;
  Meminfo meminfo() const noexcept;

  UniqueFd fd_;
};

}  // namespace talomer::server
