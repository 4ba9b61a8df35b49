#pragma once
// The rules of a connection as data: the phases it goes through, the facts
// of each (its deadlines, what it reads, what it waits for, what it may hold
// while it waits), where every event leads from it, and the functions that
// turn what a connection observed into an event. The connection reports what
// it saw and carries the steps out; it decides nothing itself.
//
// Everything about a phase is its row in TALOMER_PHASES below: the enum, the
// names, the facts and the transitions all come from that one list, and so
// does the table in connection_phases.md (written from it; a test fails while
// the file is not what the list says). Adding a phase is adding its row and
// the transitions that lead into it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace talomer::server {

#define TALOMER_ENUM_ENTRY(name, ...) name,
#define TALOMER_NAME_ENTRY(name, ...) #name,
#define TALOMER_COUNT_ENTRY(...) +1

// The kinds of deadline, each with the setting that gives its length. Each
// kind has one fixed length, so each is one FIFO list.
#define TALOMER_TIMER_KINDS(X)                                                   \
  X(RequestHead, request_head_timeout)   /* the first head, complete in time */  \
  X(KeepAlive, keep_alive_timeout)       /* idle after an answer */              \
  X(LaterHead, later_head_timeout)       /* a later head, from its first byte */ \
  X(BodyProgress, body_progress_timeout) /* an unread chunked body: no byte */   \
  X(SendProgress, send_progress_timeout) /* answers waiting: no byte written */  \
  X(LingerIdle, linger_idle_timeout)     /* lingering: no byte */                \
  X(LingerTotal, linger_total_timeout)   /* lingering in all */                  \
  X(Delivery, delivery_progress_timeout) /* answers in the kernel: none taken */ \
  X(KernelLook, kernel_look_interval)    /* the next look at the kernel */

enum class TimerKind : std::uint8_t { TALOMER_TIMER_KINDS(TALOMER_ENUM_ENTRY) };
inline constexpr std::size_t kTimerKinds = 0 TALOMER_TIMER_KINDS(TALOMER_COUNT_ENTRY);

// What happens to a connection, as the rules below name it.
#define TALOMER_EVENTS(X)                                                                 \
  X(Input)            /* the first byte after an answer */                                \
  X(Head)             /* a complete head, answered; the connection goes on */             \
  X(HeadClosing)      /* the same, and the answer says close */                           \
  X(HeadBodyArriving) /* answered with close while its body is still arriving */          \
  X(HeadDropBody)     /* answered; its chunked body, unread, still arrives */             \
  X(HeadDropLastBody) /* the same, and the answer says close */                           \
  X(BadHead)          /* a head answered 400 or 431 (or 408 at its deadline) */           \
  X(BodyEnd)          /* the end of a chunked body being dropped */                       \
  X(BadChunk)         /* a malformed chunk in it */                                       \
  X(AllWritten)       /* every answer is out, nothing unread */                           \
  X(InputWaits)       /* every answer is out, input waits to be read */                   \
  X(ClientEnd)        /* the client's stream has ended, nothing it sent is unanswered */  \
  X(Quiet)            /* lingering found nothing to read, and nothing is on its way */    \
  X(KernelHolds)      /* every answer is out, the kernel holds more than a small share */ \
  X(Drained)          /* a look found the kernel holds no more than a small share */      \
  X(Deadline)         /* one of the phase's deadlines ran out */                          \
  X(Failed)           /* a read or write failed */                                        \
  X(Shed)             /* memory is short: the connection gives back what it holds */

enum class Event : std::uint8_t { TALOMER_EVENTS(TALOMER_ENUM_ENTRY) };
inline constexpr std::size_t kEvents = 0 TALOMER_EVENTS(TALOMER_COUNT_ENTRY);

// How a deadline runs: from the phase's start, or as time without a byte
// read, written, or taken by the client from the kernel's send queue (as
// the looks find it), starting again at every one. A repeating one is not a
// deadline but the next look at what the kernel holds of the answers: it
// starts again when it has run out, and a look that finds no more than a
// small share there is the event Drained.
enum class Measure : std::uint8_t { FromEntry, WithoutRead, WithoutWrite, WithoutTaken, Repeating };
inline constexpr std::size_t kMeasures = 5;

// What a phase reads.
enum class Reads : std::uint8_t {
  Nothing,
  Heads,  // request heads, paused while answers wait to be written
  Body,   // an unread chunked body, dropped
  Drain,  // whatever comes, dropped
};

// What ends a phase's wait, of what the connection observed after a turn.
enum class Awaits : std::uint8_t {
  Nothing,  // only what reading finds (lingering), or nothing at all
  Head,     // the client's end, once no line of it waits for the parser
  BodyEnd,  // the same; its answers may go out meanwhile
  Answers,  // every answer written: then the client's end, input waiting, or neither
};

// What a connection may hold while it waits in the phase, between events.
enum class Rest : std::uint8_t {
  AnswersWaiting,  // it waits only for the client to take its answers
  Nothing,         // no output, no input, the client's stream open
  StreamOpen,      // the client's stream open
  NoInput,         // nothing unread in its buffer
  Anything,        // ended
};

// How an event that ends a connection ends it.
enum class Ending : std::uint8_t {
  Close,
  // A close with nothing to drain: the socket failed, its client is gone.
  CloseNow,
  // A reset: answers the client never took would otherwise stay queued in
  // the kernel for minutes after their charge was given back.
  Reset,
  ResetIfQueued,
};

struct Deadline {
  TimerKind kind;
  Measure measure = Measure::FromEntry;
  std::uint16_t answer = 0;  // written when it runs out (0: none)
};
inline constexpr std::size_t kMaxDeadlines = 2;

struct PhaseFacts {
  std::array<std::optional<Deadline>, kMaxDeadlines> deadlines{};
  Reads reads = Reads::Nothing;
  Awaits awaits = Awaits::Nothing;
  Rest rest = Rest::Anything;
  // The client may still be sending: a linger after it waits for what comes.
  bool client_sending = false;
  // Entering it shuts down the sending side.
  bool shuts_sending = false;
  // Kept open after its answers with nothing owed either way: the first to
  // give up its slot to a new client.
  bool idle = false;
  bool ended = false;  // the connection is over

  constexpr const Deadline* deadline(TimerKind kind) const noexcept {
    for (const auto& d : deadlines) {
      if (d && d->kind == kind) return &*d;
    }
    return nullptr;
  }
};

// The deadlines of a phase that waits for the client to take what the
// kernel holds of its answers: none taken for a whole deadline, and the looks
// that find out.
inline constexpr std::array<std::optional<Deadline>, kMaxDeadlines> kWhileTheKernelHolds = {
    Deadline{TimerKind::Delivery, Measure::WithoutTaken},
    Deadline{TimerKind::KernelLook, Measure::Repeating}};

// The phases, one row each: name, what it is, its facts, and where each
// event leads from it (any other event leaves it as it is: it cannot happen
// there, or changes nothing). Every phase that has not ended also ends on
// Failed (closed) and on Shed (reset if answers are queued).
// clang-format off
#define TALOMER_PHASES(X)                                                                          \
  X(FirstHead, "waiting for the first request head",                                               \
    (PhaseFacts{.deadlines = {Deadline{TimerKind::RequestHead, Measure::FromEntry, 408}},          \
                .reads = Reads::Heads, .awaits = Awaits::Head, .rest = Rest::StreamOpen}),         \
    (kAnsweringHeads + Rules{                                                                      \
        when(Event::ClientEnd, kClose),   /* nothing complete to answer */                         \
        when(Event::Deadline, Phase::ClosingToLinger)}))  /* after its 408 */                      \
  X(Exchanging, "answers waiting to be written",                                                   \
    (PhaseFacts{.deadlines = {Deadline{TimerKind::SendProgress, Measure::WithoutWrite}},           \
                .reads = Reads::Heads, .awaits = Awaits::Answers,                                  \
                .rest = Rest::AnswersWaiting}),                                                    \
    (kAnsweringHeads + Rules{                                                                      \
        when(Event::AllWritten, Phase::Idle),                                                      \
        when(Event::KernelHolds, Phase::Delivering),                                               \
        when(Event::InputWaits, Phase::LaterHead),                                                 \
        when(Event::ClientEnd, kClose),   /* all complete was answered (half-close) */             \
        when(Event::Deadline, kReset)}))  /* the client stopped taking its answers */              \
  X(Delivering, "kept open while the kernel still holds its answers for the client",              \
    (PhaseFacts{.deadlines = kWhileTheKernelHolds,                                                \
                .reads = Reads::Heads, .awaits = Awaits::Head, .rest = Rest::Nothing}),            \
    (Rules{                                                                                        \
        when(Event::Input, Phase::LaterHead),                                                      \
        /* the client has its answers: the keep-alive time runs from now */                       \
        when(Event::Drained, Phase::Idle),                                                         \
        when(Event::ClientEnd, kClose),                                                            \
        when(Event::Deadline, kReset)}))  /* it took nothing for a whole deadline */               \
  X(DroppingBody, "reading and dropping an unread chunked body, then on",                          \
    (PhaseFacts{.deadlines = {Deadline{TimerKind::BodyProgress, Measure::WithoutRead}},            \
                .reads = Reads::Body, .awaits = Awaits::BodyEnd, .rest = Rest::StreamOpen}),       \
    (kDroppingBody + Rules{when(Event::BodyEnd, Phase::Exchanging)}))                              \
  X(DroppingLastBody, "the same after an answer that said close, then closing",                    \
    (PhaseFacts{.deadlines = {Deadline{TimerKind::BodyProgress, Measure::WithoutRead}},            \
                .reads = Reads::Body, .awaits = Awaits::BodyEnd, .rest = Rest::StreamOpen}),       \
    (kDroppingBody + Rules{when(Event::BodyEnd, Phase::Closing)}))                                 \
  X(Idle, "kept open after an answer",                                                             \
    (PhaseFacts{.deadlines = {Deadline{TimerKind::KeepAlive, Measure::FromEntry}},                 \
                .reads = Reads::Heads, .awaits = Awaits::Head, .rest = Rest::Nothing,              \
                .idle = true}),                                                                    \
    (Rules{                                                                                        \
        when(Event::Input, Phase::LaterHead),                                                      \
        when(Event::ClientEnd, kClose),                                                            \
        /* nothing to write and nothing unread: closing ends it at once */                         \
        when(Event::Deadline, Phase::Closing)}))                                                   \
  X(LaterHead, "part of a later head has arrived",                                                 \
    (PhaseFacts{.deadlines = {Deadline{TimerKind::LaterHead, Measure::FromEntry, 408}},            \
                .reads = Reads::Heads, .awaits = Awaits::Head, .rest = Rest::StreamOpen}),         \
    (kAnsweringHeads + Rules{                                                                      \
        when(Event::ClientEnd, kClose),                                                            \
        when(Event::Deadline, Phase::ClosingToLinger)}))                                           \
  X(Closing, "reading has stopped; the last output goes out, then it ends",                        \
    (PhaseFacts{.deadlines = {Deadline{TimerKind::SendProgress, Measure::WithoutWrite}},           \
                .reads = Reads::Nothing, .awaits = Awaits::Answers,                                \
                .rest = Rest::AnswersWaiting}),                                                    \
    (Rules{when(Event::AllWritten, kClose), when(Event::KernelHolds, Phase::Draining)} +           \
     kClosing))                                                                                    \
  X(ClosingToLinger, "the same while the client may still be sending, then lingering",             \
    (PhaseFacts{.deadlines = {Deadline{TimerKind::SendProgress, Measure::WithoutWrite}},           \
                .reads = Reads::Nothing, .awaits = Awaits::Answers,                                \
                .rest = Rest::AnswersWaiting, .client_sending = true}),                            \
    (Rules{when(Event::AllWritten, Phase::Lingering), when(Event::KernelHolds, Phase::Lingering)} + \
     kClosing))                                                                                    \
  X(Lingering, "sending side shut down; reading and dropping until the client is done",            \
    (PhaseFacts{.deadlines = {Deadline{TimerKind::LingerIdle, Measure::WithoutRead},               \
                              Deadline{TimerKind::LingerTotal, Measure::FromEntry}},               \
                .reads = Reads::Drain, .awaits = Awaits::Nothing, .rest = Rest::NoInput,           \
                .shuts_sending = true}),                                                           \
    (Rules{                                                                                        \
        when(Event::ClientEnd, kClose),                                                            \
        when(Event::Quiet, kClose),                                                                \
        when(Event::Deadline, kClose)}))                                                           \
  X(Draining, "sending side shut down; the kernel still holds answers, then it ends",              \
    (PhaseFacts{.deadlines = kWhileTheKernelHolds,                                                \
                .reads = Reads::Drain, .awaits = Awaits::Nothing, .rest = Rest::NoInput,           \
                .shuts_sending = true}),                                                           \
    (Rules{                                                                                        \
        when(Event::Drained, kClose),                                                              \
        when(Event::Deadline, kReset)}))  /* reset: the kernel drops what it still holds */        \
  X(Closed, "ended",                                                                               \
    (PhaseFacts{.rest = Rest::Anything, .ended = true}),                                           \
    (Rules{}))
// clang-format on

enum class Phase : std::uint8_t { TALOMER_PHASES(TALOMER_ENUM_ENTRY) };
inline constexpr std::size_t kPhases = 0 TALOMER_PHASES(TALOMER_COUNT_ENTRY);

struct Step {
  Phase to;
  Ending ending = Ending::Close;  // when `to` is Closed
  friend bool operator==(const Step&, const Step&) = default;
};

// The ways an event ends a connection.
inline constexpr Step kClose{Phase::Closed, Ending::Close};
inline constexpr Step kCloseNow{Phase::Closed, Ending::CloseNow};
inline constexpr Step kReset{Phase::Closed, Ending::Reset};
inline constexpr Step kResetIfQueued{Phase::Closed, Ending::ResetIfQueued};

struct Rule {
  Event on;
  Step step;
};
constexpr Rule when(Event on, Step step) noexcept {
  return {on, step};
}
constexpr Rule when(Event on, Phase to) noexcept {
  return {on, Step{to}};
}

// A phase's transitions: at most one rule per event.
struct Rules {
  std::array<Rule, kEvents> list{};
  std::size_t size = 0;

  constexpr Rules() = default;
  constexpr Rules(std::initializer_list<Rule> rules) {
    for (const Rule& r : rules) list[size++] = r;
  }
  constexpr Rules operator+(const Rules& more) const {
    Rules all = *this;
    for (std::size_t i = 0; i < more.size; ++i) all.list[all.size++] = more.list[i];
    return all;
  }
};

// The answer to a complete head, from every phase that reads heads.
inline constexpr Rules kAnsweringHeads = {
    when(Event::Head, Phase::Exchanging),
    when(Event::HeadClosing, Phase::Closing),
    when(Event::HeadBodyArriving, Phase::ClosingToLinger),
    when(Event::HeadDropBody, Phase::DroppingBody),
    when(Event::HeadDropLastBody, Phase::DroppingLastBody),
    // The request was cut short: the rest of it may still be on its way.
    when(Event::BadHead, Phase::ClosingToLinger),
};

// Dropping an unread chunked body: the answer has gone out or is going out.
inline constexpr Rules kDroppingBody = {
    // The client is still sending: write what is pending and linger rather
    // than reset.
    when(Event::BadChunk, Phase::ClosingToLinger),
    // The stream ended inside the body: nothing more can come.
    when(Event::ClientEnd, Phase::Closing),
    // The client stopped sending its body.
    when(Event::Deadline, kResetIfQueued),
};

// Unread input makes the kernel answer a close with a reset, which can
// destroy the answer before the client has read it: so while the client may
// still be sending, or has sent what was not read, the connection lingers;
// otherwise it ends at once.
inline constexpr Rules kClosing = {
    when(Event::InputWaits, Phase::Lingering),
    // The client has sent everything: ending at once sends the same end of
    // stream as shutting down the sending side first.
    when(Event::ClientEnd, kClose),
    when(Event::Deadline, kReset),
};

// Every phase that has not ended: a failure ends it at once, and so does
// shedding, except that answers still queued are discarded with it.
inline constexpr Rules kEveryPhase = {
    when(Event::Failed, kCloseNow),
    when(Event::Shed, kResetIfQueued),
};

// A close leaves to the kernel what it still holds of the answers: an
// orphaned socket that keeps it for minutes, charged to the memory group and
// to no connection. So a close while the kernel holds more than a small
// share of them (and nothing is left to write) drains them first, as a
// connection that the budget still counts and a deadline still bounds.
constexpr Step closing(Step step, bool kernel_holds) noexcept {
  return step == kClose && kernel_holds ? Step{Phase::Draining} : step;
}

#define TALOMER_FACTS_ENTRY(name, about, facts, rules) facts,
#define TALOMER_RULES_ENTRY(name, about, facts, rules) rules,
#define TALOMER_ABOUT_ENTRY(name, about, facts, rules) about,

inline constexpr std::array<PhaseFacts, kPhases> kPhaseFacts = {
    {TALOMER_PHASES(TALOMER_FACTS_ENTRY)}};
inline constexpr std::array<Rules, kPhases> kPhaseRules = {{TALOMER_PHASES(TALOMER_RULES_ENTRY)}};

constexpr const PhaseFacts& facts(Phase p) noexcept {
  return kPhaseFacts[static_cast<std::size_t>(p)];
}

// The one phase in which the connection is over: asked after nearly every
// step, so a comparison rather than a lookup.
inline constexpr Phase kEnded = [] {
  std::size_t found = kPhases;
  for (std::size_t p = 0; p < kPhases; ++p) {
    if (kPhaseFacts[p].ended) found = found == kPhases ? p : kPhases + 1;
  }
  return Phase(found);
}();
static_assert(static_cast<std::size_t>(kEnded) < kPhases, "exactly one phase ends a connection");
constexpr bool ended(Phase p) noexcept {
  return p == kEnded;
}

// A phase's deadlines as the timer code runs them, made of the facts when
// this is compiled: the kinds to arm on entry, and for each way of making
// progress the slots whose deadline starts again (a bit each).
struct TimerPlan {
  std::uint8_t count = 0;
  std::array<TimerKind, kMaxDeadlines> kinds{};
  std::array<std::uint8_t, kMeasures> restarted_by{};  // by Measure
};
inline constexpr std::array<TimerPlan, kPhases> kTimerPlans = [] {
  std::array<TimerPlan, kPhases> plans{};
  for (std::size_t p = 0; p < kPhases; ++p) {
    TimerPlan& plan = plans[p];
    for (std::size_t i = 0; i < kMaxDeadlines; ++i) {
      const auto& d = kPhaseFacts[p].deadlines[i];
      if (!d) break;
      plan.kinds[plan.count++] = d->kind;
      if (d->measure != Measure::FromEntry && d->measure != Measure::Repeating) {
        plan.restarted_by[static_cast<std::size_t>(d->measure)] |= std::uint8_t(1u << i);
      }
    }
  }
  return plans;
}();
static_assert(
    [] {
      for (const PhaseFacts& f : kPhaseFacts) {
        for (std::size_t i = 1; i < kMaxDeadlines; ++i) {
          if (f.deadlines[i] && !f.deadlines[i - 1]) return false;
        }
      }
      return true;
    }(),
    "a phase's deadlines come first in their list");
constexpr const TimerPlan& timer_plan(Phase p) noexcept {
  return kTimerPlans[static_cast<std::size_t>(p)];
}

// A phase's rules, with those of every phase that has not ended.
constexpr Rules rules_of(Phase p) noexcept {
  const Rules& own = kPhaseRules[static_cast<std::size_t>(p)];
  return facts(p).ended ? own : own + kEveryPhase;
}

using StepTable = std::array<std::array<Step, kEvents>, kPhases>;

// Every step, made of the rows when this is compiled: next() runs for every
// request, so it is a lookup.
inline constexpr StepTable kSteps = [] {
  StepTable steps{};
  for (std::size_t p = 0; p < kPhases; ++p) {
    for (std::size_t e = 0; e < kEvents; ++e) steps[p][e] = Step{Phase(p)};
    const Rules all = rules_of(Phase(p));
    for (std::size_t i = 0; i < all.size; ++i) {
      steps[p][static_cast<std::size_t>(all.list[i].on)] = all.list[i].step;
    }
  }
  return steps;
}();

// Each event at most once in a phase's rules.
inline constexpr bool kRulesDistinct = [] {
  for (std::size_t p = 0; p < kPhases; ++p) {
    const Rules all = rules_of(Phase(p));
    for (std::size_t i = 0; i < all.size; ++i) {
      for (std::size_t j = i + 1; j < all.size; ++j) {
        if (all.list[i].on == all.list[j].on) return false;
      }
    }
  }
  return true;
}();
static_assert(kRulesDistinct, "an event named twice in one phase's rules");

// Where `event` leads from `phase`.
constexpr Step next(Phase phase, Event event) noexcept {
  return kSteps[static_cast<std::size_t>(phase)][static_cast<std::size_t>(event)];
}
// Whether a step leaves the phase it is taken from.
constexpr bool moves(Phase from, Step step) noexcept {
  return step.to != from;
}

// What a connection observed after a turn.
struct Seen {
  bool answers_waiting = false;  // output not yet written
  bool line_unparsed = false;    // its input holds a line the parser has not seen
  bool input_buffered = false;   // input read and not yet used
  bool input_unread = false;     // the socket may hold input not yet read
  bool client_ended = false;     // the end of the client's stream has been read
  bool late_input = false;       // a read just before ending found bytes
  // The kernel may hold more than a small share of the answers written
  // (more than that was written since it was last found drained): asked
  // only when it matters, and then `kernel_holds` is what it said.
  bool kernel_may_hold = false;
  bool kernel_asked = false;
  bool kernel_holds = false;
};

struct Settling {
  std::optional<Event> event;  // none: it waits on
  // Every answer is written: the kernel may be asked whether the client
  // took them.
  bool answers_out = false;
  // Read once before the event: bytes may have come since the last read
  // without their edge event yet (a short read ends reading until the next
  // one), and ending over them would make the kernel reset the connection,
  // which can destroy the answer in flight.
  bool read_first = false;
  // More may come from the client once its answers are out: a linger that
  // begins and finds nothing yet waits for it.
  bool more_expected = false;
  // Ask the kernel whether it still holds the answers, then settle again.
  bool ask_kernel = false;
};

// What a turn comes to, from what the connection saw at its end.
constexpr Settling settling(Phase p, const Seen& s) noexcept {
  const PhaseFacts& f = facts(p);
  // Unparsed lines wait for the next turn, which parses them now that the
  // output has room.
  const auto line_waits = [&] { return f.reads == Reads::Heads && s.line_unparsed; };
  switch (f.awaits) {
    case Awaits::Nothing:
      return {};
    case Awaits::Head:
      // The client's stream ended without a complete request.
      if (s.client_ended && !line_waits()) return {Event::ClientEnd};
      return {};
    case Awaits::BodyEnd:
      // The answer may have left while the body is still dropped.
      return {s.client_ended ? std::optional(Event::ClientEnd) : std::nullopt, !s.answers_waiting};
    case Awaits::Answers: {
      if (s.answers_waiting || line_waits()) return {};
      const bool more_expected = f.client_sending || s.input_buffered || s.late_input;
      if (s.client_ended) return {Event::ClientEnd, true, false, more_expected};
      // Input that came and was not read, or that a phase which reads
      // nothing leaves waiting in the kernel.
      if (s.input_buffered || (s.input_unread && f.reads == Reads::Nothing)) {
        return {Event::InputWaits, true, false, more_expected};
      }
      // Answers the kernel still holds are the client's to take before the
      // connection can rest as if it had them.
      if (s.kernel_may_hold && !s.kernel_asked) {
        return {.event = std::nullopt, .answers_out = true, .ask_kernel = true};
      }
      if (s.kernel_holds) return {Event::KernelHolds, true, false, more_expected};
      return {Event::AllWritten, true, ended(next(p, Event::AllWritten).to), more_expected};
    }
  }
  return {};
}

// A linger that has just begun: nothing to read, nothing on its way.
constexpr std::optional<Event> after_first_linger(Phase p, bool got_data, bool input_unread,
                                                  bool more_expected) noexcept {
  if (facts(p).reads == Reads::Drain && !got_data && !input_unread && !more_expected) {
    return Event::Quiet;
  }
  return std::nullopt;
}

// Whether the phase reads now: never past the unparsed-input bound or the
// client's end, and request heads only while no answer waits to be written
// (a client that does not read gets nothing more buffered).
constexpr bool reads_now(Phase p, bool answers_waiting, bool input_full,
                         bool client_ended) noexcept {
  const bool room = !client_ended && !input_full;
  switch (facts(p).reads) {
    case Reads::Heads:
      return room && !answers_waiting;
    case Reads::Body:
      return room;
    case Reads::Nothing:
    case Reads::Drain:
      break;
  }
  return false;
}

// What the phase parses of what it has read: no further head while the
// answers waiting are at their bound.
constexpr Reads parsing(Phase p, bool answers_over_bound) noexcept {
  const Reads r = facts(p).reads;
  if (r == Reads::Heads && answers_over_bound) return Reads::Nothing;
  return r;
}

// What a complete, answered request head says of the connection.
struct HeadSeen {
  bool keep_alive = false;       // the request asks to keep the connection
  bool stopping = false;         // a graceful stop has begun
  bool chunked = false;          // its body is chunked
  bool body_complete = false;    // its whole body arrived with it
  bool body_malformed = false;   // what arrived of its chunked body is malformed
  bool nothing_further = false;  // the client's stream ended right after it
};

struct HeadStep {
  Event event;
  bool closes;  // the answer says close
};

// Whether the connection ends after this answer, known before it is written
// so that the answer can say so. A chunked body already malformed in what
// arrived with the head ends it too: its answer must not promise a
// connection that closes as soon as the body is dropped (a proxy that
// forwards chunk lines as they came would send its next client's request
// into it). A body still arriving is never parsed as requests: the client is
// still sending it, so the close lingers. An unread chunked body is read to
// its end and dropped; then the connection goes on, or closes if the answer
// said so.
constexpr HeadStep after_head(const HeadSeen& h) noexcept {
  const bool chunks_follow = h.chunked && !h.body_complete;
  const bool body_arriving = !h.body_complete && !chunks_follow;
  const bool closes = !h.keep_alive || body_arriving || h.stopping ||
                      (h.nothing_further && !chunks_follow) || h.body_malformed;
  if (chunks_follow) return {closes ? Event::HeadDropLastBody : Event::HeadDropBody, closes};
  if (closes) return {body_arriving ? Event::HeadBodyArriving : Event::HeadClosing, true};
  return {Event::Head, false};
}

// What a deadline of the phase that ran out does: its answer first (0:
// none), then the step; a repeating one is a look at the kernel instead.
struct Expiry {
  std::uint16_t answer;
  Step step;
  bool look = false;
};
constexpr Expiry expiry(Phase p, TimerKind kind) noexcept {
  const Deadline* d = facts(p).deadline(kind);
  if (d && d->measure == Measure::Repeating) return {0, Step{p}, true};
  return {d ? d->answer : std::uint16_t(0), next(p, Event::Deadline)};
}

// The answer written when the connection is shed: a head still arriving is
// answered as at its deadline, unless answers already wait.
constexpr std::uint16_t shed_answer(Phase p, bool answers_waiting) noexcept {
  const auto& first = facts(p).deadlines[0];
  return answers_waiting || !first ? 0 : first->answer;
}

std::string_view name(Phase p) noexcept;
std::string_view name(Event e) noexcept;
std::string_view name(TimerKind k) noexcept;
std::string_view about(Phase p) noexcept;

// The table of every phase, its facts and transitions, as Markdown:
// connection_phases.md is this.
std::string phase_table();

}  // namespace talomer::server
