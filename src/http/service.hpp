#pragma once
// What the HTTP server runs on each worker: an application made of a request
// service (the dispatcher) and the connection settings.

#include <chrono>
#include <memory>

#include "http/types.hpp"

namespace talomer::http {

// Timeouts and limits of a connection. All workers hold the same values.
struct ConnectionSettings {
  std::chrono::milliseconds request_head_timeout{5000};
  // At its end the connection is released at once: an idle connection has
  // read everything and owes nothing, so its closing cannot take time.
  std::chrono::milliseconds keep_alive_timeout{5000};
  // Generous bounds on states that would otherwise wait for the client
  // forever: a later request head from its first byte (answered 408), a
  // released chunked body without a byte, output without a written byte.
  std::chrono::milliseconds later_head_timeout{60000};
  std::chrono::milliseconds body_progress_timeout{60000};
  std::chrono::milliseconds send_progress_timeout{60000};
  // After the last answer on a connection whose client may still be
  // sending, the server stops sending and reads and drops what still
  // arrives, so that unread upload bytes do not make the kernel reset the
  // connection and destroy the answer. Bounded by these two timeouts.
  std::chrono::milliseconds linger_idle_timeout{5000};
  std::chrono::milliseconds linger_total_timeout{30000};
  // After the last write, while the kernel still holds more than a small
  // share of the answers: how long the client may take none of them, and how
  // often the kernel is asked (a tick).
  std::chrono::milliseconds delivery_progress_timeout{60000};
  std::chrono::milliseconds kernel_look_interval{500};
};

// Answers requests. Called on the worker thread, one request at a time per
// connection, in arrival order. Must answer at once and cannot fail.
class Service {
 public:
  virtual ~Service() = default;
  // `response` arrives reset to status 200 with an empty body of length 0.
  virtual void dispatch(const Request& request, Response& response) = 0;
};

struct Application {
  std::unique_ptr<Service> service;
  ConnectionSettings settings;
};

// Builds one application; called once on each worker thread. A plain
// function: it captures no state.
using ApplicationFactory = Application (*)();

}  // namespace talomer::http
