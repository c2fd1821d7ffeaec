#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
# Usage: scripts/test.sh [build-dir]   (extra ctest arguments in CTEST_ARGS)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

"$root/scripts/install-deps.sh"
"$root/scripts/configure-build.sh" "$root" "$build"
cmake --build "$build" --parallel "$(nproc)"
# Every test must carry what its labels and its program need, or a family would run without its peer.
python3 "$root/scripts/check-test-properties.py" "$build"
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" ${CTEST_ARGS:-}
