#include "server/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "common/fatal.hpp"
#include "server/acceptor.hpp"
#include "server/sandbox.hpp"
#include "server/signals.hpp"
#include "server/transport.hpp"
#include "server/worker.hpp"
#include "server/worker_count.hpp"

namespace talomer::server {

namespace {
constexpr int kListenBacklog = 1024;
// Accepted sockets take their send queue size from the listening socket.
// A fixed size stops the kernel from growing it to megabytes for a client
// that does not read: the server never has more than its output bound
// (32 KiB and one answer) to hand over at a time, so a queue of about that
// size loses nothing. The kernel doubles it (to 32 KiB) for its
// bookkeeping. The receive queue is left to the kernel's autotuning, which
// widens the window only for a peer whose bytes are read as fast as they
// come (an upload at a long round trip needs megabytes in flight), and
// stops growing while it is not read (see SocketTransport::pause_input).
constexpr int kSendBuffer = 16 * 1024;
constexpr auto kFinalPause = std::chrono::milliseconds(300);
// A worker that has stopped closes what it still holds and ends its thread
// within this; dropping its largest load of connections takes a fraction.
constexpr auto kThreadEndBound = std::chrono::seconds(1);

}  // namespace

HttpServer::HttpServer(http::ApplicationFactory factory, ServerConfig config)
    : factory_(factory), config_(config) {}

HttpServer::~HttpServer() {
  if (acceptor_) acceptor_->stop();
  for (auto& w : workers_) {
    if (w) w->request_stop(false);
  }
  // Joined while the acceptor is still there: a worker may tell it about
  // free room until its thread has ended.
  join_workers(std::chrono::steady_clock::now() + kThreadEndBound);
  workers_.clear();
}

void HttpServer::join_workers(std::chrono::steady_clock::time_point deadline) {
  for (auto& w : workers_) {
    if (!w) continue;
    if (!w->ended_by(deadline)) {
      // Its thread still runs: waiting would hang the stop for good, and
      // letting the server go would free the state that thread uses (the
      // acceptor, the memory watch, the worker itself). So the process ends
      // here, with the thread, as a failure: no stop completed.
      write_fatal_diagnostic("worker thread 'talomer-w" + std::to_string(w->index()) +
                             "' did not stop in time; the process ends without it");
      std::_Exit(kFatalExitStatus);
    }
    w->join();
  }
}

Status HttpServer::bind(std::string_view host, std::uint16_t port) {
  // The host is an IPv4 literal: no name lookup, one address.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), &addr.sin_addr) != 1) {
    return IoError::simple_message(ErrorKind::InvalidInput, "invalid socket address");
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return IoError::os(errno);
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return IoError::os(errno);
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return IoError::os(errno);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    port_ = ntohs(bound.sin_port);
  }
  // What the kernel really allows the send queue, as it will charge it.
  int send = 2 * kSendBuffer;
  socklen_t size_len = sizeof send;
  (void)::getsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &send, &size_len);
  // A socket whose client does not take its answers: its send queue, which
  // may overshoot its size by about one packet of the largest size the
  // kernel builds (so twice its nominal size), and one packet beyond what
  // its receive queue may hold (measured when reading pauses, and charged on
  // top: see SocketTransport::pause_input).
  memory_.blocked_socket = 2 * std::size_t(send) + SocketTransport::kOnePacket;
  // What a new connection's receive queue may take before it is first read:
  // the listening socket's size, which accepted sockets start with.
  int receive = 0;
  size_len = sizeof receive;
  (void)::getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive, &size_len);
  memory_.queued_socket =
      std::size_t(std::max(receive, 0)) + SocketTransport::kOnePacket + kConnectionCost;
  listener_ = std::move(fd);
  return {};
}

std::uint16_t HttpServer::local_port() const noexcept {
  return port_;
}

std::size_t HttpServer::worker_count() const noexcept {
  return workers_.size();
}

Status ServerHandle::wait(EventLoop& main_loop) {
  return server_->serve(main_loop);
}

std::shared_ptr<Worker> HttpServer::make_worker(std::size_t index) {
  auto worker = std::make_shared<Worker>(
      index, factory_, config_.max_connections_per_worker, memory_,
      [this](std::size_t i) {
        if (acceptor_) acceptor_->worker_available(i);
      },
      [this] {
        {
          std::lock_guard lock(control_mu_);
          fatal_stop_on_worker_ = true;
        }
        control_waker_.wake();
      });
  if (auto started = worker->start(); !started.ok()) fatal_stop(started.error());
  return worker;
}

Status HttpServer::serve(EventLoop& main_loop) {
  // The acceptor's poll and wake-up channel come first: without them
  // nothing can be served.
  acceptor_ = std::make_unique<Acceptor>(
      std::move(listener_), config_.max_connections_per_worker,
      [this](std::size_t index) {
        {
          std::lock_guard lock(control_mu_);
          dead_indexes_.push_back(index);
        }
        control_waker_.wake();
      },
      [this](const IoError& failure) {
        {
          std::lock_guard lock(control_mu_);
          acceptor_failure_ = failure;
        }
        control_waker_.wake();
      });
  if (auto opened = acceptor_->open(); !opened.ok()) return opened;
  if (auto opened = control_waker_.open(); !opened.ok()) return opened;

  // Read from /proc and the control group's files (the memory watch keeps
  // its usage files open for later reads): before the filter.
  std::size_t n = config_.workers ? config_.workers : server::available_workers();
  if (n > Acceptor::kMaxWorkers) n = Acceptor::kMaxWorkers;
  const std::uint64_t memory =
      config_.connection_memory ? config_.connection_memory : available_connection_memory();
  memory_.budget = static_cast<std::size_t>(memory / n);
  memory_.workers = n;
  watch_ = MemoryWatch::of_this_process();
  if (watch_.active()) memory_.watch = &watch_;
  // glibc's allocator gives every thread that allocates an arena of its
  // own, up to a limit that it works out, the first time a ninth arena is
  // wanted, from the number of processors, by reading a file: a call that
  // the filter refuses, on any machine of eight processors or more. Fixed
  // here, before any thread exists, to one arena per thread that serves
  // (the workers, the acceptor, this one), the limit is never looked up.
  ::mallopt(M_ARENA_MAX, static_cast<int>(n + 2));
  // From here on the process only serves. Installed before any thread
  // exists, so that every thread starts under it.
  if (config_.syscall_filter) {
    if (auto installed = install_syscall_filter(); !installed.ok()) {
      fatal_stop("failed to install the system-call filter: " + installed.error().display());
    }
  }
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.push_back(make_worker(i));

  if (auto started = acceptor_->start(workers_); !started.ok()) return started;

  ReadyFlag woken;
  if (auto added = main_loop.add(control_waker_.fd(), EPOLLIN, &woken); !added.ok()) return added;
  std::optional<StopSignals> signals;
  if (config_.listen_for_signals) signals.emplace(control_waker_.fd());
  serving_.store(true, std::memory_order_release);

  // The controller: wait for a stop signal, a stop request or a dead worker.
  StopMode mode = StopMode::Graceful;
  for (;;) {
    woken.raised = false;
    if (auto polled = main_loop.poll(-1); !polled.ok()) {
      // It would fail again at once: rather than spin, end the process.
      fatal_stop("the server controller's event poll failed: " + polled.error().display());
    }
    if (!woken.raised) continue;
    control_waker_.drain();
    std::vector<std::size_t> dead;
    int requested = 0;
    std::optional<IoError> acceptor_failure;
    bool fatal_stop_on_worker = false;
    {
      std::lock_guard lock(control_mu_);
      fatal_stop_on_worker = fatal_stop_on_worker_;
      dead.swap(dead_indexes_);
      requested = requested_stop_;
      acceptor_failure.swap(acceptor_failure_);
    }
    // A worker's fatal stop has written its diagnostic: the process ends
    // as from a fatal stop of its own.
    if (fatal_stop_on_worker) throw FatalStop{};
    if (acceptor_failure) {
      // Nothing would be accepted any more.
      fatal_stop("the acceptor's event poll failed: " + acceptor_failure->display());
    }
    if (int sig = signals ? signals->first() : 0) {
      mode = sig == SIGTERM ? StopMode::Graceful : StopMode::Forced;
      break;
    }
    if (requested) {
      mode = static_cast<StopMode>(requested - 1);
      break;
    }
    for (std::size_t index : dead) {
      if (index >= workers_.size() || workers_[index]->alive()) continue;
      workers_[index]->join();
      workers_[index] = make_worker(index);
      acceptor_->replace_worker(index, workers_[index]);
    }
  }
  main_loop.remove(control_waker_.fd());
  signals.reset();
  stop_sequence(mode);
  return {};
}

bool HttpServer::request_stop(StopMode mode) {
  if (!serving()) return false;
  {
    std::lock_guard lock(control_mu_);
    if (requested_stop_ == 0) requested_stop_ = 1 + static_cast<int>(mode);
  }
  control_waker_.wake();
  return true;
}

void HttpServer::stop_sequence(StopMode mode) {
  const auto began = std::chrono::steady_clock::now();
  // New connection attempts are refused from here on.
  acceptor_->stop();

  std::vector<std::future<bool>> replies;
  for (auto& w : workers_) replies.push_back(w->request_stop(mode == StopMode::Graceful));
  if (mode == StopMode::Graceful) {
    // Every worker answers by its last check, at the end of the grace
    // period; one more check interval covers a busy loop.
    const auto answered_by = began + Worker::kGracePeriod + Worker::kCheckInterval;
    for (auto& r : replies) (void)r.wait_until(answered_by);
  }
  std::this_thread::sleep_for(kFinalPause);
  join_workers(std::chrono::steady_clock::now() + kThreadEndBound);
  // Workers may tell the acceptor about free room until they have ended.
  acceptor_.reset();
}

}  // namespace talomer::server
