#!/usr/bin/env bash
# Runs pytest against the in-place build. Usage: scripts/test.sh [pytest args]
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/python_env.sh
export PYTHONPATH="$PWD:$PWD/platform_layer${PYTHONPATH:+:$PYTHONPATH}"
"$PYTHON" -m pytest "$@"
