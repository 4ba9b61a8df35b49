// libFuzzer target: one whole connection of the real application.
//
// A worker core built from the application factory serves one end of a
// socket pair; the fuzz input is the client's byte stream, written in a few
// pieces with turns of the loop in between, then the client shuts down its
// sending side; then the same again on a second connection of the same
// worker. Checked, besides the sanitizers: each connection ends within
// a bounded number of loop turns, the server closes its end, and what the
// client received is a sequence of whole HTTP/1.x answers, the same both
// times.
//
// Then once more over a scripted transport, in an ordering of events that
// the input's hash picks and a kernel rarely produces: the end of the
// stream reported with the last data or after it, a reset in its place, a
// first read that would block, writes that take a few bytes at a time, and
// the worker's clock moved between the pieces (not at all, by a tick, past
// the 5 s bounds or past the 60 s ones) so that deadlines run out in the
// middle of the script. Checked: the connection ends, never uses the
// transport after shutting it down or closing it, never closes with unread
// input unless the client reset or stopped taking its answers for a minute,
// writes whole answers (the same exceptions), and gives back every charge.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/epoll.h>

#include "server/worker_core.hpp"
#include "support/hand_clock.hpp"
#include "support/scripted_transport.hpp"
#include "web/router.hpp"

namespace {

using talomer::server::WorkerClock;
using talomer::server::WorkerCore;

void check(bool ok, unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_connection: check failed at line %u\n", line);
  std::abort();
}

// Loop turns allowed after the client has finished sending. Every turn with
// the client draining its end makes progress, so a connection still open
// after this many is stuck.
constexpr int kMaxTurns = 4096;

// Reads what the server has sent so far; true once the server's end is
// closed (end of stream).
bool drain(int fd, std::string& received) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      received.append(buf, std::size_t(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // ECONNRESET would mean the server dropped unread input on close,
    // which it must not do while the client is still open: it lingers.
    check(errno == EAGAIN || errno == EWOULDBLOCK);
    return false;
  }
}

// Writes all of `piece`, letting the server run while the socket is full.
void send_all(WorkerCore& core, int fd, std::string_view piece, std::string& received) {
  while (!piece.empty()) {
    ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n > 0) {
      piece.remove_prefix(std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The server has closed (after an error answer, say): the rest of the
    // input has nowhere to go.
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return;
    check(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    check(core.run_once(0).ok());
    drain(fd, received);
  }
}

std::size_t field_number(std::string_view head, std::string_view name, bool& present) {
  present = false;
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return a == (b | 0x20); })) {
      present = true;
      std::size_t v = 0;
      for (char c : line.substr(name.size() + 1)) {
        if (c >= '0' && c <= '9') v = v * 10 + std::size_t(c - '0');
      }
      return v;
    }
  }
  return 0;
}

// A response stream is a sequence of answers, each a status line
// "HTTP/1.x ddd ", fields, an empty line and, when framed by content-length,
// that many body bytes. An answer to HEAD carries the length but not the
// body, and the requests are not tracked here, so either reading is taken
// when it leads to the next answer or to the end of the stream.
bool well_formed(std::string_view s) {
  while (!s.empty()) {
    if (s.size() < 13 || s.substr(0, 7) != "HTTP/1." || (s[7] != '0' && s[7] != '1') ||
        s[8] != ' ' || s[12] != ' ') {
      return false;
    }
    for (int i = 9; i < 12; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    const std::size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    const std::string_view head = s.substr(0, end + 2);
    s.remove_prefix(end + 4);

    const int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    bool has_length = false;
    std::size_t length = field_number(head, "content-length", has_length);
    bool chunked = false;
    field_number(head, "transfer-encoding", chunked);
    if (chunked) return false;  // no handler of this application streams
    if (status / 100 == 1 || status == 204 || status == 304) {
      if (has_length && status != 304) return false;
      continue;
    }
    if (!has_length) return false;
    if (length <= s.size() && (length == s.size() || s.substr(length).starts_with("HTTP/1."))) {
      s.remove_prefix(length);
    } else if (!s.empty() && !s.starts_with("HTTP/1.")) {
      return false;
    }
  }
  return true;
}

std::size_t hash_of(std::string_view input) {
  std::size_t h = 2166136261u;
  for (unsigned char c : input) h = (h ^ c) * 16777619u;
  return h;
}

// The input's pieces: cut at the end of the first head, so that a body
// arrives after its request was dispatched, and at a point the bytes pick.
std::vector<std::string_view> pieces_of(std::string_view input) {
  std::vector<std::size_t> cuts;
  if (std::size_t e = input.find("\r\n\r\n"); e != std::string_view::npos) cuts.push_back(e + 4);
  if (!input.empty()) cuts.push_back(hash_of(input) % input.size());
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (cut <= from || cut >= input.size()) continue;
    pieces.push_back(input.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(input.substr(from));
  return pieces;
}

// Serves `input` as one client connection to its end; returns what the
// client received.
std::string serve_one(WorkerCore& core, std::string_view input) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
  const int client = fds[0];
  core.serve(talomer::server::UniqueFd(fds[1]));

  std::string received;
  for (std::string_view piece : pieces_of(input)) {
    send_all(core, client, piece, received);
    check(core.run_once(0).ok());
    drain(client, received);
  }
  ::shutdown(client, SHUT_WR);

  bool closed = false;
  for (int turn = 0; turn < kMaxTurns && core.connection_count() > 0; ++turn) {
    check(core.run_once(0).ok());
    closed = drain(client, received);
  }
  check(core.connection_count() == 0);
  if (!closed) closed = drain(client, received);
  check(closed);
  ::close(client);
  return received;
}

// The received bytes without the date fields, which would differ between
// two runs if the worker's clock moved in between.
std::string without_dates(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t eol = s.find("\r\n", pos);
    eol = eol == std::string_view::npos ? s.size() : eol + 2;
    std::string_view line = s.substr(pos, eol - pos);
    if (!line.starts_with("date: ")) out.append(line);
    pos = eol;
  }
  return out;
}

// `may_shed`: the worker's memory is short, so the connection may be ended
// early to give memory back (its answers then cut short, or replaced by 408
// or 503).
void serve_scripted(WorkerCore& core, WorkerClock& clock, std::string_view input,
                    bool may_shed = false) {
  using talomer::server::IoStatus;
  using namespace std::chrono_literals;
  const std::size_t h = hash_of(input) * 2654435761u;
  const bool first_read_blocks = h & 1;
  const bool end_with_last_data = h & 2;
  const bool reset_at_end = (h & 12) == 12;
  const std::size_t write_step = (h >> 4) & 1 ? 16 + (h >> 5) % 241 : std::size_t(-1);
  // How far the clock moves after each piece: two bits of the hash apiece.
  std::size_t time_bits = h >> 16;
  bool minute_passed = false;  // a client that read nothing for that long is let go
  auto move_time = [&] {
    static constexpr std::chrono::milliseconds kSteps[] = {0ms, 500ms, 5000ms, 60000ms};
    const std::chrono::milliseconds step = kSteps[time_bits & 3];
    time_bits >>= 2;
    if (step == 0ms) return;
    minute_passed |= step >= 60000ms;
    clock.advance(step);
    core.tick();
  };

  talomer::test_support::ScriptedTransport io;
  io.write_budget = write_step;
  if (first_read_blocks) io.reads.push_back({IoStatus::WouldBlock});
  auto& conn = core.serve(io);
  const std::vector<std::string_view> pieces = pieces_of(input);
  for (std::size_t i = 0; i < pieces.size() && !io.closed; ++i) {
    io.reads.push_back({IoStatus::Done, std::string(pieces[i])});
    std::uint32_t events = EPOLLIN;
    if (i + 1 == pieces.size() && end_with_last_data) {
      io.reads.push_back({reset_at_end ? IoStatus::Reset : IoStatus::End});
      events |= EPOLLRDHUP | (reset_at_end ? EPOLLHUP | EPOLLERR : 0);
    }
    conn.on_events(events);
    io.write_budget = write_step;
    if (!io.closed) conn.on_events(EPOLLOUT);
    if (!io.closed) move_time();
  }
  if (!io.closed && !end_with_last_data) {
    io.reads.push_back({reset_at_end ? IoStatus::Reset : IoStatus::End});
    conn.on_events(EPOLLIN | EPOLLRDHUP | (reset_at_end ? EPOLLHUP | EPOLLERR : 0));
  }
  if (!io.closed) move_time();
  // The client now only reads: every writable event makes progress, and
  // the answers to a whole input take fewer turns than this.
  for (int turn = 0; turn < (1 << 20) && !io.closed; ++turn) {
    io.write_budget = write_step;
    conn.on_events(EPOLLOUT);
  }
  check(io.closed);
  check(!io.misused());
  check(!io.unread_at_close || reset_at_end || may_shed || minute_passed);
  // A reset may cut an answer short; otherwise every answer is whole.
  check(reset_at_end || may_shed || minute_passed || well_formed(io.written));
  check(core.run_once(0).ok());  // frees the connection
  if (may_shed) return;          // others may still be open: the caller checks
  check(core.connection_count() == 0);
  check(core.memory_in_use() == 0);  // every charge given back
}

// The same input on a worker whose memory is nearly spent by other
// connections (a stalled head, a client that does not read), which are shed
// as it needs room, or which it is shed for.
void serve_crowded(std::string_view input) {
  using talomer::server::IoStatus;
  const std::size_t h = hash_of(input) * 40503u;
  const std::size_t budget = 8 * 1024 + (h % 48) * 4096;
  WorkerClock clock = talomer::test_support::hand_clock();
  WorkerCore core(talomer::web::make_application(), clock, WorkerCore::kTickInterval,
                  talomer::server::ConnectionMemory{budget, 16 * 1024});
  check(core.open().ok());
  talomer::test_support::ScriptedTransport stalled, deaf;
  stalled.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\nHost: x"}};
  deaf.write_budget = 0;
  deaf.reads = {{IoStatus::Done, "GET / HTTP/1.1\r\n\r\n"}};
  core.serve(stalled);
  core.serve(deaf);
  serve_scripted(core, clock, input, true);
  core.close_all();
  check(core.run_once(0).ok());
  check(core.memory_in_use() == 0);
  check(!stalled.misused() && !deaf.misused());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input{reinterpret_cast<const char*>(bytes), size};

  WorkerClock clock = talomer::test_support::hand_clock();
  WorkerCore core(talomer::web::make_application(), clock);
  check(core.open().ok());

  const std::string first = serve_one(core, input);
  check(well_formed(first));
  // The second connection runs on the buffers the first gave back to the
  // worker's pools and on its reused scratch records: nothing of the first
  // may show through.
  const std::string second = serve_one(core, input);
  check(without_dates(first) == without_dates(second));
  serve_scripted(core, clock, input);
  serve_crowded(input);
  return 0;
}
