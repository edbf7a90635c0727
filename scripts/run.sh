#!/usr/bin/env bash
# Installs what is missing, builds PulseVane and runs it. Arguments are passed
# to the program (for example -version).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release pulsevane
exec build/release/src/app/pulsevane "$@"
