"""Histogram edges of a data column stay bounded whatever its summary holds."""

import numpy as np
import pandas as pd
import pytest
from vantel_metrics_plugin.metrics.drift.impl.constraints.column import DataColumn
from vantel_metrics_plugin.metrics.drift.impl.util.constants import ColumnType

MAX_BUCKETS = 10000


def column_with(is_integer, **stats):
    base = {
        "count": 1000.0,
        "mean": 1.0,
        "stddev": 1.0,
        "min": 0.0,
        "25%": 0.25,
        "50%": 0.5,
        "75%": 0.75,
        "max": 1.0,
        "width": 1.0,
        "iqr": 0.5,
        "bin_width": 0.0333,
        "bins": 30.0,
        "expected": 3.0,
    }
    base.update(stats)
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.is_integer = is_integer
    col.summary = pd.Series(base, dtype="float64")
    return col


@pytest.mark.parametrize(
    "is_integer,stats",
    [
        (False, {"max": 1e5, "bins": 3e6}),
        (False, {"max": 1e300, "bins": float("inf")}),
        (True, {"max": 1e9, "bin_width": 1.0}),
        (True, {"min": -4e18, "max": 4e18, "bin_width": 1.0}),
        (True, {"max": 10000.0, "bin_width": 1.0}),  # exactly the bound: unit buckets stay
        # the last edge stops at the greatest 64-bit integer, which reads as 2**63
        (True, {"min": 0.0, "max": 9.2e18, "bin_width": 1.0}),
        (True, {"min": -(2.0**63), "max": 2.0**63, "bin_width": 1.0}),
    ],
)
def test_edges_are_bounded_and_cover_the_values(is_integer, stats):
    col = column_with(is_integer, **stats)
    col.set_numeric_stats()
    edges = col.splits
    assert 2 <= len(edges) <= MAX_BUCKETS + 1
    assert np.all(np.diff(edges) > 0)
    assert edges[0] == col.min and edges[-1] >= col.max
    if is_integer and stats["max"] == 10000.0:
        assert col.bin_width == 1 and len(edges) == MAX_BUCKETS + 1


@pytest.mark.parametrize(
    "stats",
    [
        {"min": 0.0, "max": 2e19, "bin_width": 1.0},  # no 64-bit integer column holds it
        {"bin_width": float("nan")},
    ],
)
def test_edges_that_cannot_be_formed_are_refused(stats):
    col = column_with(True, **stats)
    with pytest.raises(ValueError, match="Cannot form histogram edges of column 'x'"):
        col.set_numeric_stats()
