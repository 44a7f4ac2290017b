#!/usr/bin/env bash
# In-place build: every module's shared object lands next to its source.
# Usage: scripts/build.sh [module-regex]   (VMP_BUILD_DIR picks the build folder, VMP_JOBS the
# number of parallel compile jobs; default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python_env.sh
build_dir=${VMP_BUILD_DIR:-build/inplace}
filter=${1:-}
cmake -S . -B "$build_dir" -G Ninja -DVMP_INPLACE=ON -DVMP_MODULES="$filter" \
  -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PYTHON" >/dev/null
cmake --build "$build_dir" -j "${VMP_JOBS:-$(nproc)}"
