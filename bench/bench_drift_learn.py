"""Benchmark of drift constraint learning against the plain statistics passes it builds on.

For 10^5 and 10^6 rows x 10 columns (4 categorical, 2 discrete numeric, 4 continuous) it runs
`TableConstraintLearner` (with and without two-column learning) and prints its time and its
number of Spark jobs, each as a ratio to one `summary()` plus one `groupBy(c).count()` per
categorical column on the same cached frame, measured in the same run, beside its target
(learning at most 2x the baseline). Jobs are counted with a job group and the status tracker
(no listener). At the smallest size it also learns a frame of twice the columns (every column
twice): the number of jobs must not grow with the columns or the pairs. Last, per size, it
compares the learned document with one rebuilt column by column and constraint by constraint,
each by a Spark query of its own.

Run: PYTHONPATH=$PWD:$PWD/platform_layer python3 bench/bench_drift_learn.py \
         [--repeat N] [--sizes ...]
"""

import argparse
import json
import os
import statistics
import sys
import time

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)

from pyspark.sql import SparkSession
from pyspark.sql import functions as F
from vantel_metrics_plugin.metrics.drift.impl.constraints.catcat_frequency_constraint import (
    CatCatFrequencyConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.constraints.categorical_frequency_constraint import (
    CategoricalFrequencyConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.constraints.catnum_bounds_constraint import (
    CategoricalNumericBoundsConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.constraints.column import DataColumn
from vantel_metrics_plugin.metrics.drift.impl.constraints.learner import (
    TableConstraintLearner,
)
from vantel_metrics_plugin.metrics.drift.impl.constraints.numeric_bounds_constraint import (
    NumericBoundsConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.util.constants import (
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


def learn(frame, two_column, features=FEATURES, categorical=None):
    categorical = list(CATEGORICAL) if categorical is None else categorical
    learner = TableConstraintLearner(frame, features, categorical, lambda status: None)
    learner.learn_constraints(
        enable_two_col_learner=two_column,
        categorical_unique_threshold=CATEGORICAL_UNIQUE_THRESHOLD,
        max_distinct_categories=MAX_DISTINCT_CATEGORIES,
    )
    return learner


def doubled(frame):
    """The frame with every column twice (the copy named with a trailing "_2")."""
    return frame.select("*", *[F.col(c).alias(c + "_2") for c in FEATURES])


KINDS = {
    "categorical_frequency_constraint": CategoricalFrequencyConstraint,
    "numeric_bounds_constraint": NumericBoundsConstraint,
    "cat_num_bounds_constraint": CategoricalNumericBoundsConstraint,
    "cat_cat_frequency_constraint": CatCatFrequencyConstraint,
}


def rebuilt_document(learner, frame, rows):
    """The learned document rebuilt piece by piece, each count by a Spark query of its own."""
    cs = learner.constraint_set
    columns = []
    for name, column in cs.columns.items():
        alone = DataColumn(name, column.dtype)
        alone.summary, alone.skip_learning = column.summary, column.skip_learning
        alone.approx_count_distinct = column.approx_count_distinct
        alone.compute_stats(frame, rows)
        columns.append(alone.to_json())
    constraints = []
    bucketed = learner.training_data.select("*")  # a frame of its own: nothing prepared for it
    for ct in cs.constraints.values():
        again = KINDS[ct.name.value]()
        cols = [cs.columns[c] for c in ct.columns]
        if len(cols) == 1:
            again.learn_constraints(cols[0], bucketed)
        else:
            again.learn_constraints(
                source_column=cols[0],
                target_column=cols[1],
                training_data=bucketed,
                total_rows=rows,
            )
        constraints.append(again.to_json())
    return columns, constraints


def documents_match(frame, rows):
    learner = learn(frame, True)
    cs = learner.constraint_set
    learned = (
        [c.to_json() for c in cs.columns.values()],
        [c.to_json() for c in cs.constraints.values()],
    )
    rebuilt = rebuilt_document(learner, frame, rows)
    return json.dumps(learned, sort_keys=True) == json.dumps(rebuilt, sort_keys=True)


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

    spark = (
        SparkSession.builder.master("local[*]")
        .appName("bench-drift-learn")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "8")
        .config("spark.driver.memory", "2g")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    sc = spark.sparkContext

    cases = {
        "baseline": baseline,
        "learn (single-column)": lambda f: learn(f, False),
        "learn (two-column)": lambda f: learn(f, True),
    }
    print(
        f"{'rows':>9}  {'case':<22} {'seconds':>8} {'jobs':>5} {'time ratio':>10} "
        f"{'job ratio':>9}  target"
    )
    for rows in args.sizes:
        frame = make_frame(spark, rows)
        learn(frame, True)  # warm-up: JIT, code generation, Python workers
        results = {name: ([], None) for name in cases}
        run = 0
        for _ in range(args.repeat):
            # interleaved rounds: a change of load hits the baseline and the learner alike
            for name, fn in cases.items():
                run += 1
                seconds, jobs = measure(
                    sc, f"bench-{rows}-{run}", lambda fn=fn, frame=frame: fn(frame)
                )
                results[name][0].append(seconds)
                results[name] = (results[name][0], jobs)
        base_s = statistics.median(results["baseline"][0])
        base_j = results["baseline"][1]
        for name, (times, jobs) in results.items():
            s = statistics.median(times)
            target = "" if name == "baseline" else "time ratio <= 2.00"
            print(
                f"{rows:>9}  {name:<22} {s:>8.2f} {jobs:>5} {s / base_s:>10.2f} "
                f"{jobs / base_j:>9.2f}  {target}"
            )
        if rows == min(args.sizes):
            wide = doubled(frame).cache()
            wide.count()
            run += 1
            seconds, jobs = measure(
                sc,
                f"bench-{rows}-{run}",
                lambda wide=wide: learn(
                    wide,
                    True,
                    FEATURES + [c + "_2" for c in FEATURES],
                    list(CATEGORICAL) + [c + "_2" for c in CATEGORICAL],
                ),
            )
            print(
                f"{rows:>9}  {'two-column, 20 columns':<22} {seconds:>8.2f} {jobs:>5} "
                f"{seconds / base_s:>10.2f} {jobs / base_j:>9.2f}  "
                f"jobs = those of 10 columns ({results['learn (two-column)'][1]})"
            )
            wide.unpersist()
        same = documents_match(frame, rows)
        print(
            f"{rows:>9}  document equals the one rebuilt query by query: {'yes' if same else 'NO'}"
        )
        frame.unpersist()
    spark.stop()


if __name__ == "__main__":
    main()
