#!/usr/bin/env bash
# Installs what PulseVane needs to build, run and test, from Debian's
# packages. Idempotent: when everything is present it only checks.
set -euo pipefail

packages=(
  # tool chain
  g++ cmake ninja-build pkg-config
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev zlib1g-dev libsqlite3-dev libc-ares-dev
  libssl-dev libnl-3-dev libnl-genl-3-dev libsystemd-dev libzip-dev libhpdf-dev
  # the tray icon (a module loaded only on a desktop) and the URL opener
  libayatana-appindicator3-dev xdg-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev tzdata iproute2 util-linux sqlite3 dnsmasq-base procps dbus-daemon openssl poppler-utils
  # a wall clock stepped under the running program (tests/app/records_test.cpp)
  faketime
  # tray tests: an X server, and gdbus to read the item over the session bus
  xvfb libglib2.0-bin
  # fuzzing with libFuzzer (scripts/fuzz.sh; its short run is part of the test command)
  clang-16 libclang-rt-16-dev
  # the naming rule over every identifier (scripts/check_naming.sh)
  clang-tidy-16
  # packaging tests (tests/packaging: the Debian package, the desktop entry)
  dpkg-dev desktop-file-utils
  # the metrics read by the real scraper and collector (tests/app/metrics_test.cpp)
  prometheus prometheus-node-exporter
  # dashboard browser tests (tests/dashboard; Node.js and npm come with the machine)
  chromium fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != "installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
