"""Categorical pair frequency constraint: rare pairs from expected and observed counts."""

import json
from unittest import mock

import pandas as pd
import pytest
from drift_frames import prepared_column, result_frame
from vantel_metrics_plugin.metrics.drift.impl.constraints.catcat_frequency_constraint import (
    CatCatFrequencyConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.util.constants import (
    ColumnType,
    ConstraintKind,
    ConstraintName,
)

CAT = ColumnType.CATEGORICAL
THRESHOLD = "vantel_metrics_plugin.metrics.drift.impl.util.constants.CATEGORY_PROPORTION_THRESHOLD"


def learn(spark, rows, schema="s string, t string", total=None, factor=1):
    frame = spark.createDataFrame(rows, schema)
    names = [f.name for f in frame.schema.fields]
    src, tgt = (prepared_column(frame, n, CAT) for n in names)
    c = CatCatFrequencyConstraint()
    with mock.patch(THRESHOLD, factor):
        c.learn_constraints(
            source_column=src,
            target_column=tgt,
            training_data=frame,
            total_rows=len(rows) if total is None else total,
        )
    return c


def check(c, src, tgt, result=None):
    payload = pd.DataFrame({c.source_column: src, c.target_column: tgt})
    result = result_frame(len(payload), c.id) if result is None else result
    c.check_violations(payload, result)
    return result[c.id].tolist()


def table(n_rows, pairs):
    """Rows with the given (source, target) -> count, padded with ("p", "q")."""
    rows = [pair for pair, k in pairs.items() for _ in range(k)]
    return rows + [("p", "q")] * (n_rows - len(rows))


def test_rare_pair_learned_and_checked(spark):
    # a in 500 rows, x in 30, never together: expected 0.5 * 0.03 * 1000 = 15, actual 0.
    c = learn(spark, table(1000, {("a", "y"): 500, ("b", "x"): 30}))
    assert (c.name, c.kind) == (
        ConstraintName.CAT_CAT_FREQUENCY_CONSTRAINT,
        ConstraintKind.TWO_COLUMN,
    )
    assert c.constraint_learned
    items = c.content["rare_combinations"]
    assert {"source_value": "a", "target_values": ["x"]} in items
    expected = [1, 0, 0, 0]
    assert check(c, ["a", "a", "b", None], ["x", "y", "x", "x"]) == expected
    back = CatCatFrequencyConstraint()
    back.from_json(json.loads(json.dumps(c.to_json())))
    assert back.to_json() == json.loads(json.dumps(c.to_json()))
    assert set(vars(back)) == set(vars(c))  # loading adds no field that learning lacks
    assert check(back, ["a", "a", "b", None], ["x", "y", "x", "x"]) == expected


@pytest.mark.parametrize(
    "x_rows, actual, rare",
    [
        (4, 0, False),  # expected 2: not a candidate
        (6, 0, True),  # expected 3
        (6, 3, False),  # expected 3, actual 3
        (6, 2, True),
        (38, 0, True),  # expected 19
        (40, 0, False),  # expected 20: not below 0.02 * 1000
    ],
)
def test_candidate_window(spark, x_rows, actual, rare):
    pairs = {("a", "x"): actual, ("a", "y"): 500 - actual, ("b", "x"): x_rows - actual}
    c = learn(spark, table(1000, pairs))
    found = any(
        i["source_value"] == "a" and "x" in i["target_values"]
        for i in c.content.get("rare_combinations", [])
    )
    assert found is rare


def test_nothing_rare_with_few_rows(spark):
    c = learn(spark, table(150, {("a", "y"): 75, ("b", "x"): 30}))
    assert not c.constraint_learned
    assert c.content == {"source_column": "s", "target_column": "t"}


def test_value_only_beside_missing_counts_zero(spark):
    # "a" occurs only beside a missing target, "x" only beside a missing source.
    rows = table(1000, {("a", None): 500, (None, "x"): 30})
    c = learn(spark, rows)
    assert {"source_value": "a", "target_values": ["x"]} in c.content["rare_combinations"]


def test_numeric_values_and_count_named_columns(spark):
    rows = [(3, "x")] * 500 + [(4, "y")] * 30 + [(5, "z")] * 470
    c = learn(spark, rows, schema="count long, frequency string")
    items = c.content["rare_combinations"]
    assert items[0] == {"source_value": 3, "target_values": ["y"]}
    assert [i["source_value"] for i in items] == sorted(i["source_value"] for i in items)
    back = CatCatFrequencyConstraint()
    back.from_json(json.loads(json.dumps(c.to_json())))
    for con in (c, back):
        assert check(con, [3, 3.0, 4], ["y", "y", "y"]) == [1, 1, 0]
        assert check(con, pd.Series(["3"], dtype=object), ["y"]) == [0]


def test_flags_only_turn_on_and_errors():
    c = CatCatFrequencyConstraint()
    assert (c.source_column, c.target_column, c.columns, c.content) == (None, None, [], {})
    c.from_json(
        {
            "id": "cc",
            "kind": "two_column",
            "columns": ["s", "t"],
            "content": {
                "source_column": "s",
                "target_column": "t",
                "rare_combinations": [
                    {"source_value": "a", "target_values": ["x", "z"]},
                    {"source_value": "b", "target_values": ["x"]},
                ],
            },
        }
    )
    result = pd.DataFrame({"cc": [1, 0, 0, 0]})
    assert check(c, ["c", "a", "b", "b"], ["x", "z", "x", "z"], result) == [1, 1, 1, 0]
    with pytest.raises(TypeError):
        CatCatFrequencyConstraint().from_json(["not", "a", "map"])
    c.content = {"source_column": "s"}
    with pytest.raises(KeyError):
        check(c, ["a"], ["x"])
