"""Benchmark of the Spark fairness computations against a plain group count.

For 10^5 and 10^6 rows with three protected attributes it times
`smoothed_empirical_differential_fairness` and `statistical_parity_difference` and prints each
as a ratio to `groupBy(attributes + label).count().collect()` on the same cached frame, measured
in the same run. Aim: a ratio of at most 2.

Run: PYTHONPATH=$PWD:$PWD/platform_layer python3 bench/bench_fairness.py [--repeat N] [--sizes ...]
"""

import argparse
import os
import sys

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)

from pyspark.sql import SparkSession
from pyspark.sql import functions as F
from timing import interleaved_medians

from brevic_spark_toolkit.fairness.metrics import metrics

ATTRIBUTES = ["sex", "race", "age_band"]
LABEL = "label"


def make_frame(spark, rows):
    """Three protected attributes (2 x 4 x 3 = 24 intersectional groups) and a binary label
    whose favourable share depends on them."""
    seeded = spark.range(rows).select(
        (F.hash("id", F.lit(1)) % 1000).alias("h1"),
        (F.hash("id", F.lit(2)) % 1000).alias("h2"),
        (F.hash("id", F.lit(3)) % 1000).alias("h3"),
        (F.hash("id", F.lit(4)) % 1000).alias("h4"),
    )
    sex = F.when(F.abs("h1") < 480, "female").otherwise("male")
    race = F.element_at(
        F.array(*[F.lit(v) for v in ["a", "b", "c", "d"]]), (F.abs("h2") % 4 + 1).cast("int")
    )
    age = F.when(F.abs("h3") < 300, "young").when(F.abs("h3") < 800, "middle").otherwise("senior")
    threshold = 500 + F.when(sex == "male", 80).otherwise(0) + (F.abs("h2") % 4) * 20
    label = F.when(F.abs("h4") < threshold, 1).otherwise(0)
    frame = seeded.select(
        sex.alias("sex"), race.alias("race"), age.alias("age_band"), label.alias(LABEL)
    )
    frame = frame.repartition(spark.sparkContext.defaultParallelism).cache()
    frame.count()
    return frame


def workloads(df):
    """The baseline and the two measured computations on one cached frame."""
    return {
        "baseline": lambda: df.groupBy(ATTRIBUTES + [LABEL]).count().collect(),
        "smoothed_empirical_differential_fairness": lambda: (
            metrics.smoothed_empirical_differential_fairness(
                df, ATTRIBUTES, LABEL, 1, concentration=1.0
            )
        ),
        "statistical_parity_difference": lambda: metrics.statistical_parity_difference(
            df, ATTRIBUTES, LABEL, 1, [{"sex": "female"}], [{"sex": "male"}], None
        ),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**5, 10**6])
    args = parser.parse_args()

    spark = (
        SparkSession.builder.master(os.environ.get("BENCH_MASTER", "local[4]"))
        .appName("bench-fairness")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.memory", "4g")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    try:
        print(f"{'rows':>9}  {'computation':<44} {'seconds':>8} {'ratio':>6}")
        for rows in args.sizes:
            df = make_frame(spark, rows)
            seconds = interleaved_medians(workloads(df), args.repeat)
            baseline = seconds.pop("baseline")
            name = "baseline groupBy(attributes + label).count()"
            print(f"{rows:>9}  {name:<44} {baseline:8.3f} {1.0:6.2f}")
            for name, value in seconds.items():
                print(f"{rows:>9}  {name:<44} {value:8.3f} {value / baseline:6.2f}")
            df.unpersist()
    finally:
        spark.stop()


if __name__ == "__main__":
    main()
