"""What a Spark context holds on disk and in its executors, for tests of what a fit leaves."""

import os


def rdd_dirs(root):
    return [d for d, _, _ in os.walk(root) if os.path.basename(d).startswith("rdd-")]


def persistent_rdds(spark):
    """Ids of the RDDs whose blocks the executors hold."""
    return set(
        spark.sparkContext._jsc.sc()
        .getPersistentRDDs()
        .keySet()
        .toString()[1:-1]
        .replace(" ", "")
        .split(",")
    ) - {""}
