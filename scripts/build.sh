#!/usr/bin/env bash
# In-place build: every module's shared object lands next to its source.
# Usage: scripts/build.sh [module-regex]   (VMP_BUILD_DIR picks the build folder, VMP_JOBS the
# number of parallel compile jobs; default: all cores)
# VMP_SANITIZE=1: a build with AddressSanitizer and UndefinedBehaviorSanitizer into
# $VMP_BUILD_DIR/modules (default build/sanitize), leaving the in-place modules alone.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python_env.sh
# ccache hashes paths below the checkout as relative ones, so another clone (CI's, say) reuses
# what this machine has compiled before.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
filter=${1:-}
if [ -n "${VMP_SANITIZE:-}" ]; then
  build_dir=${VMP_BUILD_DIR:-build/sanitize}
  mode=(-DVMP_INPLACE=OFF -DVMP_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
else
  build_dir=${VMP_BUILD_DIR:-build/inplace}
  mode=(-DVMP_INPLACE=ON -DVMP_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release)
fi
cmake -S . -B "$build_dir" -G Ninja "${mode[@]}" -DVMP_MODULES="$filter" \
  -DPython_EXECUTABLE="$PYTHON" >/dev/null
cmake --build "$build_dir" -j "${VMP_JOBS:-$(nproc)}"
