#!/usr/bin/env bash
# Configures and builds one flavour of PulseVane.
#   scripts/build.sh release|asan|tsan [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-release}
shift || true
# Optimised builds carry line tables and function names (-g1): enough for
# stack traces, sanitizer reports and profilers, at a quarter less compile
# time than full debug information. Step through code in the asan build.
lines=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines[@]}" -DPULSEVANE_BENCH=ON) ;;
  # The asan build compiles every file on its own: that shows a file that
  # compiles only thanks to what another file of its module included, and
  # it is what the naming check reads.
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DPULSEVANE_SANITIZE=address -DPULSEVANE_BENCH=OFF -DPULSEVANE_UNITY_BUILD=OFF) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines[@]}" -DPULSEVANE_SANITIZE=thread -DPULSEVANE_BENCH=OFF) ;;
  *) echo "build.sh: unknown flavour $flavour" >&2; exit 2 ;;
esac

dir=build/$flavour
cmake -S . -B "$dir" -G Ninja -DPULSEVANE_WERROR=ON "${args[@]}" >/dev/null
cmake --build "$dir" ${1:+--target "$@"}
