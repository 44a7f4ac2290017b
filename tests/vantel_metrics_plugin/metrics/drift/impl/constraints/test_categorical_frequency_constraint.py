"""Categorical frequency constraint: learning from value counts, text-form checks, records."""

import json

import numpy as np
import pandas as pd
import pytest
from drift_frames import prepared_column, result_frame
from vantel_metrics_plugin.metrics.drift.impl.constraints.categorical_frequency_constraint import (
    CategoricalFrequencyConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.constraints.column import DataColumn
from vantel_metrics_plugin.metrics.drift.impl.util.constants import (
    ColumnType,
    ConstraintKind,
    ConstraintName,
)


def learned(name, values, counts=None):
    col = DataColumn(name, ColumnType.CATEGORICAL)
    col.value_counts = pd.Series(
        counts or [1] * len(values),
        index=pd.Index(values, name=name),
        name="frequency",
        dtype="int64",
    )
    c = CategoricalFrequencyConstraint()
    c.learn_constraints(col, "ignored")
    return c


def reloaded(c):
    back = CategoricalFrequencyConstraint()
    back.from_json(json.loads(json.dumps(c.to_json())))
    return back


def check(c, values):
    payload = pd.DataFrame({c.columns[0]: values})
    result = result_frame(len(payload), c.id)
    c.check_violations(payload, result)
    return result[c.id].tolist()


def test_new_and_learned_constraint():
    c = CategoricalFrequencyConstraint()
    assert (c.name, c.kind, c.id, c.columns, c.content, c.constraint_learned) == (
        ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT,
        ConstraintKind.SINGLE_COLUMN,
        None,
        [],
        {},
        False,
    )
    c = learned("colour", ["blue", "red"], [5, 1])
    record = c.to_json()
    assert list(record) == ["name", "id", "kind", "columns", "content"]
    assert (
        record["name"] == "categorical_frequency_constraint" and record["kind"] == "single_column"
    )
    assert record["columns"] == ["colour"] and record["content"] == {
        "frequency_distribution": {"blue": 5, "red": 1}
    }
    assert record["columns"] is c.columns and record["content"] is c.content
    back = CategoricalFrequencyConstraint()
    back.from_json(dict(record, name="numeric_bounds_constraint"))
    assert back.name is ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT and back.id == c.id


@pytest.mark.parametrize(
    "learned_values, payload, expected",
    [
        (["red", "blue"], ["red", "green", None, "blue"], [0, 1, 1, 0]),
        ([], ["a", None], [1, 1]),
        ([1, 2], [1.0, 2.0], [0, 0]),  # a whole float is the integer category
        ([1.0, 2.0], [1, 2, 3], [0, 0, 1]),
        ([1, 2], [1, 3], [0, 1]),
        ([1.5, 2.0], [2.0, 1.5, 0.1], [0, 0, 1]),
        ([True], [True, False], [0, 1]),
        ([-3, 0], np.array([-3, 0, 3], dtype="int32"), [0, 0, 1]),
        # float32 keys print as the floats they hold, and so do float32 payload values
        (
            np.array([0.1, 0.5], dtype="float32"),
            np.array([0.1, 0.5, 0.3], dtype="float32"),
            [0, 0, 1],
        ),
    ],
)
def test_check(learned_values, payload, expected):
    c = learned("x", learned_values)
    assert check(c, payload) == expected
    assert check(reloaded(c), payload) == expected  # keys are texts after JSON


def test_boolean_keys_survive_json_round_trip():
    c = reloaded(learned("flag", [False, True]))
    assert list(c.content["frequency_distribution"]) == ["false", "true"]
    assert check(c, [True, False, None]) == [0, 0, 1]
    assert check(c, pd.Series([True, None], dtype="object")) == [0, 1]
    assert check(reloaded(learned("flag", [True])), [True, False]) == [0, 1]


def test_all_missing_payload_keeps_zeros_and_payload_unchanged():
    c = learned("x", ["a"])
    assert check(c, [None, None]) == [0, 0]
    payload = pd.DataFrame({"x": ["a", "b", None]})
    before = payload.copy()
    c.check_violations(payload, result_frame(3, c.id))
    pd.testing.assert_frame_equal(payload, before)


def test_errors():
    c = CategoricalFrequencyConstraint()
    with pytest.raises(AttributeError):
        c.learn_constraints(DataColumn("x", ColumnType.CATEGORICAL), None)
    assert c.columns == ["x"] and c.constraint_learned is True
    c.content = {}
    result = result_frame(1, c.id)
    with pytest.raises(KeyError, match="frequency_distribution"):
        c.check_violations(pd.DataFrame({"x": ["a"]}), result)
    with pytest.raises(KeyError):
        learned("x", ["a"]).check_violations(pd.DataFrame({"y": ["a"]}), result)


def test_relearning_replaces_everything(spark):
    frame = spark.createDataFrame([("a", 1), ("b", 2), (None, 2)], "s string, n long")
    c = CategoricalFrequencyConstraint()
    c.learn_constraints(prepared_column(frame, "s", ColumnType.CATEGORICAL), frame)
    assert c.content == {"frequency_distribution": {"a": 1, "b": 1}}
    first = c.id
    c.learn_constraints(prepared_column(frame, "n", ColumnType.NUMERIC_DISCRETE), frame)
    assert (
        c.columns == ["n"]
        and c.id != first
        and c.content == {"frequency_distribution": {1: 1, 2: 2}}
    )


@pytest.mark.parametrize("copy_on_write", [False, True])
def test_writes_only_its_own_column(copy_on_write):
    c = learned("x", ["a"])
    with pd.option_context("mode.copy_on_write", copy_on_write):
        result = pd.DataFrame({"other": [1, 1, 0], c.id: [0, 0, 0], "rid": [7, 8, 9]})
        c.check_violations(pd.DataFrame({"x": ["a", "b", None]}), result)
        assert result[c.id].tolist() == [0, 1, 1] and result[c.id].dtype == np.int64
        assert result["other"].tolist() == [1, 1, 0] and result["rid"].tolist() == [7, 8, 9]
