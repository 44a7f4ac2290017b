#!/usr/bin/env python3
"""Evaluates data drift on the sample credit-scoring table and on a shifted copy of it, through
MetricManager.evaluate with a "drift" family and the learned constraint document
(samples/drift_constraints.json, made by scripts/make_drift_constraints.py), and prints the
drift counts of both as JSON.

    python3 scripts/run_drift_sample.py [--constraints samples/drift_constraints.json]
        [--table samples/credit_scoring.csv] [--job samples/metrics_job.json]

The shifted copy moves 330 known applicants out of what was learned, each in one way: numbers
0 mod 20 get a 40-fold income (150), 1 mod 25 a new loan purpose "crypto" (120) and 7 mod 50 a
120-month duration (60). The sample table itself already has a few records outside the
category-numeric ranges learned from it (ranges of too few records are not kept).
VMP_SPARK_MASTER picks another Spark master (default local[2]).
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_drift_constraints import (  # noqa: E402
    DEFAULT_CONSTRAINTS,
    DEFAULT_JOB,
    DEFAULT_TABLE,
    column_roles,
    read_table,
    spark_session,
)

NOTE = (
    "Note: the sample table is checked against constraints learned from itself and still "
    "has drifted records: learning keeps a category-numeric range only for buckets with "
    "enough records, so the few records of sparse buckets fall outside every kept range."
)


def shifted(frame, record_id_column):
    from pyspark.sql import functions as F

    number = F.regexp_extract(F.col(record_id_column), r"(\d+)$", 1).cast("int")
    return (
        frame.withColumn(
            "income", F.when(number % 20 == 0, F.col("income") * 40).otherwise(F.col("income"))
        )
        .withColumn(
            "purpose", F.when(number % 25 == 1, F.lit("crypto")).otherwise(F.col("purpose"))
        )
        .withColumn(
            "duration_months",
            F.when(number % 50 == 7, F.lit(120)).otherwise(F.col("duration_months")),
        )
    )


def drift_results(spark, document, table_path, job_file):
    """The drift counts of the sample table and of its shifted copy."""
    from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

    features, _, record_id_column = column_roles(job_file)
    # The measure reads its column roles from the top level of the run configuration; the
    # sample table has no timestamp column.
    configuration = {
        "configuration": {"drift": {"metrics_configuration": {"data_drift": {}}}},
        "feature_columns": features,
        "record_id_column": record_id_column,
        "record_timestamp_column": None,
    }
    table = read_table(spark, table_path)
    results = {}
    frames = (("sample table", table), ("shifted copy", shifted(table, record_id_column)))
    for label, frame in frames:
        result = MetricManager().evaluate(
            spark, configuration, frame, data_drift_constraints=document
        )
        results[label] = result["metrics_result"]["drift"]["drift"]["metrics"]["data_drift"]
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--constraints", default=DEFAULT_CONSTRAINTS)
    parser.add_argument("--table", default=DEFAULT_TABLE)
    parser.add_argument("--job", default=DEFAULT_JOB)
    options = parser.parse_args()
    if not os.path.exists(options.constraints):
        sys.exit(
            "No constraint document at {}: run scripts/make_drift_constraints.py first".format(
                options.constraints
            )
        )
    with open(options.constraints, encoding="utf-8") as handle:
        document = json.load(handle)
    spark = spark_session("vmp-drift-sample")
    try:
        results = drift_results(spark, document, options.table, options.job)
    finally:
        spark.stop()
    print(json.dumps(results, indent=2))
    print(NOTE)


if __name__ == "__main__":
    main()
