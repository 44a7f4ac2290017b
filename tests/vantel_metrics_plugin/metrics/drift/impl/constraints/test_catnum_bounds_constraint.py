"""Categorical-numeric bounds constraint: ranges per frequent category, checks per category."""

import json

import numpy as np
import pandas as pd
import pytest
from drift_frames import prepared_column, result_frame, with_buckets
from vantel_metrics_plugin.metrics.drift.impl.constraints.catnum_bounds_constraint import (
    CategoricalNumericBoundsConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.util.constants import (
    ColumnType,
    ConstraintKind,
    ConstraintName,
)
from vantel_metrics_plugin.metrics.drift.impl.util.constraint_utils import get_limits_with_buffer

CAT, CONT = ColumnType.CATEGORICAL, ColumnType.NUMERIC_CONTINUOUS


@pytest.fixture(scope="module")
def training(spark):
    # "a": 0..49, "b": 100..149, "r": one row (below 2 %), plus rows without a target.
    rows = [("a", v, 1, True, 0.1) for v in range(50)] + [
        ("b", v, 2, False, 0.7) for v in range(100, 150)
    ]
    rows += [
        ("r", 75, 3, True, 0.3),
        ("a", None, 1, True, 0.1),
        (None, 10, None, None, None),
        ("b", None, 2, False, 0.7),
    ]
    return spark.createDataFrame(rows, "count string, t long, d long, flag boolean, r float")


def learn(training, source, dtype=CAT):
    src = prepared_column(training, source, dtype)
    tgt = prepared_column(training, "t", CONT)
    c = CategoricalNumericBoundsConstraint()
    c.learn_constraints(
        source_column=src,
        target_column=tgt,
        training_data=with_buckets(training, tgt),
        total_rows=None,
    )
    return c


def check(c, src, tgt, result=None):
    payload = pd.DataFrame({c.columns[0]: src, c.columns[1]: tgt})
    result = result_frame(len(payload), c.id) if result is None else result
    c.check_violations(payload, result)
    return result[c.id].tolist()


def test_learn_and_check(training):
    c = learn(training, "count")  # a source column may be called "count"
    assert (c.name, c.kind) == (ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT, ConstraintKind.TWO_COLUMN)
    assert c.constraint_learned and c.columns == ["count", "t"]
    content = c.content
    assert list(content) == ["source_column", "target_column", "ranges"]
    assert list(content["ranges"]) == ["a", "b"]  # "r" holds less than 2 % of the rows
    (a_range,), (b_range,) = content["ranges"]["a"], content["ranges"]["b"]
    assert a_range["count"] == 50 and b_range["count"] == 50
    assert (
        a_range["min"] <= 0
        and a_range["max"] >= 49
        and b_range["min"] <= 100 <= 149 <= b_range["max"]
    )
    lo, hi = get_limits_with_buffer(b_range["min"], b_range["max"])
    src = ["a", "a", "b", "b", "r", "zz", None, "b", "b"]
    tgt = [25, 120, 120, 20, 10_000, 10_000, 10_000, lo, hi + 1]
    expected = [0, 1, 0, 1, 0, 0, 0, 0, 1]
    assert check(c, src, tgt) == expected
    back = CategoricalNumericBoundsConstraint()
    back.from_json(json.loads(json.dumps(c.to_json())))
    assert (back.source_column, back.target_column) == ("count", "t")
    assert back.to_json() == json.loads(json.dumps(c.to_json()))
    assert check(back, src, tgt) == expected


@pytest.mark.parametrize(
    "source, dtype, keys, payload_src, flagged",
    [
        ("d", ColumnType.NUMERIC_DISCRETE, ["1", "2"], [1, 2.0], [1, 0]),
        ("flag", CAT, ["False", "True"], [True, False], [1, 1]),
        # a float32 category prints as the float it holds, at learning and at checking alike
        (
            "r",
            ColumnType.NUMERIC_DISCRETE,
            [str(float(np.float32(0.1))), str(float(np.float32(0.7)))],
            np.array([0.1, 0.7], dtype="float32"),
            [1, 1],
        ),
    ],
)
def test_category_keys_are_texts(training, source, dtype, keys, payload_src, flagged):
    c = learn(training, source, dtype)
    assert list(c.content["ranges"]) == keys
    # An integer payload matches "1"; a whole float is the integer category of its value.
    got = check(c, pd.Series(payload_src[:1]), [10_000])
    assert got == flagged[:1]
    assert check(c, pd.Series([2.0]), [10_000]) == [1 if source == "d" else 0]


def test_or_with_current_column_and_no_frequent_category(training, spark):
    c = learn(training, "count")
    result = pd.DataFrame({c.id: [1, 0]})
    assert check(c, ["a", "a"], [25, 25], result) == [1, 0]
    assert check(c, ["a", None], [25, 1e9], result) == [1, 0]
    # Re-learning where nothing is frequent leaves an unlearned constraint with only the names.
    sparse = spark.createDataFrame([(str(i), i) for i in range(60)], "count string, t long")
    c2 = learn(sparse, "count")
    assert not c2.constraint_learned
    assert c2.content == {"source_column": "count", "target_column": "t"}


def test_empty_range_list_flags_its_category_and_errors():
    c = CategoricalNumericBoundsConstraint()
    assert (c.source_column, c.target_column, c.content) == (None, None, {})
    c.from_json(
        {
            "id": "cn",
            "kind": "two_column",
            "columns": ["s", "t"],
            "content": {"source_column": "s", "target_column": "t", "ranges": {"x": []}},
        }
    )
    assert check(c, ["x", "y"], [1, 1]) == [1, 0]
    c.content = {"ranges": {"x": [{"max": 1}]}}
    with pytest.raises(KeyError):
        check(c, ["x"], [1])
