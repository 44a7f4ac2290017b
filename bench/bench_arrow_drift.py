"""Drift evaluation of a cached Spark frame through MetricManager.evaluate, on 10^5 and 10^6
scoring records of 8 columns (an id, a timestamp, two texts, two integers with and without
nulls, a double, a boolean), as a ratio to one Arrow `toPandas()` of the same frame measured in
the same run. The caller's session leaves Arrow off, as a new user's does.

Target: the evaluation at most 2x the Arrow conversion at 10^6 records.
Run: PYTHONPATH=.:platform_layer python3 bench/bench_arrow_drift.py [--sizes 100000 1000000]
     [--row-path]   (also times Spark's row-by-row toPandas, the conversion used before)
"""

import argparse
import os
import sys

from timing import best_of

ARROW = "spark.sql.execution.arrow.pyspark.enabled"
FEATURES = ["city", "segment", "n_products", "n_children", "income", "is_member"]
CATEGORICAL = ["city", "segment", "is_member"]
TARGET = 2.0


def scoring_frame(spark, n, seed):
    """Seeded records made in Spark: every fifth n_children is null."""
    from pyspark.sql import functions as F

    def rand(k):
        return F.rand(seed + k)

    city = F.element_at(
        F.array(*[F.lit(c) for c in ["north", "south", "east", "west"]]),
        (rand(1) * 4).cast("int") + 1,
    )
    segment = F.element_at(
        F.array(*[F.lit(c) for c in ["retail", "premium", "business"]]),
        (rand(2) * 3).cast("int") + 1,
    )
    return spark.range(n).select(
        F.concat(F.lit("r"), F.col("id").cast("string")).alias("scoring_id"),
        (F.lit(1_704_067_200) + F.col("id") * 60).cast("timestamp").alias("event_time"),
        city.alias("city"),
        segment.alias("segment"),
        ((rand(3) * 5).cast("int") + 1).alias("n_products"),
        F.when(F.col("id") % 5 == 0, None).otherwise((rand(4) * 4).cast("int")).alias("n_children"),
        F.round(F.exp(F.randn(seed + 5) * 0.4 + 10.3), 2).alias("income"),
        (rand(6) < 0.6).alias("is_member"),
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--row-path", action="store_true")
    options = parser.parse_args()

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    from pyspark.sql import SparkSession
    from vantel_metrics_plugin.core.metric_orchestrator import MetricManager
    from vantel_metrics_plugin.metrics.drift.impl.constraints.manager import TableConstraintMgr

    spark = (
        SparkSession.builder.master("local[2]")
        .appName("bench-arrow-drift")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.ui.enabled", "false")
        .config("spark.driver.memory", "4g")
        .config("spark.ui.showConsoleProgress", "false")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    spark.conf.set(ARROW, "false")
    try:
        constraint_set = TableConstraintMgr.learn_constraints(
            scoring_frame(spark, 3000, 7), FEATURES, CATEGORICAL, lambda status: None
        )
        document = constraint_set.to_json()
        print(f"learned {len(constraint_set.constraints)} constraints")
        configuration = {
            "configuration": {"drift": {"metrics_configuration": {"data_drift": {}}}},
            "feature_columns": FEATURES,
            "record_id_column": "scoring_id",
            "record_timestamp_column": "event_time",
        }
        for n in options.sizes:
            frame = scoring_frame(spark, n, 11).cache()
            frame.count()
            result = {}

            def evaluate():
                result.update(
                    MetricManager().evaluate(
                        spark, configuration, frame, data_drift_constraints=document
                    )
                )

            def arrow_to_pandas():
                spark.conf.set(ARROW, "true")
                try:
                    frame.toPandas()
                finally:
                    spark.conf.set(ARROW, "false")

            evaluation = best_of(evaluate, options.repeats)
            assert spark.conf.get(ARROW) == "false", "the caller's setting changed"
            base = best_of(arrow_to_pandas, options.repeats)
            drifted = result["metrics_result"]["drift"]["drift"]["metrics"]["data_drift"]["count"]
            ratio = evaluation / base
            print(
                f"{n:>9,} records: evaluate {evaluation:.3f}s, Arrow toPandas {base:.3f}s, "
                f"ratio {ratio:.2f} (target <= {TARGET:.1f} at 10^6; {drifted} drifted)"
            )
            if options.row_path:
                row_path = best_of(lambda: frame.toPandas(), 1)
                print(
                    f"{n:>9,} records: row-path toPandas {row_path:.3f}s, "
                    f"{row_path / base:.1f}x the Arrow one"
                )
            frame.unpersist()
    finally:
        spark.stop()


if __name__ == "__main__":
    main()
