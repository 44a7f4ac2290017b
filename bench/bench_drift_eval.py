"""Drift evaluation: TableConstraintMgr.check_violations against a learned set of about 20
constraints, on 10^5 and 10^6 records, as a ratio to one vectorised pandas pass over the same
columns (one isin or between per constraint, then one row-wise any) measured in the same run.

The set is learned once with local Spark on a 3000-row sample; payloads are made in pandas.
Below 1 means the check is faster than the baseline pass. Targets: the check at most 1x the
pandas pass at 10^6 records, and its peak memory at most 2x the payload's own (pandas' deep
memory usage). Also printed: the share of the check's time spent outside the constraint kinds'
own checks (result frame, counts, payload handling).
Run: PYTHONPATH=.:platform_layer python3 bench/bench_drift_eval.py [--sizes 100000 1000000]
"""

import argparse
import os
import sys
import time

import numpy as np
import pandas as pd
from timing import interleaved_medians

CITIES = ["north", "south", "east", "west", "centre"]
SEGMENTS = ["retail", "premium", "business"]
CHANNELS = ["web", "branch", "phone", "partner"]


def table(n, rng, drift=0.0):
    """Applicants; `drift` is the share of records moved out of the learned ranges."""
    city = rng.choice(CITIES, n)
    segment = rng.choice(SEGMENTS, n, p=[0.6, 0.3, 0.1])
    # Structural gap: the partner channel never serves premium customers.
    channel = np.where(segment == "premium", rng.choice(CHANNELS[:3], n), rng.choice(CHANNELS, n))
    frame = pd.DataFrame(
        {
            "scoring_id": np.char.add("r", np.arange(n).astype(str)),
            "city": city,
            "segment": segment,
            "channel": channel,
            "n_products": rng.integers(1, 6, n),
            "age": np.clip(rng.normal(45, 12, n), 18, 90).round(0),
            "income": rng.lognormal(10.3, 0.4, n).round(2),
            "balance": rng.gamma(2.0, 1500.0, n).round(2),
        }
    )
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

    spark = (
        SparkSession.builder.master("local[2]")
        .appName("bench-drift-eval")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.ui.enabled", "false")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    try:
        features = [c for c in sample.columns if c != "scoring_id"]
        return TableConstraintMgr.learn_constraints(
            spark.createDataFrame(sample),
            features,
            ["city", "segment", "channel"],
            lambda status: None,
        )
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
            plan.append(
                (
                    c.columns[1],
                    "between",
                    (min(r["min"] for r in spans), max(r["max"] for r in spans)),
                )
            )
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


def share_outside_kinds(constraint_set, check, repeats):
    """Share of the check's wall time spent outside the constraints' own check_violations."""
    spent = [0.0]

    def timed(method):
        def run(payload, result_df):
            start = time.perf_counter()
            method(payload, result_df)
            spent[0] += time.perf_counter() - start

        return run

    for c in constraint_set.constraints.values():
        c.check_violations = timed(c.check_violations)
    try:
        shares = []
        for _ in range(repeats):
            spent[0] = 0.0
            start = time.perf_counter()
            check()
            total = time.perf_counter() - start
            shares.append(1 - spent[0] / total)
        return min(shares)
    finally:
        for c in constraint_set.constraints.values():
            del c.check_violations


def peak_extra_memory(fn):
    """Peak resident memory added while `fn` runs, in bytes (Linux: resets the peak first)."""

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS:")
    result = fn()
    extra = status("VmHWM:") - before
    del result
    return extra


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=7)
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
        run = lambda: TableConstraintMgr.check_violations(  # noqa: E731
            constraint_set, payload, counter, "scoring_id", feature_columns=features
        )
        medians = interleaved_medians(
            {"check": run, "baseline": lambda: baseline(payload, plan)}, options.repeats
        )
        check, base = medians["check"], medians["baseline"]
        outside = share_outside_kinds(constraint_set, run, options.repeats)
        payload_bytes = payload.memory_usage(deep=True).sum()
        extra = peak_extra_memory(run)
        print(
            "{:>9,} records: check_violations {:.3f}s, pandas pass {:.3f}s (medians), ratio {:.2f} "
            "(target <= 1 at 10^6; {} drifted); outside the kinds {:.0%} of the check; "
            "peak memory {:.0f} MB = {:.2f}x the payload's {:.0f} MB (target <= 2)".format(
                n,
                check,
                base,
                check / base,
                counter.value["data_drift"]["count"],
                outside,
                extra / 1e6,
                extra / payload_bytes,
                payload_bytes / 1e6,
            )
        )


if __name__ == "__main__":
    main()
