/*
 * Turns the phase rules into text: the names of enum values, and a Markdown table with one row per
 * phase. The lookups index arrays expanded from the same lists as the enums, so a value's number
 * is also its position. The table builder takes deadlines and reads from facts(), events from
 * rules_of() and destinations from next(), so a changed row shows up without an edit here. Any
 * change to the wording changes the generated text, and connection_phases.md must then be written
 * again.
 */
#include "server/connection_phases.hpp"

namespace talomer::server {

namespace {

constexpr std::array<std::string_view, kPhases> kPhaseNames = {TALOMER_PHASES(TALOMER_NAME_ENTRY)};
constexpr std::array<std::string_view, kPhases> kPhaseAbout = {TALOMER_PHASES(TALOMER_ABOUT_ENTRY)};
constexpr std::array<std::string_view, kEvents> kEventNames = {TALOMER_EVENTS(TALOMER_NAME_ENTRY)};
constexpr std::array<std::string_view, kTimerKinds> kTimerKindNames = {
    TALOMER_TIMER_KINDS(TALOMER_NAME_ENTRY)};

// Measure and Reads are plain enums with no list to expand, so a new enumerator needs its own case
// here or the table shows "?".
std::string_view name(Measure m) noexcept {
  switch (m) {
    case Measure::FromEntry:
      return "from entry";
    case Measure::WithoutRead:
      return "without a byte read";
    case Measure::WithoutWrite:
      return "without a byte written";
    case Measure::WithoutTaken:
      return "without a byte taken from the kernel";
    case Measure::Repeating:
      return "again and again: a look at the kernel, Drained when it holds 4 KiB or less";
  }
  return "?";
}

std::string_view name(Reads r) noexcept {
  switch (r) {
    case Reads::Nothing:
      return "nothing";
    case Reads::Heads:
      return "heads";
    case Reads::Body:
      return "body";
    case Reads::Drain:
      return "drain";
  }
  return "?";
}

// The ending counts only when the step leads to the ended phase: Step{Phase::Lingering} gives
// "Lingering", while kReset gives "reset".
std::string shown(Step s) {
  if (!ended(s.to)) return std::string(name(s.to));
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

}  // namespace

// There is no bounds check: the value must be a real enumerator, below kPhases.
std::string_view name(Phase p) noexcept {
  return kPhaseNames[static_cast<std::size_t>(p)];
}

std::string_view name(Event e) noexcept {
  return kEventNames[static_cast<std::size_t>(e)];
}

std::string_view name(TimerKind k) noexcept {
  return kTimerKindNames[static_cast<std::size_t>(k)];
}

std::string_view about(Phase p) noexcept {
  return kPhaseAbout[static_cast<std::size_t>(p)];
}

std::string phase_table() {
  std::string t =
      "<!-- Written from TALOMER_PHASES in connection_phases.hpp: "
      "`make phase-table` writes it again. -->\n"
      "# The phases of a connection\n\n"
      "Each row: the phase, its deadlines (the answer written when one runs out), what it "
      "reads, and where each event leads from it. An event a row does not name leaves the "
      "phase as it is. `close`, `close now` (the socket failed) and `reset` end the "
      "connection; `reset if queued` resets only while answers wait. A `close` while nothing is "
      "left to write but the kernel "
      "still holds more than 4 KiB of the answers goes to Draining instead, so that no "
      "close leaves more than that to the kernel.\n\n"
      "| phase | what it is | deadlines | reads | transitions |\n"
      "|---|---|---|---|---|\n";
  for (std::size_t p = 0; p < kPhases; ++p) {
    const Phase phase = Phase(p);
    const PhaseFacts& f = facts(phase);
    t += "| " + std::string(name(phase)) + " | " + std::string(about(phase)) + " | ";
    bool first = true;
    for (const auto& d : f.deadlines) {
      if (!d) continue;
      if (!first) t += ", ";
      first = false;
      t += std::string(name(d->kind)) + " (" + std::string(name(d->measure));
      // An answer of 0 means none is written and is left out; FirstHead's deadline reads
      // "RequestHead (from entry, 408)".
      if (d->answer != 0) t += ", " + std::to_string(d->answer);
      t += ")";
    }
    // Still true only if every deadline slot was empty, as for Closed.
    if (first) t += "none";
    t += " | " + std::string(name(f.reads)) + " | ";
    // The rules as they are written, each of them one step of next().
    const Rules all = rules_of(phase);
    for (std::size_t i = 0; i < all.size; ++i) {
      if (i > 0) t += ", ";
      t += std::string(name(all.list[i].on)) + " -> " + shown(next(phase, all.list[i].on));
    }
    // Only an ended phase can get here, since rules_of() adds the Failed and Shed rules to all
    // others.
    if (all.size == 0) t += "(none)";
    t += " |\n";
  }
  return t;
}

}  // namespace talomer::server
