#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one,
# time-boxed, from a copy of the committed seed corpus.
#
#   tests/fuzz/run.sh [seconds-per-target] [target...]
#
# seconds-per-target defaults to 20; targets default to all of: head,
# chunked, connection. Exits non-zero when a target fails to build or finds
# a crash; the crashing input is left under <build dir>/artifacts-<target>/.
#
# Environment:
#   FUZZ_OPTIONAL=1  a missing clang or libFuzzer is a skip (exit 0), not a failure
#   FUZZ_BUILD_DIR   output folder (default: build/fuzz in the repository)
#   FUZZ_CXX         the compiler (default: clang++)
set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-20}
shift $(($# > 0 ? 1 : 0))
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(head chunked connection)
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
cxx=${FUZZ_CXX:-clang++}

if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [seconds-per-target] [head|chunked|connection ...]" >&2
  exit 2
fi

# shellcheck disable=SC2054 # the commas belong to the sanitizer list
# Only for the probe below: the targets take their flags from the fuzz preset.
probe_flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -fno-omit-frame-pointer)

unavailable() {
  echo "fuzz: $1" >&2
  if [[ ${FUZZ_OPTIONAL:-0} == 1 ]]; then
    echo "fuzz: skipped (FUZZ_OPTIONAL=1)"
    exit 0
  fi
  echo "fuzz: install clang and libFuzzer (Debian: clang, libclang-rt-<version>-dev)," \
       "or set FUZZ_OPTIONAL=1 to skip" >&2
  exit 1
}

command -v "$cxx" >/dev/null 2>&1 || unavailable "$cxx not found"
mkdir -p "$out" || exit 1
probe="$out/probe"
printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
  'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' >"$probe.cpp"
if ! "$cxx" "${probe_flags[@]}" "$probe.cpp" -o "$probe" >"$probe.log" 2>&1; then
  cat "$probe.log" >&2
  unavailable "$cxx cannot build a libFuzzer target (is the libFuzzer runtime installed?)"
fi

max_len_of() {
  case $1 in
    head | connection) echo 8192 ;;
    chunked) echo 4096 ;;
  esac
}

# The targets are CMake targets of the fuzz preset, linked from the same
# libraries as the server; CMake rebuilds only what changed.
configured=0
build() {
  local t=$1
  if ((configured == 0)); then
    cmake --preset fuzz -B "$out" -DCMAKE_CXX_COMPILER="$cxx" -S "$root" >"$out/configure.log" 2>&1 ||
      { cat "$out/configure.log" >&2; return 1; }
    configured=1
  fi
  echo "fuzz: building fuzz_$t" >&2
  cmake --build "$out" --target "fuzz_$t" >"$out/build-$t.log" 2>&1 ||
    { tail -n 40 "$out/build-$t.log" >&2; return 1; }
}

run() {
  local t=$1
  local corpus="$out/corpus-$t" artifacts="$out/artifacts-$t" log="$out/fuzz_$t.log"
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  cp "$here/corpus/$t"/* "$corpus"/
  echo "fuzz: running fuzz_$t for ${seconds}s (log: $log)"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$out/tests/fuzz/fuzz_$t" "$corpus" -dict="$here/http.dict" -max_total_time="$seconds" \
    -max_len="$(max_len_of "$t")" -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" >"$log" 2>&1
  local rc=$?
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done )' "$log" |
    sed "s/^/fuzz_$t: /"
  if ((rc != 0)); then
    echo "fuzz_$t: FAILED (exit $rc); input(s) in $artifacts/:" >&2
    ls "$artifacts" >&2
    grep -m1 -n -E 'ERROR: |runtime error|deadly signal|==[0-9]+==' "$log" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  return 0
}

passed=0
failed=0
for t in "${targets[@]}"; do
  if [[ ! -f $here/fuzz_$t.cpp ]]; then
    echo "fuzz: unknown target '$t'" >&2
    failed=$((failed + 1))
    continue
  fi
  if build "$t" && run "$t"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
((failed == 0))
