// The connection's rules: every pair of phase and event against the table
// written from them for people to read, and a walk of real connections resting in every phase
// through everything that can happen to one at rest (its deadline, a failed
// call, shedding, the client's end, the client taking its answers).

#include "server/connection_phases.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "server/connection.hpp"
#include "server/worker_core.hpp"
#include "support/hand_clock.hpp"
#include "support/http_text.hpp"
#include "support/scripted_transport.hpp"
#include "web/router.hpp"

namespace talomer::server {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedTransport;

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(' ');
  const auto last = s.find_last_not_of(' ');
  return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

const char* const kTableFile = TALOMER_SOURCE_DIR "/server/connection_phases.md";

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The transitions column of the table people read: phase -> "Event -> target" texts.
std::map<std::string, std::vector<std::string>> documented_rows() {
  std::stringstream in(read_file(kTableFile));
  std::map<std::string, std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("| ")) continue;
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    std::string cell;
    while (std::getline(row, cell, '|')) cells.push_back(trim(cell));
    if (cells.size() < 5) continue;
    bool is_phase = false;
    for (std::size_t p = 0; p < kPhases; ++p) is_phase |= cells[0] == name(Phase(p));
    if (!is_phase) continue;
    std::stringstream items(cells[4]);
    std::string item;
    auto& documented = rows[cells[0]];
    while (std::getline(items, item, ',')) {
      if (!trim(item).empty()) documented.push_back(trim(item));
    }
  }
  return rows;
}

std::string shown(Phase from, Step s) {
  // An ended connection stays so; any other that reaches the end is closed
  // or reset.
  if (!ended(s.to) || ended(from)) return std::string(name(s.to));
  switch (s.ending) {
    case Ending::Close:
      return "close";
    case Ending::CloseNow:
      return "close now";
    case Ending::Reset:
      return "reset";
    case Ending::ResetIfQueued:
      return "reset if queued";
  }
  return "?";
}

TEST(ConnectionPhases, TheTableFileIsWrittenFromTheList) {
  // TALOMER_WRITE_PHASE_TABLE=1 (make phase-table) writes it again.
  if (std::getenv("TALOMER_WRITE_PHASE_TABLE") != nullptr) {
    std::ofstream(kTableFile) << phase_table();
  }
  EXPECT_EQ(read_file(kTableFile), phase_table())
      << "connection_phases.md is not what the list says: run make phase-table";
}

TEST(ConnectionPhases, EveryPairOfPhaseAndEventIsAsTheTableShows) {
  const auto rows = documented_rows();
  ASSERT_EQ(rows.size(), kPhases) << "a row for every phase";
  std::size_t pairs = 0;
  for (std::size_t p = 0; p < kPhases; ++p) {
    const Phase phase = Phase(p);
    SCOPED_TRACE(std::string(name(phase)));
    std::vector<std::string> row = rows.at(std::string(name(phase)));
    if (row.size() == 1 && row[0] == "(none)") row.clear();
    std::map<std::string, std::string> documented;
    for (const std::string& item : row) {
      const auto arrow = item.find(" -> ");
      ASSERT_NE(arrow, std::string::npos) << item;
      documented[item.substr(0, arrow)] = item.substr(arrow + 4);
    }
    for (std::size_t e = 0; e < kEvents; ++e) {
      const Event event = Event(e);
      const auto it = documented.find(std::string(name(event)));
      const std::string expected = it == documented.end() ? std::string(name(phase)) : it->second;
      EXPECT_EQ(shown(phase, next(phase, event)), expected) << "on " << name(event);
      if (it != documented.end()) documented.erase(it);
      ++pairs;
    }
    EXPECT_TRUE(documented.empty()) << "names no event: " << documented.begin()->first;
  }
  EXPECT_EQ(pairs, kPhases * kEvents);
}

TEST(ConnectionPhases, FactsAgreeWithTheTransitions) {
  for (std::size_t p = 0; p < kPhases; ++p) {
    const Phase phase = Phase(p);
    SCOPED_TRACE(std::string(name(phase)));
    const PhaseFacts& f = facts(phase);
    // Every phase but the last has a way out by time.
    EXPECT_EQ(f.deadlines[0].has_value(), !ended(phase));
    for (const auto& d : f.deadlines) {
      if (!d) continue;
      EXPECT_EQ(f.deadline(d->kind), &*d) << "one deadline of each kind";
      // A deadline that writes an answer leads where a bad head does.
      if (d->answer != 0) {
        EXPECT_EQ(next(phase, Event::Deadline), next(phase, Event::BadHead));
      }
    }
    // A phase that waits for its client to take answers ends when it stops.
    if (f.rest == Rest::AnswersWaiting) {
      EXPECT_EQ(f.deadlines[0]->measure, Measure::WithoutWrite);
      EXPECT_EQ(next(phase, Event::Deadline), kReset);
    }
  }
}

// Real connections over a scripted transport, each brought to rest in one
// phase, then met by one thing; what comes of it, from the table.
enum class Stimulus { Deadline, Fails, Shed, ClientEnds, ClientReads, KernelDrained };

struct Outcome {
  Phase phase;
  bool reset = false;
  bool answered408 = false;
};

struct Walk {
  Phase phase;
  const char* request;
  bool client_reads;  // takes what is written, or nothing
  std::map<Stimulus, Outcome> outcomes;
  // What the kernel is said to hold of what was written, until it drains.
  std::size_t kernel_queued = 0;
};

const std::string kChunked = "POST /formular HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";

std::vector<Walk> walks() {
  const Phase C = Phase::Closed;
  using enum Stimulus;
  // Deadline, a failed call, shedding and the client's end in every phase;
  // taking its answers where it has some.
  return {
      {Phase::FirstHead,
       "",
       true,
       {{Deadline, {Phase::Lingering, false, true}},
        {Fails, {C}},
        {Shed, {C, false, true}},
        {ClientEnds, {C}},
        {ClientReads, {Phase::FirstHead}}}},
      {Phase::LaterHead,
       "GET /a HTTP/1.1\r\n\r\nGET /b",
       true,
       {{Deadline, {Phase::Lingering, false, true}},
        {Fails, {C}},
        {Shed, {C, false, true}},
        {ClientEnds, {C}},
        {ClientReads, {Phase::LaterHead}}}},
      {Phase::Idle,
       "GET /a HTTP/1.1\r\n\r\n",
       true,
       {{Deadline, {C}},
        {Fails, {C}},
        {Shed, {C}},
        {ClientEnds, {C}},
        {ClientReads, {Phase::Idle}}}},
      {Phase::Exchanging,
       "GET / HTTP/1.1\r\n\r\n",
       false,
       {{Deadline, {C, true}},
        {Fails, {C}},
        {Shed, {C, true}},
        {ClientEnds, {Phase::Exchanging}},  // half-close: the answer is still owed
        {ClientReads, {Phase::Idle}}}},
      {Phase::DroppingBody,
       "POST /formular HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       true,
       {{Deadline, {C}},
        {Fails, {C}},
        {Shed, {C}},
        {ClientEnds, {C}},
        {ClientReads, {Phase::DroppingBody}}}},
      {Phase::DroppingLastBody,
       "POST /formular HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
       true,
       {{Deadline, {C}},
        {Fails, {C}},
        {Shed, {C}},
        {ClientEnds, {C}},
        {ClientReads, {Phase::DroppingLastBody}}}},
      {Phase::Closing,
       "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
       false,
       {{Deadline, {C, true}},
        {Fails, {C}},
        {Shed, {C, true}},
        {ClientEnds, {Phase::Closing}},  // not read: the answer goes first
        {ClientReads, {C}}}},
      {Phase::ClosingToLinger,
       "POST /formular HTTP/1.1\r\nContent-Length: 100\r\n\r\n",
       false,
       {{Deadline, {C, true}},
        {Fails, {C}},
        {Shed, {C, true}},
        {ClientEnds, {Phase::ClosingToLinger}},
        {ClientReads, {Phase::Lingering}}}},
      {Phase::Lingering,
       "POST /formular HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc",
       true,
       {{Deadline, {C}},
        {Fails, {C}},
        {Shed, {C}},
        {ClientEnds, {C}},
        {ClientReads, {Phase::Lingering}}}},
      // Three answers written, and the kernel still holds them.
      {Phase::Delivering,
       "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       true,
       {{Deadline, {C, true}},
        {Fails, {C}},
        {Shed, {C, true}},
        {ClientEnds, {Phase::Draining}},  // its answers still go out before the close
        {ClientReads, {Phase::Delivering}},
        {KernelDrained, {Phase::Idle}}},
       100000},
      {Phase::Draining,
       "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n",
       true,
       {{Deadline, {C, true}},
        {Fails, {C}},
        {Shed, {C, true}},
        {ClientEnds, {Phase::Draining}},  // it may still read what it was sent
        {ClientReads, {Phase::Draining}},
        {KernelDrained, {C}}},
       100000},
  };
}

const char* stimulus_name(Stimulus s) {
  constexpr const char* names[] = {"deadline",         "a failed call",      "shedding",
                                   "the client's end", "the client reading", "the kernel drained"};
  return names[static_cast<int>(s)];
}

TEST(ConnectionPhases, ARestingConnectionMeetsWhatCanHappenAsTheTableSays) {
  const auto settings = web::make_application().settings;
  std::size_t checked = 0;
  for (const Walk& w : walks()) {
    for (const auto& [stimulus, outcome] : w.outcomes) {
      SCOPED_TRACE(std::string(name(w.phase)) + " meets " + stimulus_name(stimulus));
      WorkerClock clock = test_support::hand_clock();
      ScriptedTransport io;
      {
        WorkerCore core(web::make_application(), clock);
        ASSERT_TRUE(core.open().ok());
        if (!w.client_reads) io.write_budget = 0;
        if (*w.request) io.reads = {{IoStatus::Done, w.request}};
        io.queued_by_kernel = w.kernel_queued;
        Connection& c = core.serve(io);
        ASSERT_EQ(c.phase(), w.phase);
        const std::size_t written_before = io.written.size();
        switch (stimulus) {
          case Stimulus::Deadline: {
            const auto kind = facts(w.phase).deadlines[0]->kind;
#define TALOMER_LENGTH_ENTRY(kind, setting) settings.setting,
            const std::chrono::milliseconds lengths[] = {TALOMER_TIMER_KINDS(TALOMER_LENGTH_ENTRY)};
#undef TALOMER_LENGTH_ENTRY
            clock.advance(lengths[static_cast<int>(kind)] - 1s);
            core.tick();
            ASSERT_EQ(c.phase(), w.phase) << "not before its time";
            clock.advance(1s);
            core.tick();
            break;
          }
          case Stimulus::Fails:
            io.reads = {{IoStatus::Failed}};
            io.fail_writes = true;
            io.write_budget = std::numeric_limits<std::size_t>::max();
            c.on_events(EPOLLIN | EPOLLOUT);
            break;
          case Stimulus::Shed:
            c.shed();
            break;
          case Stimulus::ClientEnds:
            io.reads = {{IoStatus::End}};
            c.on_events(EPOLLIN | EPOLLRDHUP);
            break;
          case Stimulus::ClientReads:
            io.write_budget = std::numeric_limits<std::size_t>::max();
            c.on_events(EPOLLOUT);
            break;
          case Stimulus::KernelDrained:
            io.queued_by_kernel = 0;
            clock.advance(settings.kernel_look_interval);
            core.tick();
            break;
        }
        const bool closed = io.closed;
        EXPECT_EQ(closed ? Phase::Closed : c.phase(), outcome.phase);
        EXPECT_EQ(io.was_reset, outcome.reset);
        const std::string added = io.written.substr(written_before);
        EXPECT_EQ(added.starts_with("HTTP/1.1 408 Request Timeout\r\n"), outcome.answered408)
            << added;
        EXPECT_EQ(core.connection_count(), closed ? 0u : 1u);
        if (closed) {
          EXPECT_EQ(core.memory_in_use(), 0u);
        }
        EXPECT_FALSE(io.misused());
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 9u * 5u + 2u * 6u);
}

}  // namespace
}  // namespace talomer::server
