#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: all of them in a
# normal build and under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the concurrency tests under ThreadSanitizer. Benchmarks are built, not run.
# Last, every fuzz target replays its corpus, built with g++ (in the
# AddressSanitizer build) and with clang and libFuzzer, and fuzzes for a few
# seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
passed=0
failed=0

# run_ctest FLAVOUR [ctest args...]
run_ctest() {
  local flavour=$1
  shift
  echo "== $flavour tests"
  local log
  log=$(mktemp)
  local rc=0
  ctest --test-dir "build/$flavour" --output-on-failure -j"$jobs" --timeout 300 "$@" 2>&1 | tee "$log" || rc=$?
  local line total fails
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  rm -f "$log"
  if [ -z "$line" ]; then
    echo "test.sh: $flavour: ctest reported no result" >&2
    exit 1
  fi
  fails=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - fails))
  failed=$((failed + fails))
  if [ "$rc" -ne 0 ] || [ "$fails" -ne 0 ]; then
    echo "tests: $passed passed, $failed failed"
    exit 1
  fi
}

# run_check TITLE COMMAND...: a check that counts as one test.
run_check() {
  echo "== $1"
  shift
  local rc=0
  "$@" || rc=$?
  if [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
    echo "tests: $passed passed, $failed failed"
    exit 1
  fi
  passed=$((passed + 1))
}

# Both halves of the naming check: the code in the AddressSanitizer build
# (which holds the fuzz targets), the benchmarks in the release build.
check_naming() {
  scripts/check_naming.sh build/asan "^$PWD/(src|tests|fuzz)/" && scripts/check_naming.sh build/release "^$PWD/bench/"
}

run_check "system headers per folder (scripts/check_includes.sh)" scripts/check_includes.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== building (release)"
scripts/build.sh release
run_ctest release

echo "== dashboard browser tests (release program, headless Chromium)"
dash_log=$(mktemp)
dash_rc=0
PULSEVANE_BINARY="$PWD/build/release/src/app/pulsevane" tests/dashboard/run.sh 2>&1 | tee "$dash_log" || dash_rc=$?
dash_line=$(grep -E '^dashboard: [0-9]+ passed, [0-9]+ failed' "$dash_log" | tail -n 1 || true)
rm -f "$dash_log"
passed=$((passed + $(sed -E 's/^dashboard: ([0-9]+) passed.*/\1/' <<<"${dash_line:-dashboard: 0 passed}")))
failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"${dash_line:-x 1 failed}")))
if [ "$dash_rc" -ne 0 ] || [ -z "$dash_line" ]; then
  echo "tests: $passed passed, $failed failed"
  exit 1
fi

run_check "dashboard lint (ESLint, Prettier)" env NO_COLOR=1 npm --prefix frontend run --silent lint

echo "== dashboard unit tests (vitest)"
web_log=$(mktemp)
web_rc=0
NO_COLOR=1 npm --prefix frontend test 2>&1 | tee "$web_log" || web_rc=$?
web_line=$(grep -E '^ +Tests +[0-9]' "$web_log" | tail -n 1 || true)
rm -f "$web_log"
web_failed=$(grep -oE '[0-9]+ failed' <<<"$web_line" | grep -oE '[0-9]+' || echo 0)
passed=$((passed + $(grep -oE '[0-9]+ passed' <<<"$web_line" | grep -oE '[0-9]+' || echo 0)))
failed=$((failed + web_failed))
if [ "$web_rc" -ne 0 ] || [ -z "$web_line" ]; then
  [ "$web_failed" -eq 0 ] && failed=$((failed + 1))
  echo "tests: $passed passed, $failed failed"
  exit 1
fi

echo "== building (asan: AddressSanitizer + UndefinedBehaviorSanitizer)"
scripts/build.sh asan
run_ctest asan

echo "== building (tsan: ThreadSanitizer, concurrency tests)"
scripts/build.sh tsan
run_ctest tsan -L concurrency

run_check "fuzz targets built with g++ (asan build), each replaying its corpus" scripts/fuzz.sh --replay -j"$jobs"

run_check "naming rule (scripts/check_naming.sh: clang-tidy over src, tests, fuzz and bench)" check_naming

run_check "fuzz targets (clang and libFuzzer: corpus replay and a short run each)" scripts/fuzz.sh --smoke -j"$jobs" 5

echo "tests: $passed passed, $failed failed"
