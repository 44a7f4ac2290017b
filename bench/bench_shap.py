"""Shapley explanations in job mode: explanation rows per second of the Shapley metric on local
Spark (explanation frame computed once, its accumulator merged), against SHAP's own
TreeExplainer / KernelExplainer over the same rows in one pandas process, same run.

    tree:   50-tree forest, 20 features; 10^4 and 10^5 rows
    kernel: logistic regression, 10 features, 50 background rows, nsamples 200; 200 and 2,000 rows

The baseline runs with one native thread, as each Spark task does (PySpark sets OMP_NUM_THREADS
to the task's cores): on a busy machine a multi-threaded BLAS would slow the baseline down,
not the explainer.

Run: PYTHONPATH=$PWD:$PWD/platform_layer python3 bench/bench_shap.py
         [--sizes small|large|all] [--explainers tree,kernel]
VMP_SPARK_MASTER picks the Spark master (default local[2]).
"""

import argparse
import os
import pickle
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
import shap
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from threadpoolctl import threadpool_limits
from timing import best_of

MODEL_MODULE = """import pickle


class Model:
    def __init__(self, path):
        with open(path, "rb") as handle:
            self.model = pickle.load(handle)

    def scoring_fn(self, frame):
        return self.model.predict(frame), self.model.predict_proba(frame)
"""
SIZES = {"tree": {"small": 10_000, "large": 100_000}, "kernel": {"small": 200, "large": 2_000}}


def make_frame(n, features, seed):
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame(
        rng.normal(size=(n, features)), columns=[f"f{j:02d}" for j in range(features)]
    )
    weights = rng.normal(size=features)
    frame["label"] = (frame.to_numpy() @ weights + rng.normal(0, 1, n) > 0).astype(int)
    frame.insert(0, "record_id", np.arange(n, dtype=np.int64))
    return frame


def configuration(features, shap_parameters):
    return {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "binary",
            "feature_columns": features,
            "record_id_column": "record_id",
            "prediction": "prediction",
            "explainability": {"metrics_configuration": {"shap": shap_parameters}},
        }
    }


def job_mode_seconds(spark, frame, configuration_map, job_dir):
    from vantel_metrics_plugin.metrics.explainability.impl.shapley_metric import ShapleyMetric

    spark_frame = spark.createDataFrame(frame).cache()
    spark_frame.count()
    result = {}

    def run():
        entry = ShapleyMetric().evaluate(
            spark, configuration_map, spark_frame, is_job=True, data_file_path=job_dir
        )["shap"]
        entry["explanations"].write.format("noop").mode("overwrite").save()  # the one action
        result["global"] = entry["global_explanation"].value

    seconds = best_of(run, repeats=1)
    spark_frame.unpersist()
    assert result["global"]["total_records"] == len(frame)
    return seconds


def write_job_files(job_dir, model, background=None):
    with open(os.path.join(job_dir, "model.py"), "w") as handle:
        handle.write(MODEL_MODULE)
    with open(os.path.join(job_dir, "model.pkl"), "wb") as handle:
        pickle.dump(model, handle)
    if background is not None:
        background.to_csv(os.path.join(job_dir, "background.csv"), index=False)


def warmed(spark, job_dir, features, parameters, baseline_on):
    """Runs both sides once on a few rows, so one-time costs (imports, compilation, worker
    start-up) fall outside the measurement on either side."""
    rows = make_frame(20, len(features), 2)
    baseline_on(rows)
    job_mode_seconds(spark, rows, configuration(features, parameters), job_dir)


def single_threaded(fn):
    with threadpool_limits(limits=1):
        return best_of(fn, repeats=1)


def bench_tree(spark, n, job_dir):
    features = [f"f{j:02d}" for j in range(20)]
    train = make_frame(20_000, 20, 0)
    model = RandomForestClassifier(n_estimators=50, max_depth=8, random_state=0, n_jobs=1)
    model.fit(train[features], train["label"])
    write_job_files(job_dir, model)
    parameters = {
        "algorithm": "tree",
        "model_class": "model.py",
        "model_file": "model.pkl",
        "aggregation_methods": ["mean_abs", "max_abs"],
    }

    def run_baseline(rows):
        shap.TreeExplainer(model).shap_values(rows[features])

    warmed(spark, job_dir, features, parameters, run_baseline)
    rows = make_frame(n, 20, 1)
    baseline = single_threaded(lambda: run_baseline(rows))
    ours = job_mode_seconds(spark, rows, configuration(features, parameters), job_dir)
    return baseline, ours


def bench_kernel(spark, n, job_dir):
    features = [f"f{j:02d}" for j in range(10)]
    train = make_frame(5_000, 10, 0)
    model = LogisticRegression(max_iter=1000).fit(train[features], train["label"])
    background = train[features].head(50)
    write_job_files(job_dir, model, background)
    parameters = {
        "algorithm": "kernel",
        "model_class": "model.py",
        "model_file": "model.pkl",
        "background_samples": "background.csv",
        "nsamples": 200,
        "data_chunk_size": 500,
        "aggregation_methods": ["mean_abs", "max_abs"],
    }

    def run_baseline(rows):
        np.random.seed(13)
        explainer = shap.KernelExplainer(
            lambda a: model.predict_proba(pd.DataFrame(a, columns=features)), background
        )
        explainer.shap_values(rows[features], nsamples=200, silent=True)

    warmed(spark, job_dir, features, parameters, run_baseline)
    rows = make_frame(n, 10, 1)
    baseline = single_threaded(lambda: run_baseline(rows))
    ours = job_mode_seconds(spark, rows, configuration(features, parameters), job_dir)
    return baseline, ours


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", choices=["small", "large", "all"], default="all")
    parser.add_argument("--explainers", default="tree,kernel")
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    master = os.environ.get("VMP_SPARK_MASTER", "local[2]")
    spark = (
        SparkSession.builder.master(master)
        .appName("bench-shap")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .config("spark.default.parallelism", "2")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    sizes = ["small", "large"] if args.sizes == "all" else [args.sizes]
    print(f"Spark master {master}; ratio = job-mode rows/s over SHAP's own rows/s in one process")
    print(
        f"{'explainer':<8} {'rows':>8} {'SHAP s':>8} {'job s':>8} {'job rows/s':>11} {'ratio':>6}"
    )
    benches = {"tree": bench_tree, "kernel": bench_kernel}
    for name in args.explainers.split(","):
        bench = benches[name]
        for size in sizes:
            n = SIZES[name][size]
            with tempfile.TemporaryDirectory() as job_dir:
                baseline, ours = bench(spark, n, job_dir)
            print(
                f"{name:<8} {n:>8} {baseline:8.2f} {ours:8.2f} {n / ours:11.1f} "
                f"{baseline / ours:6.2f}",
                flush=True,
            )
    spark.stop()


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"total {time.perf_counter() - start:.0f} s")
