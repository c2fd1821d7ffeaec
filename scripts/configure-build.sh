#!/usr/bin/env bash
# Configures a build folder: a new one as a Debug build with Ninja; one configured before keeps
# its generator, build type and options (a Release folder for benchmarks stays Release).
# Usage: scripts/configure-build.sh SOURCE-DIR BUILD-DIR
set -euo pipefail
source_dir=$1
build_dir=$2
if [ -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build_dir"
else
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug
fi
