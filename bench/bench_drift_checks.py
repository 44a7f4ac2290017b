"""Drift checks: check_violations of each constraint kind against the plainest pandas form.

Prints, per kind and payload size, the time of check_violations divided by the time of the
vectorised pandas baseline (isin / between) measured in the same run; below 1 is faster.
Run: PYTHONPATH=.:platform_layer python3 bench/bench_drift_checks.py
"""

import numpy as np
import pandas as pd
from timing import best_of
from vantel_metrics_plugin.metrics.drift.impl.constraints.catcat_frequency_constraint import (
    CatCatFrequencyConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.constraints.categorical_frequency_constraint import (
    CategoricalFrequencyConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.constraints.catnum_bounds_constraint import (
    CategoricalNumericBoundsConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.constraints.numeric_bounds_constraint import (
    NumericBoundsConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.util.constraint_utils import get_limits_with_buffer

CATEGORIES = ["c%02d" % i for i in range(20)]


def payload(n, rng):
    return pd.DataFrame(
        {
            "cat": rng.choice(CATEGORIES + ["new"], n),
            "code": rng.integers(0, 25, n),
            "num": rng.normal(50, 15, n),
            "cat2": rng.choice(["x", "y", "z", "w"], n),
        }
    )


def loaded(cls, name, kind, columns, content):
    c = cls()
    c.from_json({"name": name, "id": name, "kind": kind, "columns": columns, "content": content})
    return c


def constraints():
    ranges = {str(k): 100 for k in range(0, 100, 5) if k not in (40, 45, 50)}
    per_cat = {
        c: [{"min": 10 + i, "max": 40 + i, "count": 5}, {"min": 60, "max": 90, "count": 5}]
        for i, c in enumerate(CATEGORIES)
    }
    rare = [{"source_value": c, "target_values": ["x", "w"]} for c in CATEGORIES[:5]]
    return [
        (
            "categorical text",
            loaded(
                CategoricalFrequencyConstraint,
                "categorical_frequency_constraint",
                "single_column",
                ["cat"],
                {"frequency_distribution": {c: 1 for c in CATEGORIES}},
            ),
        ),
        (
            "categorical int",
            loaded(
                CategoricalFrequencyConstraint,
                "categorical_frequency_constraint",
                "single_column",
                ["code"],
                {"frequency_distribution": {str(i): 1 for i in range(20)}},
            ),
        ),
        (
            "numeric bounds",
            loaded(
                NumericBoundsConstraint,
                "numeric_bounds_constraint",
                "single_column",
                ["num"],
                {"ranges": ranges},
            ),
        ),
        (
            "cat-num bounds",
            loaded(
                CategoricalNumericBoundsConstraint,
                "cat_num_bounds_constraint",
                "two_column",
                ["cat", "num"],
                {"source_column": "cat", "target_column": "num", "ranges": per_cat},
            ),
        ),
        (
            "cat-cat pairs",
            loaded(
                CatCatFrequencyConstraint,
                "cat_cat_frequency_constraint",
                "two_column",
                ["cat", "cat2"],
                {"source_column": "cat", "target_column": "cat2", "rare_combinations": rare},
            ),
        ),
    ]


def baseline(label, c, frame):
    """The plainest vectorised pandas form of the same test."""
    if label.startswith("categorical"):
        keys = list(c.content["frequency_distribution"])
        col = frame[c.columns[0]]
        keys = [int(k) for k in keys] if col.dtype.kind == "i" else keys
        return ~col.isin(keys)
    if label == "numeric bounds":
        # the merged ranges, as the check derives them
        limits = [get_limits_with_buffer(0, 40), get_limits_with_buffer(55, 100)]
        inside = pd.Series(False, index=frame.index)
        for lo, hi in limits:
            inside |= frame["num"].between(lo, hi)
        return ~inside
    if label == "cat-num bounds":
        out = pd.Series(False, index=frame.index)
        for key, records in c.content["ranges"].items():
            cond = frame["cat"] == key
            for r in records:
                lo, hi = get_limits_with_buffer(r["min"], r["max"])
                cond &= ~frame["num"].between(lo, hi)
            out |= cond
        return out
    out = pd.Series(False, index=frame.index)
    for item in c.content["rare_combinations"]:
        out |= (frame["cat"] == item["source_value"]) & frame["cat2"].isin(item["target_values"])
    return out


def main():
    rng = np.random.default_rng(7)
    print("%-18s %9s %12s %12s %7s" % ("kind", "rows", "check [ms]", "pandas [ms]", "ratio"))
    for n in (10**5, 10**6):
        frame = payload(n, rng)
        repeat = 7 if n <= 10**5 else 3
        for label, c in constraints():
            result = pd.DataFrame({c.id: np.zeros(n, dtype="int64")})
            ours = best_of(lambda: c.check_violations(frame, result), repeat)
            base = best_of(lambda: baseline(label, c, frame), repeat)
            print("%-18s %9d %12.2f %12.2f %7.2f" % (label, n, ours * 1e3, base * 1e3, ours / base))


if __name__ == "__main__":
    main()
