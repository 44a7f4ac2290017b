"""Drift evaluation: TableConstraintMgr.check_violations against a learned set of about 20
constraints, on 10^5 and 10^6 records, as a ratio to one vectorised pandas pass over the same
columns (one isin or between per constraint, then one row-wise any) measured in the same run.

The set is learned once with local Spark on a 3000-row sample; payloads are made in pandas.
Below 1 means the check is faster than the baseline pass.
Run: PYTHONPATH=.:platform_layer python3 bench/bench_drift_eval.py [--sizes 100000 1000000]
"""
import argparse
import os
import sys

import numpy as np
import pandas as pd
from timing import best_of

CITIES = ["north", "south", "east", "west", "centre"]
SEGMENTS = ["retail", "premium", "business"]
CHANNELS = ["web", "branch", "phone", "partner"]


def table(n, rng, drift=0.0):
    """Applicants; `drift` is the share of records moved out of the learned ranges."""
    city = rng.choice(CITIES, n)
    segment = rng.choice(SEGMENTS, n, p=[0.6, 0.3, 0.1])
    # Structural gap: the partner channel never serves premium customers.
    channel = np.where(segment == "premium", rng.choice(CHANNELS[:3], n), rng.choice(CHANNELS, n))
    frame = pd.DataFrame({
        "scoring_id": np.char.add("r", np.arange(n).astype(str)),
        "city": city,
        "segment": segment,
        "channel": channel,
        "n_products": rng.integers(1, 6, n),
        "age": np.clip(rng.normal(45, 12, n), 18, 90).round(0),
        "income": rng.lognormal(10.3, 0.4, n).round(2),
        "balance": rng.gamma(2.0, 1500.0, n).round(2),
    })
    if drift:
        moved = rng.random(n) < drift
        frame.loc[moved, "income"] *= 50
        frame.loc[rng.random(n) < drift, "city"] = "atlantis"
        frame.loc[rng.random(n) < drift, "n_products"] = 12
    return frame


def learn(sample):
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    from vantel_metrics_plugin.metrics.drift.impl.constraints.manager import TableConstraintMgr

    spark = (SparkSession.builder.master("local[2]").appName("bench-drift-eval")
             .config("spark.sql.shuffle.partitions", "2").config("spark.ui.enabled", "false")
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    try:
        features = [c for c in sample.columns if c != "scoring_id"]
        return TableConstraintMgr.learn_constraints(
            spark.createDataFrame(sample), features, ["city", "segment", "channel"],
            lambda status: None)
    finally:
        spark.stop()


def baseline_plan(constraint_set):
    """Per constraint: the column it tests and an isin key list or a (low, high) span taken from
    what was learned."""
    plan = []
    for c in constraint_set.constraints.values():
        content, kind = c.content, c.name.value
        if kind == "categorical_frequency_constraint":
            plan.append((c.columns[0], "isin", list(content["frequency_distribution"])))
        elif kind == "numeric_bounds_constraint":
            edges = [float(k) for k in content["ranges"]]
            plan.append((c.columns[0], "between", (min(edges), max(edges))))
        elif kind == "cat_num_bounds_constraint":
            spans = [r for records in content["ranges"].values() for r in records]
            plan.append((c.columns[1], "between", (min(r["min"] for r in spans),
                                                   max(r["max"] for r in spans))))
        else:
            sources = [item["source_value"] for item in content["rare_combinations"]]
            plan.append((c.columns[0], "isin", sources))
    return plan


def baseline(frame, plan):
    flags = []
    for column, op, arg in plan:
        series = frame[column]
        if op == "isin":
            keys = [type(series.iloc[0])(k) if series.dtype.kind in "iu" else k for k in arg]
            flags.append(~series.isin(keys).to_numpy())
        else:
            flags.append(~series.between(*arg).to_numpy())
    return int(np.column_stack(flags).any(axis=1).sum())


class Counter:
    def add(self, value):
        self.value = value



def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=3)
    options = parser.parse_args()

    from vantel_metrics_plugin.metrics.drift.impl.constraints.manager import TableConstraintMgr

    rng = np.random.default_rng(11)
    constraint_set = learn(table(3000, rng))
    names = {}
    for c in constraint_set.constraints.values():
        names[c.name.value] = names.get(c.name.value, 0) + 1
    print("learned {} constraints: {}".format(len(constraint_set.constraints), names))
    plan = baseline_plan(constraint_set)
    features = ["city", "segment", "channel", "n_products", "age", "income", "balance"]

    for n in options.sizes:
        payload = table(n, rng, drift=0.01)
        counter = Counter()
        check = best_of(lambda: TableConstraintMgr.check_violations(
            constraint_set, payload, counter, "scoring_id", feature_columns=features),
            options.repeats)
        base = best_of(lambda: baseline(payload, plan), options.repeats)
        print("{:>9,} records: check_violations {:.3f}s, pandas pass {:.3f}s, ratio {:.2f} "
              "({} drifted)".format(n, check, base, check / base,
                                    counter.value["data_drift"]["count"]))


if __name__ == "__main__":
    main()
