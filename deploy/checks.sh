# shellcheck shell=bash
# Sourced by the deploy checks: each check prints one line, ok or FAIL with
# why, and the counts decide the exit status at the end.

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "  ok   $1"; }
fail() { failed=$((failed + 1)); echo "  FAIL $1${2:+ -- $2}"; }
check() { # check NAME COMMAND...: passes when the command succeeds; shows its output if not
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then pass "$name"; else fail "$name" "$(tr '\n' ' ' <<<"$out")"; fi
}
