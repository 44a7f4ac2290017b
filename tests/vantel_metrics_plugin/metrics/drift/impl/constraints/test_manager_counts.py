"""Violation check and drift counts of the constraint manager, on stand-in constraints."""

from unittest import mock

import pandas as pd
import pytest
from vantel_metrics_plugin.metrics.drift.impl.constraints.manager import TableConstraintMgr
from vantel_metrics_plugin.metrics.drift.impl.util.constants import ConstraintName

NAMES = {m: m.value for m in ConstraintName}


class FlagConstraint:
    """Sets its own column from a fixed list of violating row labels."""

    def __init__(self, cid, name, columns, kind, rows):
        self.id, self.name, self.columns, self.kind, self.rows = cid, name, columns, kind, rows

    def check_violations(self, payload, result_df):
        result_df.loc[[r for r in self.rows if r < len(result_df)], self.id] = 1
        result_df[self.id] = result_df[self.id].astype("int64")


class StandInSet:
    def __init__(self, *constraints):
        self.constraints = {c.id: c for c in constraints}

    def single_column_constraints(self):
        return {k: c for k, c in self.constraints.items() if c.kind == "single"}

    def two_column_constraints(self):
        return {k: c for k, c in self.constraints.items() if c.kind == "two"}

    def get_constraints_for_name(self, name):
        return {k: c for k, c in self.constraints.items() if c.name is name}

    def get_constraints_for_column(self, column):
        return {
            k: c
            for k, c in self.constraints.items()
            if column.lower() in [x.lower() for x in c.columns]
        }


def example_set():
    return StandInSet(
        FlagConstraint("A", ConstraintName.NUMERIC_BOUNDS_CONSTRAINT, ["age"], "single", [0]),
        FlagConstraint(
            "B", ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT, ["city"], "single", []
        ),
        FlagConstraint("C", ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT, ["city", "age"], "two", [1]),
    )


def payload(n=3):
    return pd.DataFrame(
        {
            "scoring_id": [f"r{i}" for i in range(n)],
            "ts": range(n),
            "age": [1.0] * n,
            "city": ["x"] * n,
        }
    )


def test_worked_example_counts_and_result_frame():
    counter = mock.Mock()
    result = TableConstraintMgr.check_violations(
        example_set(), payload(), counter, "scoring_id", "ts", ["AGE", "city", "income"]
    )
    assert list(result.columns) == ["A", "B", "C", "scoring_id", "ts"]
    assert result[["A", "B", "C"]].values.tolist() == [[1, 0, 0], [0, 0, 1], [0, 0, 0]]
    assert str(result["A"].dtype) == "int64"
    counts = counter.add.call_args.args[0]["data_drift"]
    assert counts["count"] == 2
    assert counts["constraints"] == {
        NAMES[ConstraintName.NUMERIC_BOUNDS_CONSTRAINT]: 1,
        NAMES[ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT]: 0,
        NAMES[ConstraintName.CAT_CAT_FREQUENCY_CONSTRAINT]: 0,
        NAMES[ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT]: 1,
    }
    assert list(counts["constraints"]) == [m.value for m in ConstraintName]
    # Features are keyed as listed; matching ignores letter case.
    assert counts["features"] == {"AGE": 2, "city": 1, "income": 0}
    counter.add.assert_called_once()


@pytest.mark.parametrize(
    "constraint_set, rows, timestamp, features, expected_columns",
    [
        (example_set(), 0, None, ["age"], ["A", "B", "C", "scoring_id"]),
        (StandInSet(), 3, "", ["age"], ["scoring_id"]),
        (StandInSet(), 3, None, [], ["scoring_id"]),
    ],
)
def test_empty_payloads_and_sets_still_report_every_key(
    constraint_set, rows, timestamp, features, expected_columns
):
    counter = mock.Mock()
    result = TableConstraintMgr.check_violations(
        constraint_set, payload(rows).drop(columns="ts"), counter, "scoring_id", timestamp, features
    )
    assert list(result.columns) == expected_columns and len(result) == rows
    counts = counter.add.call_args.args[0]["data_drift"]
    assert counts["count"] == 0
    assert list(counts["constraints"]) == [m.value for m in ConstraintName]
    assert set(counts["constraints"].values()) == {0}
    assert counts["features"] == {f: 0 for f in features}


def test_two_violations_of_one_name_count_once():
    counter = mock.Mock()
    constraint_set = StandInSet(
        FlagConstraint("A", ConstraintName.NUMERIC_BOUNDS_CONSTRAINT, ["age"], "single", [0, 1]),
        FlagConstraint("D", ConstraintName.NUMERIC_BOUNDS_CONSTRAINT, ["income"], "single", [0]),
    )
    TableConstraintMgr.check_violations(constraint_set, payload(), counter, "scoring_id")
    counts = counter.add.call_args.args[0]["data_drift"]
    assert counts["count"] == 2
    assert counts["constraints"][NAMES[ConstraintName.NUMERIC_BOUNDS_CONSTRAINT]] == 2
    assert counts["features"] == {}


@pytest.mark.parametrize(
    "kwargs, text",
    [
        (
            {"record_id_column": 1},
            "Argument 'record_id_column' has incorrect type (expected str, got int)",
        ),
        (
            {"record_timestamp_column": ["ts"]},
            "Argument 'record_timestamp_column' has incorrect type (expected str, got list)",
        ),
        (
            {"feature_columns": ("a",)},
            "Argument 'feature_columns' has incorrect type (expected list, got tuple)",
        ),
    ],
)
def test_argument_types(kwargs, text):
    args = {"record_id_column": "scoring_id", **kwargs}
    counter = mock.Mock()
    with pytest.raises(TypeError) as info:
        TableConstraintMgr.check_violations(example_set(), payload(), counter, **args)
    assert str(info.value) == text
    counter.add.assert_not_called()


def test_missing_columns_and_none_features():
    counter = mock.Mock()
    with pytest.raises(KeyError):
        TableConstraintMgr.check_violations(
            example_set(), payload().drop(columns="scoring_id"), counter, "scoring_id"
        )
    with pytest.raises(TypeError):
        TableConstraintMgr.check_violations(
            example_set(), payload(), counter, "scoring_id", None, None
        )
    counter.add.assert_not_called()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (
            {"model_drift_enabled": False, "data_drift_enabled": False},
            "Need either model drift or data drift enabled to generate schema.",
        ),
        (
            {"model_drift_enabled": False, "data_drift_enabled": False, "constraint_set": object()},
            "Need either model drift or data drift enabled to generate schema.",
        ),
        ({}, "Table Constraint Set needs to be provided if Data Drift is enabled."),
    ],
)
def test_generate_schema_refusals(kwargs, message):
    with pytest.raises(Exception) as info:
        TableConstraintMgr.generate_schema("rid", **kwargs)
    assert type(info.value) is Exception and str(info.value) == message


def test_generate_schema_passes_limit_and_set():
    schema = mock.Mock()
    with mock.patch(
        "vantel_metrics_plugin.metrics.drift.impl.constraints.manager.DriftedTransactionsSchema",
        return_value=schema,
    ) as cls:
        assert (
            TableConstraintMgr.generate_schema("rid", "ts", True, False, constraint_set="S")
            is schema
        )
    cls.assert_called_once_with(max_constraints_per_column=1000000)
    schema.generate.assert_called_once_with("rid", "ts", "S")
    with pytest.raises(TypeError, match="Argument 'record_id_column' has incorrect type"):
        TableConstraintMgr.generate_schema(5, data_drift_enabled=False)


def test_learn_constraints_hands_settings_to_learner():
    from vantel_metrics_plugin.metrics.drift.impl.util import constants

    learner = mock.Mock()
    with mock.patch(
        "vantel_metrics_plugin.metrics.drift.impl.constraints.manager.TableConstraintLearner",
        return_value=learner,
    ) as cls:
        result = TableConstraintMgr.learn_constraints("df", ["a"], [], print)
    cls.assert_called_once_with("df", ["a"], [], print)
    learner.learn_constraints.assert_called_once_with(
        enable_two_col_learner=True,
        categorical_unique_threshold=constants.CATEGORICAL_UNIQUE_THRESHOLD,
        max_distinct_categories=constants.MAX_DISTINCT_CATEGORIES,
        user_overrides=[],
    )
    assert result is learner.learn_constraints.return_value
