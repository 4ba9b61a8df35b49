#pragma once
// The rules of a connection as data: the phases it goes through, the facts
// of each (its deadline, what it reads, what it may hold while it waits),
// and the one function that says where an event leads. The connection only
// carries them out; nothing else decides a phase.
//
// The transitions, one row per phase; an event a row does not name leaves
// the phase as it is (it cannot happen there, or changes nothing).
// "released" ends the connection; "reset" discards what the kernel still
// queues for it; "reset if queued" does so only while answers wait.
//
// FirstHead:        Head -> Exchanging, HeadClosing -> Closing,
//                   HeadBodyArriving -> ClosingToLinger, HeadDropBody -> DroppingBody,
//                   HeadDropLastBody -> DroppingLastBody, BadHead -> ClosingToLinger,
//                   ClientEnd -> released, Deadline -> ClosingToLinger, Failed -> released,
//                   Shed -> reset if queued
// LaterHead:        as FirstHead
// Idle:             Input -> LaterHead, ClientEnd -> released, Deadline -> Closing,
//                   Failed -> released, Shed -> reset if queued
// Exchanging:       Head -> Exchanging, HeadClosing -> Closing,
//                   HeadBodyArriving -> ClosingToLinger, HeadDropBody -> DroppingBody,
//                   HeadDropLastBody -> DroppingLastBody, BadHead -> ClosingToLinger,
//                   AllWritten -> Idle, InputLeft -> LaterHead, ClientEnd -> released,
//                   Deadline -> reset, Failed -> released, Shed -> reset if queued
// DroppingBody:     BodyEnd -> Exchanging, BadChunk -> ClosingToLinger, ClientEnd -> Closing,
//                   Deadline -> reset if queued, Failed -> released, Shed -> reset if queued
// DroppingLastBody: BodyEnd -> Closing, BadChunk -> ClosingToLinger, ClientEnd -> Closing,
//                   Deadline -> reset if queued, Failed -> released, Shed -> reset if queued
// Closing:          AllWritten -> released, InputLeft -> Lingering, ClientEnd -> released,
//                   Deadline -> reset, Failed -> released, Shed -> reset if queued
// ClosingToLinger:  AllWritten -> Lingering, InputLeft -> Lingering, ClientEnd -> released,
//                   Deadline -> reset, Failed -> released, Shed -> reset if queued
// Lingering:        ClientEnd -> released, Quiet -> released, Deadline -> released,
//                   Failed -> released, Shed -> reset if queued
// Closed:           (none)
//
// A test reads these rows and checks every pair of phase and event against
// next(); they cannot drift apart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace talomer::server {

// Each kind has one fixed length, so each is one FIFO list.
enum class TimerKind : std::uint8_t {
  RequestHead,   // the first head must be complete within 5 s
  KeepAlive,     // idle after an answer
  LaterHead,     // a later head, from its first byte
  BodyProgress,  // a released chunked body being dropped: time without a byte
  SendProgress,  // output waiting for the client: time without a written byte
  LingerIdle,    // lingering: time without a byte
  LingerTotal,   // lingering in all
};
inline constexpr std::size_t kTimerKinds = static_cast<std::size_t>(TimerKind::LingerTotal) + 1;

enum class Phase : std::uint8_t {
  FirstHead,         // waiting for the first request head
  Exchanging,        // answers waiting to be written
  DroppingBody,      // reading and dropping a released chunked body, then on
  DroppingLastBody,  // the same after an answer that said close, then closing
  Idle,              // kept open after an answer
  LaterHead,         // part of a later head has arrived
  Closing,           // reading has stopped; the last output goes out, then release
  ClosingToLinger,   // the same while the client may still be sending, then linger
  Lingering,         // sending side shut down; reading and dropping until the client is done
  Closed,
};
inline constexpr std::size_t kPhases = static_cast<std::size_t>(Phase::Closed) + 1;

enum class Event : std::uint8_t {
  Input,             // the first byte after an answer
  Head,              // a complete head, answered; the connection goes on
  HeadClosing,       // the same, and the answer says close
  HeadBodyArriving,  // answered with close while its body is still arriving
  HeadDropBody,      // answered; its chunked body, released, still arrives
  HeadDropLastBody,  // the same, and the answer says close
  BadHead,           // a head answered 400 or 431 (or 408 at its deadline)
  BodyEnd,           // the end of a chunked body being dropped
  BadChunk,          // a malformed chunk in it
  AllWritten,        // every answer is out, nothing unread
  InputLeft,         // every answer is out, input waits to be read
  ClientEnd,         // the client's stream has ended, and nothing it sent is unanswered
  Quiet,             // lingering found nothing to read, and nothing is on its way
  Deadline,          // the phase's deadline ran out
  Failed,            // a read or write failed
  Shed,              // memory is short: the connection gives back what it holds
};
inline constexpr std::size_t kEvents = static_cast<std::size_t>(Event::Shed) + 1;

// How a deadline runs: from the phase's start, or as time without a byte
// read or written, starting again at every one.
enum class Measure : std::uint8_t { FromEntry, WithoutRead, WithoutWrite };

// What a phase reads.
enum class Reads : std::uint8_t {
  Nothing,
  Heads,  // request heads, paused while answers wait to be written
  Body,   // a released chunked body, dropped
  Drain,  // whatever comes, dropped
};

// What a connection may hold while it waits in the phase, between events.
enum class Rest : std::uint8_t {
  AnswersWaiting,  // it waits only for the client to take its answers
  Nothing,         // no output, no input, the client's stream open
  StreamOpen,      // the client's stream open
  NoInput,         // nothing unread in its buffer
  Anything,        // closed
};

struct PhaseFacts {
  std::optional<TimerKind> deadline;
  Measure measure = Measure::FromEntry;
  // The answer written when the deadline runs out (0: none).
  std::uint16_t deadline_answer = 0;
  Reads reads = Reads::Nothing;
  Rest rest = Rest::Anything;
};

inline constexpr std::array<PhaseFacts, kPhases> kPhaseFacts = {{
    /* FirstHead */ {TimerKind::RequestHead, Measure::FromEntry, 408, Reads::Heads,
                     Rest::StreamOpen},
    /* Exchanging */
    {TimerKind::SendProgress, Measure::WithoutWrite, 0, Reads::Heads, Rest::AnswersWaiting},
    /* DroppingBody */
    {TimerKind::BodyProgress, Measure::WithoutRead, 0, Reads::Body, Rest::StreamOpen},
    /* DroppingLastBody */
    {TimerKind::BodyProgress, Measure::WithoutRead, 0, Reads::Body, Rest::StreamOpen},
    /* Idle */ {TimerKind::KeepAlive, Measure::FromEntry, 0, Reads::Heads, Rest::Nothing},
    /* LaterHead */
    {TimerKind::LaterHead, Measure::FromEntry, 408, Reads::Heads, Rest::StreamOpen},
    /* Closing */
    {TimerKind::SendProgress, Measure::WithoutWrite, 0, Reads::Nothing, Rest::AnswersWaiting},
    /* ClosingToLinger */
    {TimerKind::SendProgress, Measure::WithoutWrite, 0, Reads::Nothing, Rest::AnswersWaiting},
    /* Lingering: its idle bound; LingerTotal bounds it in all */
    {TimerKind::LingerIdle, Measure::WithoutRead, 0, Reads::Drain, Rest::NoInput},
    /* Closed */ {std::nullopt, Measure::FromEntry, 0, Reads::Nothing, Rest::Anything},
}};

constexpr const PhaseFacts& facts(Phase p) noexcept {
  return kPhaseFacts[static_cast<std::size_t>(p)];
}

// How a connection that an event ends lets go of its socket.
enum class Ending : std::uint8_t {
  Close,
  // A reset: answers the client never took would otherwise stay queued in
  // the kernel for minutes after their charge was given back.
  Reset,
  ResetIfQueued,
};

struct Step {
  Phase to;
  Ending ending = Ending::Close;  // when `to` is Closed
  friend bool operator==(const Step&, const Step&) = default;
};

// Every step, made of the rules when connection_phases.cpp is compiled.
using StepTable = std::array<std::array<Step, kEvents>, kPhases>;
extern const StepTable kSteps;

// Where `event` leads from `phase` (the rows above): a table lookup, since
// it runs for every request.
inline Step next(Phase phase, Event event) noexcept {
  return kSteps[static_cast<std::size_t>(phase)][static_cast<std::size_t>(event)];
}

std::string_view name(Phase p) noexcept;
std::string_view name(Event e) noexcept;

}  // namespace talomer::server
