"""Benchmark of drift constraint learning against the plain statistics passes it builds on.

For 10^5 and 10^6 rows x 10 columns (4 categorical, 2 discrete numeric, 4 continuous) it runs
`TableConstraintLearner` (with and without two-column learning) and prints its time and its
number of Spark jobs, each as a ratio to one `summary()` plus one `groupBy(c).count()` per
categorical column on the same cached frame, measured in the same run. Jobs are counted with a
job group and the status tracker (no listener).

Run: PYTHONPATH=$PWD:$PWD/platform_layer python3 bench/bench_drift_learn.py \
         [--repeat N] [--sizes ...]
"""
import argparse
import os
import statistics
import sys
import time

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)

from pyspark.sql import SparkSession  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402

from vantel_metrics_plugin.metrics.drift.impl.constraints.learner import (  # noqa: E402
    TableConstraintLearner,
)
from vantel_metrics_plugin.metrics.drift.impl.util.constants import (  # noqa: E402
    CATEGORICAL_UNIQUE_THRESHOLD,
    MAX_DISTINCT_CATEGORIES,
)

CATEGORICAL = {"cat3": 3, "cat5": 5, "cat10": 10, "cat20": 20}
DISCRETE = {"disc8": 8, "disc21": 21}
CONTINUOUS = ["x1", "x2", "x3", "x4"]
FEATURES = list(CATEGORICAL) + list(DISCRETE) + CONTINUOUS


def make_frame(spark, rows):
    """Ten mixed columns from seeded hashes of the row id; cached and materialised."""
    cols = []
    for i, (name, k) in enumerate(CATEGORICAL.items()):
        code = (F.abs(F.hash("id", F.lit(i))) % k).cast("string")
        cols.append(F.concat(F.lit("v"), code).alias(name))
    for i, (name, k) in enumerate(DISCRETE.items()):
        cols.append((F.abs(F.hash("id", F.lit(10 + i))) % k).cast("int").alias(name))
    for i, name in enumerate(CONTINUOUS):
        u = (F.abs(F.hash("id", F.lit(20 + i))) % 1000003) / 1000003.0
        cols.append((u * (i + 1) * 100.0 + F.col("id") % 7).alias(name))
    frame = spark.range(rows).select(*cols)
    frame = frame.repartition(spark.sparkContext.defaultParallelism).cache()
    frame.count()
    return frame


def baseline(frame):
    frame.summary().collect()
    for name in CATEGORICAL:
        frame.groupBy(name).count().collect()


def learn(frame, two_column):
    learner = TableConstraintLearner(frame, FEATURES, list(CATEGORICAL), lambda status: None)
    learner.learn_constraints(enable_two_col_learner=two_column,
                              categorical_unique_threshold=CATEGORICAL_UNIQUE_THRESHOLD,
                              max_distinct_categories=MAX_DISTINCT_CATEGORIES)


def measure(sc, group, fn):
    """Seconds and Spark jobs of one run of `fn`, its jobs tagged with `group`."""
    sc.setJobGroup(group, group)
    start = time.perf_counter()
    fn()
    seconds = time.perf_counter() - start
    sc.setLocalProperty("spark.jobGroup.id", None)
    return seconds, len(sc.statusTracker().getJobIdsForGroup(group))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--sizes", type=int, nargs="*", default=[10**5, 10**6])
    args = parser.parse_args()

    spark = (SparkSession.builder.master("local[*]").appName("bench-drift-learn")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.shuffle.partitions", "8")
             .config("spark.driver.memory", "2g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    sc = spark.sparkContext

    cases = {"baseline": baseline,
             "learn (single-column)": lambda f: learn(f, False),
             "learn (two-column)": lambda f: learn(f, True)}
    print(f"{'rows':>9}  {'case':<22} {'seconds':>8} {'jobs':>5} {'time ratio':>10} "
          f"{'job ratio':>9}")
    for rows in args.sizes:
        frame = make_frame(spark, rows)
        learn(frame, True)  # warm-up: JIT, code generation, Python workers
        results = {name: ([], None) for name in cases}
        run = 0
        for _ in range(args.repeat):
            # interleaved rounds: a change of load hits the baseline and the learner alike
            for name, fn in cases.items():
                run += 1
                seconds, jobs = measure(sc, f"bench-{rows}-{run}", lambda: fn(frame))
                results[name][0].append(seconds)
                results[name] = (results[name][0], jobs)
        base_s = statistics.median(results["baseline"][0])
        base_j = results["baseline"][1]
        for name, (times, jobs) in results.items():
            s = statistics.median(times)
            print(f"{rows:>9}  {name:<22} {s:>8.2f} {jobs:>5} {s / base_s:>10.2f} "
                  f"{jobs / base_j:>9.2f}")
        frame.unpersist()
    spark.stop()


if __name__ == "__main__":
    main()
