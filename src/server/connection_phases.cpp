#include "server/connection_phases.hpp"

namespace talomer::server {

namespace {

constexpr Step released(Ending e = Ending::Close) noexcept {
  return {Phase::Closed, e};
}

// The answer to a complete head, from a phase that reads heads.
constexpr std::optional<Step> after_head(Event e) noexcept {
  switch (e) {
    case Event::Head:
      return Step{Phase::Exchanging};
    case Event::HeadClosing:
      return Step{Phase::Closing};
    case Event::HeadBodyArriving:
      return Step{Phase::ClosingToLinger};
    case Event::HeadDropBody:
      return Step{Phase::DroppingBody};
    case Event::HeadDropLastBody:
      return Step{Phase::DroppingLastBody};
    case Event::BadHead:
      // The request was cut short: the rest of it may still be on its way.
      return Step{Phase::ClosingToLinger};
    default:
      return std::nullopt;
  }
}

// The rules, spelled out; next() looks them up in a table made of them when
// this file is compiled, since it runs for every request.
constexpr Step rule(Phase p, Event e) noexcept {
  const Step stay{p};
  if (p == Phase::Closed) return stay;
  // From every phase: a failure ends it at once, and so does shedding,
  // except that answers still queued are discarded with it.
  if (e == Event::Failed) return released();
  if (e == Event::Shed) return released(Ending::ResetIfQueued);
  switch (p) {
    case Phase::FirstHead:
    case Phase::LaterHead:
      if (auto s = after_head(e)) return *s;
      if (e == Event::ClientEnd) return released();                   // nothing complete to answer
      if (e == Event::Deadline) return Step{Phase::ClosingToLinger};  // after its 408
      return stay;
    case Phase::Idle:
      if (e == Event::Input) return Step{Phase::LaterHead};
      if (e == Event::ClientEnd) return released();
      // Nothing to write and nothing unread: closing releases it at once.
      if (e == Event::Deadline) return Step{Phase::Closing};
      return stay;
    case Phase::Exchanging:
      if (auto s = after_head(e)) return *s;
      if (e == Event::AllWritten) return Step{Phase::Idle};
      if (e == Event::InputLeft) return Step{Phase::LaterHead};
      // Everything complete was answered (half-close is allowed).
      if (e == Event::ClientEnd) return released();
      // The client stopped taking its answers.
      if (e == Event::Deadline) return released(Ending::Reset);
      return stay;
    case Phase::DroppingBody:
    case Phase::DroppingLastBody:
      if (e == Event::BodyEnd) {
        return Step{p == Phase::DroppingLastBody ? Phase::Closing : Phase::Exchanging};
      }
      // The answer has gone out or is going out, and the client is still
      // sending: write what is pending and linger rather than reset.
      if (e == Event::BadChunk) return Step{Phase::ClosingToLinger};
      // The stream ended inside the body: nothing more can come.
      if (e == Event::ClientEnd) return Step{Phase::Closing};
      // The client stopped sending its body.
      if (e == Event::Deadline) return released(Ending::ResetIfQueued);
      return stay;
    case Phase::Closing:
    case Phase::ClosingToLinger:
      // Unread input makes the kernel answer a close with a reset, which can
      // destroy the answer before the client has read it: so while the
      // client may still be sending, or has sent what was not read, the
      // connection lingers; otherwise it is released at once.
      if (e == Event::AllWritten) {
        return p == Phase::ClosingToLinger ? Step{Phase::Lingering} : released();
      }
      if (e == Event::InputLeft) return Step{Phase::Lingering};
      // The client has sent everything: releasing the socket at once sends
      // the same end of stream as shutting down the sending side first.
      if (e == Event::ClientEnd) return released();
      if (e == Event::Deadline) return released(Ending::Reset);
      return stay;
    case Phase::Lingering:
      if (e == Event::ClientEnd || e == Event::Quiet || e == Event::Deadline) return released();
      return stay;
    case Phase::Closed:
      break;
  }
  return stay;
}

}  // namespace

constexpr StepTable kSteps = [] {
  StepTable steps{};
  for (std::size_t p = 0; p < kPhases; ++p) {
    for (std::size_t e = 0; e < kEvents; ++e) steps[p][e] = rule(Phase(p), Event(e));
  }
  return steps;
}();

std::string_view name(Phase p) noexcept {
  constexpr std::array<std::string_view, kPhases> names = {
      "FirstHead", "Exchanging", "DroppingBody",    "DroppingLastBody", "Idle",
      "LaterHead", "Closing",    "ClosingToLinger", "Lingering",        "Closed"};
  return names[static_cast<std::size_t>(p)];
}

std::string_view name(Event e) noexcept {
  constexpr std::array<std::string_view, kEvents> names = {"Input",        "Head",
                                                           "HeadClosing",  "HeadBodyArriving",
                                                           "HeadDropBody", "HeadDropLastBody",
                                                           "BadHead",      "BodyEnd",
                                                           "BadChunk",     "AllWritten",
                                                           "InputLeft",    "ClientEnd",
                                                           "Quiet",        "Deadline",
                                                           "Failed",       "Shed"};
  return names[static_cast<std::size_t>(e)];
}

}  // namespace talomer::server
