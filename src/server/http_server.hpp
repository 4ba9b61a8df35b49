#pragma once
// The HTTP server facility: created from an application factory, bound to a
// host and port, run, and waited on. Waiting starts the worker pool, the
// acceptor and the signal listener on the calling thread, and returns once
// a stop has run to its end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/io_error.hpp"
#include "common/result.hpp"
#include "http/service.hpp"
#include "server/event_loop.hpp"
#include "server/memory_budget.hpp"
#include "server/memory_watch.hpp"

namespace talomer::server {

class Acceptor;
class Worker;

struct ServerConfig {
  std::size_t workers = 0;  // 0: one per available processor
  std::size_t max_connections_per_worker = 25600;
  bool listen_for_signals = true;  // in-process tests stop the server by request instead
  // What all connections together may hold, split evenly between the
  // workers; 0: half of the process's memory limit (memory_budget.hpp).
  std::uint64_t connection_memory = 0;
  // The process serves under its system-call allow-list (sandbox.hpp),
  // installed on the serving thread before the first worker starts. Only the
  // real binary asks for it: it cannot be undone, and it would hold for the
  // test process as a whole.
  bool syscall_filter = false;
};

enum class StopMode : std::uint8_t { Graceful, Forced };

class HttpServer;

// Returned by HttpServer::run(); waiting on it runs the server.
class ServerHandle {
 public:
  // Starts the server on the calling thread and blocks until it has
  // stopped. `main_loop` is the calling thread's runtime. Returns the I/O
  // error with which the start failed, if it did; a failure that the
  // process cannot go on from ends in a fatal stop.
  Status wait(EventLoop& main_loop);

 private:
  friend class HttpServer;
  explicit ServerHandle(HttpServer& server) : server_(&server) {}
  HttpServer* server_;
};

class HttpServer {
 public:
  explicit HttpServer(http::ApplicationFactory factory, ServerConfig config = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Sets up the listening socket now: for the IPv4 literal `host` (no name
  // lookup), a close-on-exec TCP socket with SO_REUSEADDR and fixed send and
  // receive buffer sizes (which accepted sockets inherit), bound, listening
  // with backlog 1024, then non-blocking.
  Status bind(std::string_view host, std::uint16_t port);
  // The bound port (useful after binding port 0).
  std::uint16_t local_port() const noexcept;

  // Starts nothing; see ServerHandle::wait.
  ServerHandle run() { return ServerHandle(*this); }

  // Any thread, once the server runs: starts the stop sequence as the
  // matching signal would. Returns false if the server is not running yet.
  bool request_stop(StopMode mode);
  // Number of workers once running.
  std::size_t worker_count() const noexcept;
  // True once the server start has completed.
  bool serving() const noexcept { return serving_.load(std::memory_order_acquire); }

 private:
  friend class ServerHandle;
  Status serve(EventLoop& main_loop);
  std::shared_ptr<Worker> make_worker(std::size_t index);
  void stop_sequence(StopMode mode);
  // Joins every worker whose thread has ended by `deadline`; a thread still
  // running then ends the process as a fatal stop, without unwinding.
  void join_workers(std::chrono::steady_clock::time_point deadline);

  http::ApplicationFactory factory_;
  ServerConfig config_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  ConnectionMemory memory_;  // per worker
  MemoryWatch watch_;
  std::unique_ptr<Acceptor> acceptor_;
  // Shared with the acceptor's rotation: a replaced worker is freed once
  // both have let go of it.
  std::vector<std::shared_ptr<Worker>> workers_;
  Waker control_waker_;
  std::mutex control_mu_;  // guards the four members below
  bool fatal_stop_on_worker_ = false;
  std::vector<std::size_t> dead_indexes_;
  int requested_stop_ = 0;  // 0, or 1 + StopMode
  std::optional<IoError> acceptor_failure_;
  std::atomic<bool> serving_{false};
};

}  // namespace talomer::server
