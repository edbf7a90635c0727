#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang and libFuzzer under
# AddressSanitizer + UndefinedBehaviorSanitizer, replays the committed
# corpora through them, then fuzzes each target and reports what it found.
#   scripts/fuzz.sh [-j CORES] [SECONDS]    each target for SECONDS (default 600)
#   scripts/fuzz.sh --smoke [-j CORES] [SECONDS]
#                                          the test command's short run: each
#                                          target for SECONDS (default 5)
#   scripts/fuzz.sh --replay [-j CORES]    no fuzzing: builds the targets with
#                                          the default compiler (g++, whose
#                                          builds have no libFuzzer: the main
#                                          of fuzz/driver.cpp replays) in the
#                                          AddressSanitizer + UBSan build
#                                          build/asan, and runs each target
#                                          once over its corpus
# Targets run side by side, CORES at a time (default 2), each on one core
# with its own folder build/fuzz-out/<target>/ (the inputs it found in
# corpus/, its log beside). Fails when a replay or a fuzzer finds a crash, a
# sanitizer report, a leak, an input slower than the time limit or one that
# takes more memory than the limit. Such an input is saved as
# build/fuzz-out/<target>/crash-* (or leak-*, timeout-*, oom-*); replay it
# with
#   build/fuzz/fuzz/fuzz_<target> FILE
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
replay=0
cores=2
seconds=
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --replay) replay=1 ;;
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

out=${PULSEVANE_FUZZ_OUT:-build/fuzz-out}
export PULSEVANE_FUZZ_HOME="$PWD/$out/home"
mkdir -p "$PULSEVANE_FUZZ_HOME"
export ASAN_OPTIONS=detect_leaks=1:symbolize=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# replay_corpora DIR LOG_SUFFIX: each target of the build DIR over its
# corpus, once; leaves the list of targets in `targets`.
replay_corpora() {
  local t
  mapfile -t targets < "$1/fuzz/targets.txt"
  for t in "${targets[@]}"; do
    if ! "$1/fuzz/fuzz_$t" -runs=0 "fuzz/corpus/$t" >"$out/$t.$2.log" 2>&1; then
      echo "fuzz.sh: $t: a corpus input fails ($1/fuzz/fuzz_$t)" >&2
      tail -n 40 "$out/$t.$2.log" >&2
      exit 1
    fi
  done
}

if [ "$replay" -eq 1 ]; then
  dir=${PULSEVANE_FUZZ_REPLAY_BUILD:-build/asan}
  echo "== building (fuzz targets in $dir, default compiler, AddressSanitizer + UndefinedBehaviorSanitizer)"
  # The options scripts/build.sh asan gives, and the fuzz targets: in the
  # test command's build/asan this compiles the targets and nothing else.
  cmake -S . -B "$dir" -G Ninja -DPULSEVANE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DPULSEVANE_SANITIZE=address \
    -DPULSEVANE_BENCH=OFF -DPULSEVANE_FUZZ=ON >/dev/null
  cmake --build "$dir" -j"$cores" --target fuzz_all
  echo "== replaying the corpora"
  replay_corpora "$dir" replay-gcc
  echo "fuzz.sh: every corpus input ran without a finding"
  exit 0
fi

cc=${PULSEVANE_FUZZ_CC:-clang-16}
cxx=${PULSEVANE_FUZZ_CXX:-clang++-16}
for tool in "$cc" "$cxx"; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz.sh: $tool is missing (Debian packages clang-16 and libclang-rt-16-dev; scripts/install-deps.sh installs them)" >&2
    exit 1
  fi
done

dir=${PULSEVANE_FUZZ_BUILD:-build/fuzz}
# A build folder configured for another compiler is started afresh.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$cxx\$" "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
echo "== building (fuzz: $cxx with libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
CC=$cc CXX=$cxx cmake -S . -B "$dir" -G Ninja -DPULSEVANE_FUZZ=ON -DPULSEVANE_TESTS=OFF \
  -DPULSEVANE_BENCH=OFF -DPULSEVANE_DASHBOARD=OFF -DPULSEVANE_WERROR=ON -DPULSEVANE_SANITIZE=address \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -gline-tables-only -DNDEBUG" >/dev/null
cmake --build "$dir" -j"$cores" --target fuzz_all

echo "== replaying the corpora"
replay_corpora "$dir" replay

# The dictionary a target's input gains from.
dict_for() {
  case "$1" in
    http_request | router) echo fuzz/dict/http.dict ;;
    json_config | network_state | public_ip | webclient_answer) echo fuzz/dict/json.dict ;;
    probe_url) echo fuzz/dict/url.dict ;;
  esac
}

# An input that takes longer than this is reported (the short run allows
# for a machine busy with other tests).
timeout_s=$([ "$smoke" -eq 1 ] && echo 30 || echo 10)

run_one() {
  local t=$1
  rm -rf "${out:?}/$t"
  mkdir -p "$out/$t/corpus"
  local args=(-max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$out/$t/")
  local dict
  dict=$(dict_for "$t")
  [ -n "$dict" ] && args+=(-dict="$dict")
  "$dir/fuzz/fuzz_$t" "${args[@]}" "$out/$t/corpus" "fuzz/corpus/$t" >"$out/$t.log" 2>&1
}

echo "== fuzzing ${#targets[@]} targets, ${seconds}s each, $cores at a time"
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

# stat LOG KEY: one of libFuzzer's final figures.
stat() { sed -nE "s/^stat::$2: *([0-9]+).*/\1/p" "$1" | tail -n 1; }

failed=0
printf '%-16s %12s %8s %16s %9s %7s  %s\n' target executions execs/s "edges covered" features inputs result
for t in "${targets[@]}"; do
  log="$out/$t.log"
  # "INFO: Loaded 1 modules (N inline 8-bit counters)": the edges there are.
  total=$(sed -nE 's/^INFO: Loaded [0-9]+ modules +\(([0-9]+) inline 8-bit counters\).*/\1/p' "$log" | head -n 1)
  # The last status line: "#N ... cov: C ft: F corp: U/S ...".
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  inputs=$(find "$out/$t/corpus" -type f | wc -l)
  pct=
  if [ -n "$total" ] && [ -n "$cov" ] && [ "$total" -gt 0 ]; then
    pct=$(awk -v c="$cov" -v n="$total" 'BEGIN { printf "%.1f%%", 100 * c / n }')
  fi
  result=ok
  if [ "${rc[$t]}" -ne 0 ]; then
    artifact=$(find "$out/$t" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
      -o -name 'oom-*' -o -name 'slow-unit-*' \) | head -n 1)
    result="FAILED (exit ${rc[$t]}) ${artifact:-see $log}"
    failed=1
  fi
  printf '%-16s %12s %8s %16s %9s %7s  %s\n' "$t" "$(stat "$log" number_of_executed_units)" \
    "$(stat "$log" average_exec_per_sec)" "${cov:-?}/${total:-?} ${pct}" "${ft:-?}" "$inputs" "$result"
done
if [ "$failed" -ne 0 ]; then
  for t in "${targets[@]}"; do
    if [ "${rc[$t]}" -ne 0 ]; then
      echo "---- $t: end of $out/$t.log" >&2
      grep -v -E '^#[0-9]+ ' "$out/$t.log" | tail -n 60 >&2
    fi
  done
fi
exit "$failed"
