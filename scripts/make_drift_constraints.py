#!/usr/bin/env python3
"""Learns the drift constraint set of the sample credit-scoring table with local Spark and
writes its document as JSON (the document that data drift evaluation takes as
`data_drift_constraints`). Feature and categorical columns come from the metrics job sample.

    python3 scripts/make_drift_constraints.py [--table samples/credit_scoring.csv]
        [--job samples/metrics_job.json] [--out samples/drift_constraints.json]

VMP_SPARK_MASTER picks another Spark master (default local[2]).
"""

import argparse
import json
import os
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
DEFAULT_TABLE = os.path.join(ROOT, "samples", "credit_scoring.csv")
DEFAULT_JOB = os.path.join(ROOT, "samples", "metrics_job.json")
DEFAULT_CONSTRAINTS = os.path.join(ROOT, "samples", "drift_constraints.json")


def column_roles(job_file):
    """Feature, categorical and record id columns of the metrics job sample."""
    with open(job_file, encoding="utf-8") as handle:
        inner = json.load(handle)["metric_configuration"]
    categorical = inner.get("categorical_columns") or []
    return inner["feature_columns"], categorical, inner["record_id_column"]


def spark_session(app_name):
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    spark = (
        SparkSession.builder.master(os.environ.get("VMP_SPARK_MASTER") or "local[2]")
        .appName(app_name)
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.ui.enabled", "false")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def read_table(spark, path):
    return spark.read.csv(path, header=True, inferSchema=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", default=DEFAULT_TABLE)
    parser.add_argument("--job", default=DEFAULT_JOB)
    parser.add_argument("--out", default=DEFAULT_CONSTRAINTS)
    options = parser.parse_args()

    from vantel_metrics_plugin.metrics.drift.impl.constraints.manager import TableConstraintMgr

    features, categorical, _ = column_roles(options.job)
    spark = spark_session("vmp-drift-constraints")
    try:
        constraint_set = TableConstraintMgr.learn_constraints(
            read_table(spark, options.table),
            features,
            categorical,
            lambda status: print(status, file=sys.stderr),
        )
        document = constraint_set.to_json()
    finally:
        spark.stop()
    # Key order matters to the numeric ranges, so the document is written as it comes.
    with open(options.out, "w", encoding="utf-8") as handle:
        json.dump(document, handle, indent=1)
        handle.write("\n")
    print(
        "Wrote {} constraints on {} columns to {}".format(
            len(document["constraints"]), len(document["columns"]), options.out
        )
    )


if __name__ == "__main__":
    main()
