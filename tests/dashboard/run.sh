#!/usr/bin/env bash
# Runs the dashboard's browser tests: the real program (PULSEVANE_BINARY,
# default build/release/src/app/pulsevane) with seeded databases, driven by
# headless Chromium through playwright-core, all inside private network and
# mount namespaces where only loopback exists, so that neither the program
# nor the browser can reach another host.
#
# Ends with the line "dashboard: N passed, N failed, N skipped".
# Screenshots and the program's output go to PULSEVANE_DASHBOARD_ARTIFACTS
# (default: a new folder under /tmp, named in the output).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

if [ "${PULSEVANE_DASHBOARD_NETNS:-}" != 1 ]; then
  export PULSEVANE_BINARY=${PULSEVANE_BINARY:-$here/../../build/release/src/app/pulsevane}
  if [ ! -x "$PULSEVANE_BINARY" ]; then
    echo "dashboard: no program at $PULSEVANE_BINARY (set PULSEVANE_BINARY)" >&2
    exit 1
  fi
  if [ ! -x /usr/bin/chromium ]; then
    echo "dashboard: /usr/bin/chromium is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  if ! unshare -n -m true 2>/dev/null; then
    echo "dashboard: cannot make a private network namespace (unshare -n -m needs root): browser tests skipped"
    echo "dashboard: 0 passed, 0 failed, 1 skipped"
    exit 0
  fi
  if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
  export PULSEVANE_DASHBOARD_ARTIFACTS=${PULSEVANE_DASHBOARD_ARTIFACTS:-$(mktemp -d /tmp/pulsevane-dashboard.XXXXXX)}
  # One zone for the program, the browser and the tests' own date arithmetic;
  # one with daylight saving time, so that a day is not always 86,400 s.
  export TZ=${PULSEVANE_DASHBOARD_TZ:-Europe/Berlin}
  export PULSEVANE_DASHBOARD_NETNS=1
  exec unshare --net --mount --propagation private -- "$here/run.sh" "$@"
fi

# Inside the namespaces: loopback up, and no system bus reachable by its
# well-known path either.
ip link set lo up
for d in /run/dbus /var/run/dbus; do
  if [ -d "$d" ] && [ ! -L "$d" ]; then mount -t tmpfs -o size=1m pulsevane-nobus "$d"; fi
done
if ip -o link show | grep -qv ': lo:'; then
  echo "dashboard: the namespace has interfaces besides loopback" >&2
  exit 1
fi

echo "dashboard: program $PULSEVANE_BINARY, time zone $TZ, artifacts in $PULSEVANE_DASHBOARD_ARTIFACTS"
mkdir -p "$PULSEVANE_DASHBOARD_ARTIFACTS"
log="$PULSEVANE_DASHBOARD_ARTIFACTS/node-test.out"
rc=0
timeout --kill-after=10 600 node --test --test-reporter=tap "$@" dashboard.test.mjs 2>&1 | tee "$log" || rc=$?

count() { sed -nE "s/^# $1 ([0-9]+)$/\1/p" "$log" | tail -n 1; }
pass=$(count pass)
fail=$(count fail)
cancelled=$(count cancelled)
skipped=$(count skipped)
if [ -z "$pass" ] || [ -z "$fail" ]; then
  echo "dashboard: the test runner reported no result (status $rc)" >&2
  echo "dashboard: 0 passed, 1 failed, 0 skipped"
  exit 1
fi
fail=$((fail + ${cancelled:-0}))
echo "dashboard: $pass passed, $fail failed, ${skipped:-0} skipped"
if [ "$rc" -ne 0 ] || [ "$fail" -ne 0 ]; then exit 1; fi
