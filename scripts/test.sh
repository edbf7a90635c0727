#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: all of them in a
# normal build and under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the concurrency tests under ThreadSanitizer. Benchmarks are built, not run.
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

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== building (release)"
scripts/build.sh release
run_ctest release

echo "== building (asan: AddressSanitizer + UndefinedBehaviorSanitizer)"
scripts/build.sh asan
run_ctest asan

echo "== building (tsan: ThreadSanitizer, concurrency tests)"
scripts/build.sh tsan
run_ctest tsan -L concurrency

echo "tests: $passed passed, $failed failed"
