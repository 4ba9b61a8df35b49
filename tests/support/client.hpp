#pragma once
// A blocking loopback TCP client with deadlines, for tests of a server that
// runs on its own threads or in its own process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/http_text.hpp"

namespace talomer::test_support {

class Client {
 public:
  using Ms = std::chrono::milliseconds;

  Client() = default;
  Client(Client&& o) noexcept
      : fd_(o.fd_), pending_(std::move(o.pending_)), reset_seen_(o.reset_seen_) {
    o.fd_ = -1;
  }
  Client& operator=(Client&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      o.fd_ = -1;
      pending_ = std::move(o.pending_);
      reset_seen_ = o.reset_seen_;
    }
    return *this;
  }
  ~Client() { close(); }

  // Connects to 127.0.0.1:port; false on failure (errno kept). A receive
  // buffer (bytes, as SO_RCVBUF takes them) is set before the connection is
  // made, so that the window it offers is small from the start.
  bool connect(std::uint16_t port = 8080, int receive_buffer = 0) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (receive_buffer > 0 &&
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
      const int saved = errno;
      close();
      errno = saved;
      return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int saved = errno;
      close();
      errno = saved;
      return false;
    }
    return true;
  }
  // Closes the socket now (the destructor does the same).
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // Sends all of `bytes`; throws when the socket takes no more.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
      bytes.remove_prefix(std::size_t(n));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads what arrives until the peer closes or `timeout` passes without
  // the stream ending. Returns the bytes read.
  std::string read_until_close(Ms timeout = Ms(10000)) {
    const auto deadline = Clock::now() + timeout;
    std::string out = std::move(pending_);
    pending_.clear();
    while (read_some(out, deadline) == Read::Data) {
    }
    return out;
  }
  // Reads exactly one HTTP response (head plus content-length body, or no
  // body for HEAD when `head_request`). Empty on timeout or close first.
  std::string read_response(Ms timeout = Ms(10000), bool head_request = false) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const std::size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string_view head(pending_.data(), end + 4);
        const int status = status_of(head);
        std::size_t body = 0;
        if (!head_request && status != 100 && status != 204 && status != 304) {
          if (auto cl = header_of(head, "content-length")) body = std::stoull(*cl);
        }
        if (pending_.size() >= end + 4 + body) {
          std::string response = pending_.substr(0, end + 4 + body);
          pending_.erase(0, end + 4 + body);
          return response;
        }
      }
      if (read_some(pending_, deadline) != Read::Data) return {};
    }
  }
  // True if the peer closed (end of stream or a reset) within `timeout`,
  // with no data arriving before that.
  bool closed_without_data(Ms timeout) {
    std::string got;
    const Read r = read_some(got, Clock::now() + timeout);
    return r == Read::End || r == Read::Reset;
  }
  // Bytes that arrive within `timeout` (possibly none).
  std::string read_for(Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string out = std::move(pending_);
    pending_.clear();
    while (Clock::now() < deadline && read_some(out, deadline) == Read::Data) {
    }
    return out;
  }
  // Whether a read has seen the connection reset.
  bool reset_seen() const { return reset_seen_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Read { Data, End, Timeout, Reset };

  // Reads once, waiting until `deadline` at most.
  Read read_some(std::string& into, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left < 0 ? 0 : left)) <= 0) return Read::Timeout;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      into.append(buf, std::size_t(n));
      return Read::Data;
    }
    if (n == 0) return Read::End;
    if (errno != ECONNRESET) return Read::Timeout;
    reset_seen_ = true;
    return Read::Reset;
  }

  int fd_ = -1;
  std::string pending_;
  bool reset_seen_ = false;
};

}  // namespace talomer::test_support
