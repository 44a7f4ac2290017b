"""Drift constants and constraint utilities: stable values, ids, buffers, user overrides."""

import json

import numpy as np
import pytest
from vantel_metrics_plugin.metrics.drift.impl.util.constraint_utils import (
    check_user_override,
    get_constraint_id,
    get_limits_with_buffer,
    get_primitive_value,
)

from vantel_metrics_plugin.metrics.drift.impl.util import constants as c


@pytest.mark.parametrize(
    "enum, values",
    [
        (c.ColumnType, ["categorical", "numeric_discrete", "numeric_continuous"]),
        (c.ConstraintKind, ["single_column", "two_column"]),
        (
            c.ConstraintName,
            [
                "numeric_bounds_constraint",
                "categorical_frequency_constraint",
                "cat_cat_frequency_constraint",
                "cat_num_bounds_constraint",
            ],
        ),
        (c.DriftTableColumnType, ["string", "timestamp", "boolean", "float"]),
    ],
)
def test_enumeration_values_are_stable_and_round_trip(enum, values):
    assert [m.value for m in enum] == values
    for member in enum:
        assert enum(member.value) is member
        assert " " not in member.value
    with pytest.raises(ValueError):
        enum("no such value")


def test_thresholds():
    assert 0 < c.CATEGORICAL_UNIQUE_THRESHOLD < 1
    assert isinstance(c.MAX_DISTINCT_CATEGORIES, int) and c.MAX_DISTINCT_CATEGORIES > 0
    assert 0 < c.CATEGORY_PROPORTION_THRESHOLD <= 1


@pytest.mark.parametrize(
    "value, expected, kind",
    [
        (np.int64(3), 3, int),
        (np.int32(-2), -2, int),
        (np.float64(2.5), 2.5, float),
        (np.float32(0.5), 0.5, float),
        (np.bool_(True), True, bool),
        (7, 7, int),
        (1.5, 1.5, float),
        ("text", "text", str),
        (None, None, type(None)),
    ],
)
def test_get_primitive_value(value, expected, kind):
    out = get_primitive_value(value)
    assert out == expected and type(out) is kind
    json.dumps(out)


def test_constraint_id_is_deterministic_and_distinct():
    name = c.ConstraintName.NUMERIC_BOUNDS_CONSTRAINT
    first = get_constraint_id(constraint_name=name, columns=["age"])
    assert first == get_constraint_id(constraint_name=name, columns=["age"])
    assert isinstance(first, str)
    others = {
        get_constraint_id(
            constraint_name=c.ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT, columns=["age"]
        ),
        get_constraint_id(constraint_name=name, columns=["a", "b"]),
        get_constraint_id(constraint_name=name, columns=["b", "a"]),
        get_constraint_id(constraint_name=name, columns=["a,b"]),
        get_constraint_id(constraint_name=name, columns=[]),
    }
    assert first not in others and len(others) == 5
    # The documented rule: uuid5 of the name value and columns as JSON.
    import uuid

    ns = uuid.uuid5(uuid.NAMESPACE_URL, "urn:vantel-metrics-plugin:drift-constraint")
    assert first == str(uuid.uuid5(ns, json.dumps(["numeric_bounds_constraint", ["age"]])))


@pytest.mark.parametrize(
    "lo, hi, expected",
    [
        (0, 10, (-0.5, 10.5)),
        (5, 5, (4.75, 5.25)),
        (-4, -4, (-4.2, -3.8)),
        (0, 0, (0.0, 0.0)),
        (np.int64(10), np.float64(30.0), (9.0, 31.0)),
    ],
)
def test_limits_with_buffer(lo, hi, expected):
    lower, upper = get_limits_with_buffer(lo, hi)
    assert lower == pytest.approx(expected[0]) and upper == pytest.approx(expected[1])
    assert lower <= lo and upper >= hi


OVERRIDES = [
    {"kind": "single_column", "columns": ["age"], "learn_bounds": False},
    {"kind": "single_column", "columns": ["colour", "age"], "learn_frequency": False},
    {"kind": "two_column", "columns": [["colour", "size"]], "learn_frequency": False},
    {"kind": "two_column", "columns": [["age", "colour"]], "learn_bounds": False},
]


@pytest.mark.parametrize(
    "columns, kind, expected",
    [
        (["age"], "single_column", (False, False)),
        (["colour"], "single_column", (False, True)),
        (["income"], "single_column", (True, True)),
        (["colour", "size"], "two_column", (False, True)),
        (["size", "colour"], "two_column", (False, True)),  # pairs match in either order
        (["colour", "age"], "two_column", (True, False)),
        (["age"], c.ConstraintKind.SINGLE_COLUMN, (False, False)),
    ],
)
def test_check_user_override(columns, kind, expected):
    assert (
        tuple(
            check_user_override(
                column_names=columns, constraint_kind=kind, user_overrides=OVERRIDES
            )
        )
        == expected
    )


def test_check_user_override_empty_allows_all():
    assert tuple(
        check_user_override(column_names=["a"], constraint_kind="single_column", user_overrides=[])
    ) == (True, True)


@pytest.mark.parametrize(
    "bad",
    [
        ["age"],
        [{"columns": ["age"]}],
        [{"kind": "three_column", "columns": ["age"]}],
        [{"kind": "single_column", "columns": "age"}],
        [{"kind": "single_column", "columns": ["age"], "learn_bounds": "no"}],
        [{"kind": "two_column", "columns": ["a", "b"]}],
    ],
)
def test_check_user_override_rejects_malformed_items(bad):
    with pytest.raises(ValueError):
        check_user_override(
            column_names=["a", "b"], constraint_kind="two_column", user_overrides=bad
        )
