"""Numeric bounds constraint: learning populated buckets, checking merged widened ranges."""

import json

import pandas as pd
import pytest
from drift_frames import prepared_column, result_frame, with_buckets
from vantel_metrics_plugin.metrics.drift.impl.constraints.numeric_bounds_constraint import (
    NumericBoundsConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.util.constants import (
    ColumnType,
    ConstraintKind,
    ConstraintName,
)
from vantel_metrics_plugin.metrics.drift.impl.util.constraint_utils import get_limits_with_buffer


def loaded(ranges, column="x"):
    c = NumericBoundsConstraint()
    c.from_json(
        {
            "name": "numeric_bounds_constraint",
            "id": "nb",
            "kind": "single_column",
            "columns": [column],
            "content": {"ranges": ranges},
        }
    )
    return c


def check(c, values, result=None):
    payload = pd.DataFrame({c.columns[0]: values})
    result = result_frame(len(payload), c.id) if result is None else result
    c.check_violations(payload, result)
    return result[c.id].tolist()


LOW, HIGH = get_limits_with_buffer(10, 20)  # merged [10, 15] and [15, 20]
LOW2, HIGH2 = get_limits_with_buffer(25, 30)


@pytest.mark.parametrize(
    "ranges",
    [
        {10: 4, 15: 12, 25: 3},
        {"10": 4, "15": 12, "25": 3},
        {10.0: 4, 15.0: 12, 25.0: 3},
        {"10.0": 4, "15": 12, "25": 3},
    ],
)
def test_example_map(ranges):
    c = loaded(ranges)
    values = [LOW, HIGH, LOW2, HIGH2, (HIGH + LOW2) / 2, LOW - 0.01, HIGH2 + 0.01, None, 12]
    assert check(c, values) == [0, 0, 0, 0, 1, 1, 1, 1, 0]


def test_float_keys_and_unsorted_keys():
    c = loaded({"10": 1, "12.5": 1, "15": 1})  # one non-integer text: all keys floats
    lo, hi = get_limits_with_buffer(10.0, 17.5)
    assert check(c, [lo, hi, hi + 0.001]) == [0, 0, 1]
    c = loaded({20: 5, 10: 5})  # stored order gives a step of -10
    assert len(check(c, [15])) == 1


@pytest.mark.parametrize(
    "ranges, values, expected",
    [
        ({0: 0, 5: 0}, [1, 2], [1, 1]),  # nothing survives: every row violates
        (
            {0: 1000, 1: 1000, 50: 1, 99: 999, 100: 1},
            [50.5, 1.5],
            [1, 0],
        ),  # a thin range is dropped
    ],
)
def test_discarded_ranges(ranges, values, expected):
    assert check(loaded(ranges), values) == expected


def test_starts_from_false_column():
    c = loaded({10: 4, 15: 12, 25: 3})
    result = pd.DataFrame({"nb": [1, 1, 0]})  # earlier content of the column
    assert check(c, [12, 100, 12], result) == [0, 1, 0]
    assert check(c, [12, 100, 12], result) == [0, 1, 0]


def test_errors():
    with pytest.raises(ValueError):
        check(loaded({10: 4}), [1])
    with pytest.raises(ValueError):
        check(loaded({"ten": 4, "20": 1}), [1])
    c = loaded({})
    c.content = {}
    with pytest.raises(KeyError):
        check(c, [1])


@pytest.fixture(scope="module")
def training(spark):
    rows = [(float(v), v) for v in list(range(0, 40)) + list(range(80, 100))] + [
        (float("nan"), 5),
        (None, None),
    ]
    return spark.createDataFrame(rows, "f double, i long")


@pytest.mark.parametrize("name", ["f", "i"])
def test_learn_and_check_through_json(training, name):
    col = prepared_column(training, name, ColumnType.NUMERIC_CONTINUOUS)
    frame = with_buckets(training, col)
    c = NumericBoundsConstraint()
    assert (c.name, c.kind) == (
        ConstraintName.NUMERIC_BOUNDS_CONSTRAINT,
        ConstraintKind.SINGLE_COLUMN,
    )
    c.learn_constraints(col, frame)
    keys = list(c.content["ranges"])
    assert keys == sorted(keys) and all(type(k) is (int if name == "i" else float) for k in keys)
    assert sum(c.content["ranges"].values()) == (61 if name == "i" else 60) and c.constraint_learned
    assert c.to_json()["columns"] == [name]
    payload = [5, 60, 95, 500, -100, None]
    expected = [0, 1, 0, 1, 1, 1]
    assert check(c, payload) == expected
    back = NumericBoundsConstraint()
    back.from_json(json.loads(json.dumps(c.to_json())))
    assert check(back, payload) == expected


def test_learning_errors_leave_content(spark, training):
    col = prepared_column(training, "f", ColumnType.NUMERIC_CONTINUOUS)
    c = NumericBoundsConstraint()
    c.learn_constraints(col, with_buckets(training, col))
    before = dict(c.content["ranges"])
    with pytest.raises(Exception):
        c.learn_constraints(col, training)  # no bucket column
    assert c.content["ranges"] == before and c.columns == ["f"]
    empty = with_buckets(spark.createDataFrame([(None,)], "f double"), col)
    with pytest.raises(ValueError):
        c.learn_constraints(col, empty)
    assert c.content["ranges"] == before
