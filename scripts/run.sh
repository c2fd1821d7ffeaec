#!/usr/bin/env bash
# Installs what is needed, builds the application and starts it.
# Usage: scripts/run.sh [build-dir]    (QUILLHARBOR_USE_FAKE=1 starts it with demo data)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

"$root/scripts/install-deps.sh"
"$root/scripts/configure-build.sh" "$root" "$build"
cmake --build "$build" --parallel "$(nproc)" --target quillharbor
exec "$build/src/App/quillharbor"
