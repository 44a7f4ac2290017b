"""Data column statistics and the column record."""

import json

import numpy as np
import pandas as pd
import pytest
from drift_frames import prepared_column, stand_in_summary
from vantel_metrics_plugin.metrics.drift.impl.constraints.column import DataColumn
from vantel_metrics_plugin.metrics.drift.impl.util.constants import ColumnType

CAT, DISC, CONT = ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE, ColumnType.NUMERIC_CONTINUOUS


def summary(**stats):
    base = {
        "count": 10.0,
        "mean": 1.0,
        "stddev": 1.0,
        "min": 0.0,
        "25%": 1.0,
        "50%": 2.0,
        "75%": 3.0,
        "max": 5.0,
        "width": 5.0,
        "iqr": 2.0,
        "bin_width": 1.0,
        "bins": 5.0,
        "expected": 0.0,
    }
    base.update(stats)
    return pd.Series(base, dtype="float64")


def test_constructor():
    col = DataColumn("age", CONT)
    assert vars(col) == {
        "name": "age",
        "dtype": CONT,
        "sparse": False,
        "skip_learning": False,
        "summary": None,
        "splits": [],
        "is_integer": False,
        "count": 0,
        "approx_count_distinct": 0,
    }
    assert DataColumn(None, CAT).name is None
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        DataColumn(3, CAT)


@pytest.mark.parametrize(
    "is_integer, stats, splits, bin_width",
    [
        (True, {"min": 3.0, "max": 25.0, "bin_width": 4.2}, [3, 8, 13, 18, 23, 28], 5),
        (True, {"min": 0.0, "max": 20.0, "bin_width": 5.0}, [0, 5, 10, 15, 20], 5),
        (True, {"min": 0.0, "max": 5.0, "bin_width": 0.4}, [0, 1, 2, 3, 4, 5], 1),
        (False, {"min": 0.0, "max": 10.0, "bins": 3.2}, list(np.linspace(0.0, 10.0, 4)), 10 / 3),
        (
            False,
            {"min": -1.5, "max": 7.25, "bins": 17.01},
            list(np.linspace(-1.5, 7.25, 18)),
            np.linspace(-1.5, 7.25, 18, retstep=True)[1],
        ),
    ],
)
def test_histogram_edges(is_integer, stats, splits, bin_width):
    col = DataColumn("x", CONT)
    col.is_integer = is_integer
    col.summary = summary(**stats)
    col.set_numeric_stats()
    assert col.splits.tolist() == splits  # exact: the same arithmetic as NumPy
    assert col.splits.dtype == (np.int64 if is_integer else np.float64)
    assert col.bin_width == bin_width
    assert col.count == 10 and type(col.count) is int
    assert col.percentiles == [1.0, 2.0, 3.0] and col.sparse is False


def test_sparse_and_skipped_columns_get_no_histogram():
    col = DataColumn("x", CONT)
    col.summary = summary(**{"25%": 2.0, "75%": 2.0})
    col.set_numeric_stats()
    assert col.sparse is True and col.splits == [] and not hasattr(col, "bin_width")
    assert col.min == 0.0 and col.std == 1.0


def test_edges_of_a_not_a_number_summary_fail():
    col = DataColumn("x", CONT)
    col.summary = summary(max=np.nan, bins=np.nan)
    with pytest.raises(ValueError):
        col.set_numeric_stats()


@pytest.fixture(scope="module")
def training(spark):
    rows = [("a", 1, 1.5, 10, float(i % 7)) for i in range(1)]
    rows += [("b", 2, 2.5, i, float(i)) for i in range(2)] + [
        ("c", 3, 3.5, i, float(i)) for i in range(3)
    ]
    rows += [(None, None, None, None, float("nan"))]
    return spark.createDataFrame(
        rows, "colour string, count long, frequency double, n long, v double"
    )


@pytest.mark.parametrize(
    "name, dtype, keys",
    [
        ("colour", CAT, ["a", "b", "c"]),
        ("count", DISC, [1, 2, 3]),  # a feature may be called "count" ...
        ("frequency", CAT, [1.5, 2.5, 3.5]),  # ... or "frequency"
    ],
)
def test_value_counts(training, name, dtype, keys):
    col = prepared_column(training, name, dtype)
    assert col.value_counts.tolist() == [1, 2, 3] and col.value_counts.index.tolist() == keys
    assert col.value_counts.name == "frequency" and col.value_counts.index.name == name
    assert col.value_counts.dtype == np.int64
    assert col.count == 6 and type(col.count) is int
    assert col.splits == [] and col.is_integer is False and not hasattr(col, "min")


def test_all_missing_and_skipped_columns(spark, training):
    empty = spark.createDataFrame([(None,), (None,)], "c string")
    col = prepared_column(empty, "c", CAT)
    assert col.value_counts.empty and col.count == 0
    col = prepared_column(training, "colour", CAT, total_rows=7, skip=True)
    assert col.count == 7 and not hasattr(col, "value_counts") and col.splits == []


def test_continuous_column_from_spark(training):
    col = prepared_column(training, "n", CONT)
    assert col.is_integer is True and col.splits.dtype == np.int64 and col.count == 6
    col = prepared_column(training, "frequency", CONT)
    assert col.is_integer is False and col.splits.dtype == np.float64


def test_nan_in_continuous_training_column_is_left_out(training):
    col = prepared_column(training, "v", CONT)
    assert np.isnan(stand_in_summary(training, "v")["max"])
    assert col.count == 6 and col.max == 2.0 and col.min == 0.0
    assert np.isfinite(col.splits).all() and col.splits[-1] == 2.0


def round_trip(col):
    record = json.loads(json.dumps(col.to_json()))
    back = DataColumn(record.get("name"), ColumnType(record["dtype"]))
    back.from_json(record)
    return record, back


def learned_continuous(sparse):
    col = DataColumn("x", CONT)
    col.is_integer = True
    col.approx_count_distinct = np.int64(40)
    col.summary = summary(**({"25%": 3.0} if sparse else {}))
    col.set_numeric_stats()
    return col


def test_record_shapes_and_round_trip():
    record, back = round_trip(learned_continuous(sparse=False))
    assert list(record) == [
        "name",
        "dtype",
        "count",
        "approx_count_distinct",
        "sparse",
        "skip_learning",
        "min",
        "max",
        "mean",
        "std",
        "percentiles",
        "bin_width",
    ]
    assert record["bin_width"] == 1 and record["percentiles"] == [1.0, 2.0, 3.0]
    assert (
        back.count,
        back.min,
        back.bin_width,
        back.splits,
        back.is_integer,
        back.approx_count_distinct,
    ) == (10, 0.0, 1, [], False, 0)

    record, back = round_trip(learned_continuous(sparse=True))
    assert len(record) == 11 and "bin_width" not in record and not hasattr(back, "bin_width")

    col = learned_continuous(sparse=False)
    col.skip_learning = True
    assert len(col.to_json()) == 6

    for dtype in (CAT, DISC):
        col = DataColumn("c", dtype)
        col.count = np.int64(4)
        record, back = round_trip(col)
        assert len(record) == 6 and type(record["count"]) is int
        if dtype is DISC:
            assert (back.min, back.percentiles) == (None, None)
        else:
            assert not hasattr(back, "min")


def test_reader_takes_what_it_finds():
    col = DataColumn("c", CAT)
    col.from_json({"bin_width": 2})
    assert (col.count, col.sparse, col.skip_learning, col.bin_width) == (None, None, None, 2)
