"""Benchmark of likelihood compensation and of the custom-quality family.

1. `lc` per record (defaults, a NumPy linear black box) on 20 and 200 records of 20 features,
   against a plain NumPy transcription of the same iteration with the same draws; the script
   checks that both make the same black-box calls and return the same attributions. Aim: a
   ratio of at most 1.
2. The custom-quality family through `MetricManager.evaluate` on cached Spark frames of 10^5
   and 10^6 rows, against one `groupBy(label, prediction).agg(count)` pass over the same
   columns. Aim: a ratio of at most 1 (the sample measures read no data).

Run: PYTHONPATH=$PWD:$PWD/platform_layer python3 bench/bench_anomaly.py [--records ...] [--rows ...]
"""

import argparse
import contextlib
import importlib.util
import io
import os
import pathlib
import statistics
import sys
import time

# One BLAS thread: the black box's small products otherwise spend their time in thread hand-offs
# on a loaded machine, for both runs alike.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)

from timing import interleaved_medians
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive_anamoly.likelihood_compensation import (
    lc,
)

ROOT = pathlib.Path(__file__).resolve().parents[1]
_spec = importlib.util.spec_from_file_location(
    "lc_numpy_reference",
    ROOT
    / "tests/vantel_metrics_plugin/metrics/explainability/explainers/contrastive_anamoly/lc_numpy_reference.py",
)
reference = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(reference)

FEATURES = 20


class LinearBox:
    """X @ w + b, counting calls and rows."""

    def __init__(self, weights):
        self.weights, self.calls, self.rows = weights, 0, 0

    def __call__(self, X):
        self.calls += 1
        self.rows += len(X)
        return X @ self.weights + 0.5


def lc_workload(records):
    rng = np.random.default_rng(2024)
    weights = rng.normal(size=FEATURES)
    X = rng.normal(size=(records, FEATURES))
    y = X @ weights + 0.5 + rng.normal(scale=3.0, size=records)
    ones = np.ones(FEATURES)

    def ours():
        box = LinearBox(weights)
        with contextlib.redirect_stdout(io.StringIO()):
            out = [lc(X[n : n + 1], y[n], box)[0] for n in range(records)]
        return np.array(out), box

    def numpy_run():
        box = LinearBox(weights)
        out = [reference.lc(X[n : n + 1], y[n], box, ones, np.ones(1))[0] for n in range(records)]
        return np.array(out), box

    return ours, numpy_run


def time_lc(records, repeat):
    """Median seconds of both runs over all records, after one checked run of each."""
    ours, numpy_run = lc_workload(records)
    delta, box = ours()
    expected, reference_box = numpy_run()
    if (box.calls, box.rows) != (reference_box.calls, reference_box.rows):
        raise SystemExit(
            f"call counts differ: {box.calls}/{box.rows} against {reference_box.calls}/{reference_box.rows}"
        )
    if not np.array_equal(delta, expected):
        raise SystemExit("attributions differ from the NumPy run")
    samples = {"ours": [], "numpy": []}
    for _ in range(repeat):
        for name, fn in (("numpy", numpy_run), ("ours", ours)):
            start = time.perf_counter()
            fn()
            samples[name].append(time.perf_counter() - start)
    return statistics.median(samples["ours"]), statistics.median(samples["numpy"]), box.calls


def time_quality(spark, rows, repeat):
    from pyspark.sql import functions as F
    from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

    frame = spark.range(rows).select(
        (F.col("id") % 2).alias("label"),
        ((F.col("id") * 7 % 10) < 5).cast("int").alias("prediction"),
    )
    frame = frame.repartition(spark.sparkContext.defaultParallelism).cache()
    frame.count()
    configuration = {
        "configuration": {
            "problem_type": "binary",
            "label_column": "label",
            "custom_quality_metric": {
                "metrics_configuration": {"user_accuracy": {}, "user_roc_area": {}}
            },
        }
    }
    cases = {
        "baseline": lambda: frame.groupBy("label", "prediction").agg(F.count("*")).collect(),
        "family": lambda: MetricManager().evaluate(spark, configuration, frame),
    }
    seconds = interleaved_medians(cases, repeat)
    frame.unpersist()
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, nargs="+", default=[20, 200])
    parser.add_argument("--rows", type=int, nargs="+", default=[10**5, 10**6])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--lc-repeat", type=int, default=3)
    args = parser.parse_args()

    print(
        f"{'records':>8}  {'lc per record (ms)':>18} {'NumPy per record (ms)':>22} {'ratio':>6} {'calls':>7}  aim"
    )
    for records in args.records:
        ours, numpy_seconds, calls = time_lc(records, args.lc_repeat)
        print(
            f"{records:>8}  {1000 * ours / records:18.2f} {1000 * numpy_seconds / records:22.2f} "
            f"{ours / numpy_seconds:6.2f} {calls:7d}  <= 1"
        )

    import logging

    logging.disable(logging.INFO)
    from pyspark.sql import SparkSession

    spark = (
        SparkSession.builder.master(os.environ.get("BENCH_MASTER", "local[4]"))
        .appName("bench-anomaly")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.memory", "4g")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    try:
        print(f"{'rows':>9}  {'computation':<44} {'seconds':>8} {'ratio':>6}  aim")
        for rows in args.rows:
            seconds = time_quality(spark, rows, args.repeat)
            print(
                f"{rows:>9}  {'baseline groupBy(label, prediction).agg(count)':<44} {seconds['baseline']:8.3f} "
                f"{1.0:6.2f}"
            )
            print(
                f"{rows:>9}  {'custom_quality_metric family':<44} {seconds['family']:8.3f} "
                f"{seconds['family'] / seconds['baseline']:6.3f}  <= 1"
            )
    finally:
        spark.stop()


if __name__ == "__main__":
    main()
