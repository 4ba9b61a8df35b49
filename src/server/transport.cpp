#include "server/transport.hpp"

#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

void SocketTransport::reset() noexcept {
  // A zero linger time makes the close send a reset and free the send
  // queue at once; a plain close would leave an orphaned socket retrying
  // its queue against a closed window for minutes.
  const linger now{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  fd_.reset();
}

std::size_t SocketTransport::pause_input() noexcept {
  // The queue is left as it is: a fixed size would end its autotuning for
  // the rest of the connection, and a later upload on it would go at a fixed
  // window per round trip. While nothing is read, the kernel neither grows
  // the queue nor takes more than it allows (past it, what arrives is
  // dropped and sent again once reading resumes).
  const Meminfo m = meminfo();
  return std::max(m[SK_MEMINFO_RMEM_ALLOC], m[SK_MEMINFO_RCVBUF]);
}

std::size_t SocketTransport::send_queued() noexcept {
  return meminfo()[SK_MEMINFO_WMEM_QUEUED];
}

SocketTransport::Meminfo SocketTransport::meminfo() const noexcept {
  // Fields the kernel does not give stay 0.
  Meminfo info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_MEMINFO, info.data(), &len) != 0) return {};
  return info;
}

void SocketTransport::close() noexcept {
  // Closing also takes the socket out of the event loop.
  fd_.reset();
}

}  // namespace talomer::server
