#!/usr/bin/env bash
# Runs the metrics job through the job launcher on the sample credit-scoring table, with local
# Spark (fairness measures and kernel SHAP explanations, stored in an explain table), and prints
# where "/output.json" was written.
# With the default job arguments it then evaluates data drift on the sample table and a shifted
# copy of it (scripts/run_drift_sample.py): the job passes no constraint document to the metrics.
# Usage: scripts/run_metrics_job.sh [job-arguments.json]   (default: samples/metrics_job.json)
# VMP_SPARK_MASTER picks another Spark master (default local[2]). The executors of a spark://
# master get the in-place build on their Python path: enough for workers that share this file
# system; workers elsewhere need the package installed.
set -euo pipefail
cd "$(dirname "$0")/.."
args_file=${1:-samples/metrics_job.json}
master=${VMP_SPARK_MASTER:-local[2]}
export PYTHONPATH="$PWD:$PWD/platform_layer${PYTHONPATH:+:$PYTHONPATH}"
. scripts/python_env.sh

# A fresh machine or clone lacks the dependencies: the set-up installs them and builds. Otherwise
# the incremental build runs every time (seconds when nothing changed), so an edited source
# never runs stale.
if ! "$PYTHON" -c "import pyspark, sklearn, shap" 2>/dev/null; then
  echo "Installing dependencies and building the extension modules (first run)..." >&2
  scripts/setup.sh >&2
  . scripts/python_env.sh
else
  scripts/build.sh >&2
fi
export PYSPARK_PYTHON=${PYSPARK_PYTHON:-$PYTHON}

# The sample's Shapley model, pickled for the installed scikit-learn (remade after an upgrade).
"$PYTHON" scripts/make_shap_job_files.py --if-outdated

spark_conf=(--conf spark.ui.enabled=false)
case "$master" in
  spark://*)
    echo "Spark master $master: the executors import the in-place build $PWD" \
      "(spark.executorEnv.PYTHONPATH); workers on other machines need the package installed" >&2
    spark_conf+=(--conf "spark.executorEnv.PYTHONPATH=$PWD:$PWD/platform_layer")
    ;;
esac

output_dir=$("$PYTHON" -c 'import json,sys; print(json.load(open(sys.argv[1]))["output_file_path"])' "$args_file")
"$PYTHON" -m vantel_kep_utils.launcher metrics --args "$args_file" --master "$master" \
  "${spark_conf[@]}"
result="$output_dir/output.json"
part=$(ls "$result"/part-*.json 2>/dev/null | head -n 1 || true)
echo "output.json written to: $(cd "$result" && pwd)"
if [ -n "$part" ]; then
  echo "result file: $(cd "$(dirname "$part")" && pwd)/$(basename "$part")"
fi

if [ -z "${1:-}" ]; then
  [ -f samples/drift_constraints.json ] || "$PYTHON" scripts/make_drift_constraints.py
  echo "Data drift of the sample table and of a shifted copy (samples/drift_constraints.json):"
  "$PYTHON" scripts/run_drift_sample.py
fi
