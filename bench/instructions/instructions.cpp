// A worker's connections driven without sockets, for counting the
// instructions a request costs under callgrind (bench/instructions.sh).
// Nothing here is timed: the count depends on the code alone, so two builds
// compare fairly on a shared machine. Every answer is checked, so that a
// build that answers less cannot pass for a cheaper one.
//
//   instructions pipelined  one connection, 4,000 reads of 16 requests each
//   instructions close      4,000 connections of one request each
//
// Only what both builds compared so far offer is used: WorkerCore's
// serve, run_once and connection_count, Connection::on_events, and the
// test transport's plain fields.

#include <sys/epoll.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "server/worker_core.hpp"
#include "support/hand_clock.hpp"
#include "support/occurrences.hpp"
#include "support/scripted_transport.hpp"
#include "web/router.hpp"

namespace {

using namespace talomer;
using server::IoStatus;
using test_support::ScriptedTransport;

constexpr std::size_t kBatches = 4000;
constexpr std::size_t kPerBatch = 16;
constexpr std::size_t kConnections = 4000;
constexpr std::string_view kOk = "HTTP/1.1 200";

int pipelined() {
  std::string batch;
  for (std::size_t i = 0; i < kPerBatch; ++i) batch += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

  // The clock and the transport outlive the core, which ends the
  // connection on them when it goes.
  server::WorkerClock clock = test_support::hand_clock();
  ScriptedTransport io;
  server::WorkerCore core(web::make_application(), clock);
  if (!core.open().ok()) return 2;
  server::Connection& c = core.serve(io);
  std::size_t answered = 0;
  std::size_t batches = 0;
  for (; batches < kBatches && !io.closed; ++batches) {
    io.reads.push_back({IoStatus::Done, batch});
    c.on_events(EPOLLIN);
    answered += occurrences(io.written, kOk);
    // Taken by the client: the transport holds the same from batch to batch.
    io.written.clear();
  }
  const std::size_t expected = kBatches * kPerBatch;
  std::printf("pipelined: %zu of %zu requests answered 200 in %zu batches\n", answered, expected,
              batches);
  const bool sound = !io.closed && io.reads.empty() && !io.misused();
  if (!sound) {
    std::printf("pipelined: closed %d, unread steps %zu, misused %d\n", io.closed, io.reads.size(),
                io.misused());
  }
  return answered == expected && sound ? 0 : 1;
}

int close_each() {
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  server::WorkerClock clock = test_support::hand_clock();
  ScriptedTransport io;  // one at a time, laid anew for each connection
  server::WorkerCore core(web::make_application(), clock);
  if (!core.open().ok()) return 2;
  std::size_t answered = 0;
  std::size_t served = 0;
  std::size_t faults = 0;
  for (; served < kConnections; ++served) {
    io = ScriptedTransport{};
    io.reads = {{IoStatus::Done, request}, {IoStatus::End}};
    server::Connection& c = core.serve(io);
    // The object stays valid until run_once frees it, closed or not.
    if (!io.closed) c.on_events(EPOLLIN | EPOLLOUT);
    const bool ok = io.written.starts_with(kOk) && occurrences(io.written, kOk) == 1;
    answered += ok ? 1 : 0;
    if ((!ok || !io.closed || io.misused()) && ++faults <= 3) {
      const std::string_view head = std::string_view(io.written).substr(0, io.written.find('\r'));
      std::printf("close: connection %zu: closed %d, misused %d, wrote %zu bytes: \"%.*s\"\n",
                  served, io.closed, io.misused(), io.written.size(), static_cast<int>(head.size()),
                  head.data());
    }
    // Still open on `io`, which the next connection needs: the core ends
    // this one when it goes.
    if (!io.closed) break;
    // Frees the connections that closed in this batch.
    if (!core.run_once(0).ok()) return 2;
  }
  std::printf("close: %zu of %zu connections answered 200, %zu faulty, %zu left open\n", answered,
              kConnections, faults, core.connection_count());
  return answered == kConnections && faults == 0 && core.connection_count() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view scenario = argc == 2 ? argv[1] : "";
  if (scenario == "pipelined") return pipelined();
  if (scenario == "close") return close_each();
  std::fprintf(stderr, "usage: %s pipelined|close\n", argv[0]);
  return 2;
}
