#!/usr/bin/env bash
# Sanitizer leg: builds the drift modules, the modules they load, the explanation entities (the
# explainability tests' fixtures load them), the condition parser and the image explainer with its
# cell reader once more with AddressSanitizer and UndefinedBehaviorSanitizer into their own tree
# (build/sanitize/modules; the in-place modules stay as they are), then runs the drift, image cell
# and fuzz tests against that tree.
# Usage: scripts/sanitize_test.sh [pytest args]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/python_env.sh
build_dir=${VMP_BUILD_DIR:-build/sanitize}
modules='^vantel_metrics_plugin\.(core|common|metrics\.drift|metrics\.explainability\.entity|metrics\.explainability\.explainers\.base_explainer|metrics\.explainability\.explainers\.lime\.(feature_condition_parser|image_))'
VMP_SANITIZE=1 VMP_BUILD_DIR="$build_dir" scripts/build.sh "$modules"

# CPython keeps memory until exit by design: leak reports would only be noise.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The sanitizer runtimes come first in every Python process; the C++ runtime too, or ASan cannot
# intercept exceptions thrown from modules loaded later.
preload="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)"
bin="$root/$build_dir/bin"
mkdir -p "$bin"
# Spark's Python workers get them through their interpreter; the JVM and the tools its scripts
# run (ps hangs under ASan) get none: the test process drops them once it has started.
# The wrapper sets the options too: the image cell reader starts with an environment of its own.
cat >"$bin/python" <<PY
#!/bin/sh
export LD_PRELOAD="$preload" ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="$UBSAN_OPTIONS"
exec "$PYTHON" -P "\$@"
PY
chmod +x "$bin/python"

tests=()
for path in tests/drift tests/drift_eval tests/drift_learn \
            tests/vantel_metrics_plugin/metrics/drift \
            tests/vantel_metrics_plugin/metrics/explainability/explainers/lime/test_feature_condition_fuzz.py \
            tests/vantel_metrics_plugin/metrics/explainability/explainers/lime/test_image_cell_reader.py \
            tests/vantel_metrics_plugin/metrics/explainability/explainers/lime/test_image_cell_fuzz.py; do
  [ -e "$path" ] && tests+=("$path")
done

export PYSPARK_PYTHON="$bin/python" PYSPARK_DRIVER_PYTHON="$bin/python"
export PYTHONPATH="$root/$build_dir/modules:$root/platform_layer"
# -P: the source folder (the working folder) must not shadow the sanitized tree.
LD_PRELOAD="$preload" "$PYTHON" -P -c "
import os, sys
os.environ.pop('LD_PRELOAD', None)
# Python processes the tests start (the image cell reader) load sanitized modules too.
sys.executable = '$bin/python'
import vantel_metrics_plugin.metrics.drift.impl.constraints.entity as module
if not module.__file__.startswith('$root/$build_dir/'):
    sys.exit('not the sanitized tree: ' + module.__file__)
import pytest
sys.exit(pytest.main(sys.argv[1:]))
" "${tests[@]}" "$@"
