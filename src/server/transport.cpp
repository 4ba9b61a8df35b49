#include "server/transport.hpp"

#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace talomer::server {

IoResult SocketTransport::read(std::span<char> into) noexcept {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), into.data(), into.size(), 0);
    if (n > 0) return {IoStatus::Done, std::size_t(n)};
    if (n == 0) return {IoStatus::End, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0};
    if (errno == ECONNRESET) return {IoStatus::Reset, 0};
    return {IoStatus::Failed, 0};
  }
}

IoResult SocketTransport::write(std::span<const char> from) noexcept {
  for (;;) {
    const ssize_t n = ::send(fd_.get(), from.data(), from.size(), MSG_NOSIGNAL);
    if (n > 0) return {IoStatus::Done, std::size_t(n)};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {IoStatus::WouldBlock, 0};
    return {IoStatus::Failed, 0};
  }
}

void SocketTransport::shutdown_write() noexcept {
  // Fails only for a peer that is gone, which the next read or write reports.
  ::shutdown(fd_.get(), SHUT_WR);
}

void SocketTransport::abort() noexcept {
  // A zero linger time makes the close send a reset and free the send
  // queue at once; a plain close would leave an orphaned socket retrying
  // its queue against a closed window for minutes.
  const linger now{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  fd_.reset();
}

std::size_t SocketTransport::hold_input() noexcept {
  // A fixed size also ends the autotuning, which could otherwise have grown
  // the queue to megabytes while the client's upload was read at speed.
  // Once is enough: the size stays for the socket's life.
  if (!input_held_) {
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &kHeldReceiveBuffer, sizeof kHeldReceiveBuffer);
    input_held_ = true;
  }
  return meminfo(SK_MEMINFO_RMEM_ALLOC);
}

std::size_t SocketTransport::send_queued() noexcept {
  return meminfo(SK_MEMINFO_WMEM_QUEUED);
}

std::size_t SocketTransport::meminfo(int field) const noexcept {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len <= std::size_t(field) * sizeof info[0]) {
    return 0;
  }
  return info[field];
}

void SocketTransport::close() noexcept {
  // Closing also takes the socket out of the event loop.
  fd_.reset();
}

}  // namespace talomer::server
