#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with AFL++'s afl-g++ under AddressSanitizer
# + UndefinedBehaviorSanitizer, replays the committed corpora through them,
# then runs afl-fuzz on each target and reports what it found.
#   scripts/fuzz.sh [-j CORES] [SECONDS]    each target for SECONDS (default 600)
#   scripts/fuzz.sh --smoke [-j CORES] [SECONDS]
#                                          the test command's short run: each
#                                          target for SECONDS (default 5)
# Targets run side by side, CORES at a time (default 2), each afl-fuzz with
# its own output folder build/fuzz-out/<target>. Fails when a replay or a
# fuzzer finds a crash (a long run also on a hang). A crash's input is in
# build/fuzz-out/<target>/default/crashes/; replay it with
#   build/fuzz/fuzz/fuzz_<target> FILE
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
cores=2
seconds=
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    -j) cores=$2; shift ;;
    -j*) cores=${1#-j} ;;
    [0-9]*) seconds=$1 ;;
    *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$seconds" ]; then
  seconds=$([ "$smoke" -eq 1 ] && echo 5 || echo 600)
fi

for tool in afl-gcc afl-g++ afl-fuzz; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz.sh: $tool is missing (Debian package afl++; scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

dir=${PULSEVANE_FUZZ_BUILD:-build/fuzz}
out=build/fuzz-out
echo "== building (fuzz: afl-g++, AddressSanitizer + UndefinedBehaviorSanitizer)"
# -O1 without debug information keeps afl-as's share of the build small; the
# sanitizers' reports still name the functions.
CC=afl-gcc CXX=afl-g++ cmake -S . -B "$dir" -G Ninja -DPULSEVANE_FUZZ=ON -DPULSEVANE_TESTS=OFF \
  -DPULSEVANE_BENCH=OFF -DPULSEVANE_DASHBOARD=OFF -DPULSEVANE_WERROR=ON -DPULSEVANE_SANITIZE=address \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" >/dev/null
AFL_QUIET=1 cmake --build "$dir" -j"$cores" --target fuzz_all
mapfile -t targets < "$dir/fuzz/targets.txt"

export PULSEVANE_FUZZ_HOME="$PWD/$out/home"
mkdir -p "$PULSEVANE_FUZZ_HOME"

# replay TARGET DIR...: the inputs in one process, which fails on a crash, a
# sanitizer report or a leak of any of them.
replay() {
  local t=$1
  shift
  ASAN_OPTIONS=detect_leaks=1:symbolize=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 timeout 600 \
    "$dir/fuzz/fuzz_$t" "$@"
}

echo "== replaying the corpora"
for t in "${targets[@]}"; do
  if ! replay "$t" "fuzz/corpus/$t"; then
    echo "fuzz.sh: $t: a corpus input fails" >&2
    exit 1
  fi
done

# Sanitizer reports end a run as a crash afl-fuzz records. A leak check at
# every exit would cost more than the run itself: the inputs the fuzzers keep
# are replayed with it afterwards instead.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:symbolize=0

# The dictionary a target's input gains from.
dict_for() {
  case "$1" in
    http_request | router) echo fuzz/dict/http.dict ;;
    json_config | network_state | public_ip) echo fuzz/dict/json.dict ;;
    probe_url) echo fuzz/dict/url.dict ;;
  esac
}

# afl-fuzz without changes to the system: no core_pattern, CPU governor or
# affinity settings are needed or made.
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1 AFL_NO_UI=1
# The classic instrumentation's map is 64 KiB.
export AFL_NO_CRASH_README=1 AFL_MAP_SIZE=65536

run_one() {
  local t=$1
  local args=(-i "fuzz/corpus/$t" -o "$out/$t" -m none -t 2000 -V "$seconds")
  local dict
  dict=$(dict_for "$t")
  [ -n "$dict" ] && args+=(-x "$dict")
  rm -rf "${out:?}/$t"
  afl-fuzz "${args[@]}" -- "$dir/fuzz/fuzz_$t" >"$out/$t.log" 2>&1
}

echo "== fuzzing ${#targets[@]} targets, ${seconds}s each, $cores at a time"
mkdir -p "$out"
declare -A rc
running=0
pids=()
for t in "${targets[@]}"; do
  if [ "$running" -ge "$cores" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  pids+=("$!:$t")
  running=$((running + 1))
done
for p in "${pids[@]}"; do
  rc[${p#*:}]=0
  wait "${p%%:*}" || rc[${p#*:}]=$?
done

# stat FILE KEY: one value of afl-fuzz's fuzzer_stats.
stat() { sed -nE "s/^$2 *: *(.*)$/\1/p" "$1" 2>/dev/null | head -n 1; }

failed=0
printf '%-14s %12s %9s %8s %12s %8s %6s\n' target executions execs/s coverage edges crashes hangs
for t in "${targets[@]}"; do
  s="$out/$t/default/fuzzer_stats"
  if [ ! -f "$s" ] || [ "${rc[$t]}" -ne 0 ]; then
    echo "fuzz.sh: $t: afl-fuzz did not run (exit ${rc[$t]}); see $out/$t.log" >&2
    tail -n 20 "$out/$t.log" >&2 || true
    failed=1
    continue
  fi
  crashes=$(stat "$s" saved_crashes)
  hangs=$(stat "$s" saved_hangs)
  printf '%-14s %12s %9s %8s %12s %8s %6s\n' "$t" "$(stat "$s" execs_done)" "$(stat "$s" execs_per_sec)" \
    "$(stat "$s" bitmap_cvg)" "$(stat "$s" edges_found)" "$crashes" "$hangs"
  if [ "${crashes:-0}" -ne 0 ]; then
    echo "fuzz.sh: $t: crashes in $out/$t/default/crashes/" >&2
    failed=1
  fi
  if [ "$smoke" -eq 0 ] && [ "${hangs:-0}" -ne 0 ]; then
    echo "fuzz.sh: $t: hangs in $out/$t/default/hangs/" >&2
    failed=1
  fi
  if ! replay "$t" "$out/$t/default/queue" >"$out/$t.replay.log" 2>&1; then
    echo "fuzz.sh: $t: an input the fuzzer kept fails on replay (leak or report); see $out/$t.replay.log" >&2
    tail -n 30 "$out/$t.replay.log" >&2
    failed=1
  fi
done
exit "$failed"
