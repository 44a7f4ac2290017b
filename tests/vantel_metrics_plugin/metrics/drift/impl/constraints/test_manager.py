"""Checking scoring records against a learned set: values of the same category whatever their
number type, rows matched by position, counts over the rows the result frame holds, documents
whose maps come back in another key order, and column names that are not identifiers."""

import json

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import functions as F
from vantel_metrics_plugin.metrics.drift.impl.constraints.categorical_frequency_constraint import (
    CategoricalFrequencyConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.constraints.entity import TableConstraintSet
from vantel_metrics_plugin.metrics.drift.impl.constraints.manager import TableConstraintMgr
from vantel_metrics_plugin.metrics.drift.impl.data_drift_measure import DataDriftEvaluator

pytestmark = pytest.mark.spark

CITIES = ["north", "south", "east", "west"]


class Counter:
    def add(self, value):
        self.value = value


def training(n=400):
    """Whole-number columns `n` (0..4) and `z` (0.0, -0.0, 1.0), a text `city`, a float `x`."""
    i = np.arange(n)
    return pd.DataFrame(
        {
            "scoring_id": [f"r{k}" for k in i],
            "city": [CITIES[k % 4] for k in i],
            "n": i % 5,
            "z": np.where(i % 3 == 0, -0.0, np.where(i % 3 == 1, 0.0, 1.0)),
            "x": ((i * 7) % 100).astype("float64"),
        }
    )


def learn(spark, frame, features=("city", "n", "z", "x")):
    constraint_set = TableConstraintMgr.learn_constraints(
        spark.createDataFrame(frame), list(features), ["city"], lambda status: None
    )
    document = json.loads(json.dumps(constraint_set.to_json()))
    loaded = TableConstraintSet()
    loaded.from_json(document)
    return loaded, document


def check(constraint_set, payload, features=("city", "n", "z", "x")):
    counter = Counter()
    result = TableConstraintMgr.check_violations(
        constraint_set, payload, counter, "scoring_id", feature_columns=list(features)
    )
    return result, counter.value["data_drift"]


@pytest.fixture(scope="module")
def learned(spark):
    return learn(spark, training())


def test_learned_rows_pass_with_signed_zeros(learned):
    constraint_set, _ = learned
    names = {c.name.value for c in constraint_set.constraints.values()}
    assert {"categorical_frequency_constraint", "cat_num_bounds_constraint"} <= names
    result, counts = check(constraint_set, training())
    assert counts["count"] == 0, result.sum()


@pytest.mark.parametrize(
    "as_float",
    [
        lambda f: f.astype({"n": "float64"}),
        lambda f: f.assign(
            n=f["n"].where(f.index != 7)
        ),  # one missing value makes the column float64
    ],
)
def test_whole_floats_are_their_integer_categories_in_pandas_payloads(learned, as_float):
    constraint_set, _ = learned
    expected, _ = check(constraint_set, training())
    payload = as_float(training())
    assert payload["n"].dtype == np.float64
    result, counts = check(constraint_set, payload)
    missing = payload["n"].isna().to_numpy()
    ids = list(constraint_set.constraints)
    pd.testing.assert_frame_equal(result.loc[~missing, ids], expected.loc[~missing, ids])
    assert counts["count"] == missing.sum()


def test_whole_floats_are_their_integer_categories_in_spark_payloads(spark, learned):
    _, document = learned
    configuration = {
        "configuration": {"drift": {"metrics_configuration": {"data_drift": {}}}},
        "feature_columns": ["city", "n", "z", "x"],
        "record_id_column": "scoring_id",
    }
    frame = spark.createDataFrame(training().assign(scoring_timestamp=pd.Timestamp("2024-01-01")))
    for payload in (frame, frame.withColumn("n", F.col("n").cast("double"))):
        drift = DataDriftEvaluator().evaluate(
            spark, configuration, payload, data_drift_constraints=document
        )
        assert drift["data_drift"]["count"] == 0


def test_learned_from_floats_matches_integer_payloads(spark):
    frame = training().astype({"n": "float64"})
    frame.loc[3, "n"] = np.nan
    constraint_set, _ = learn(spark, frame)
    _, counts = check(constraint_set, training().drop(index=3).reset_index(drop=True))
    assert counts["count"] == 0


def test_rows_are_matched_by_position(learned):
    constraint_set, _ = learned
    payload = training().iloc[:50].copy()
    payload.loc[[2, 9], "city"] = "atlantis"
    expected, expected_counts = check(constraint_set, payload)
    relabelled = payload.set_axis(list(range(500, 450, -1)))
    result, counts = check(constraint_set, relabelled)
    assert counts == expected_counts and counts["count"] == 2
    pd.testing.assert_frame_equal(result, expected)
    assert relabelled.index[0] == 500  # the caller's frame keeps its labels


class DroppingRows(CategoricalFrequencyConstraint):
    """A user's kind whose hook drops rows of the result frame it is given."""

    def _check_violations(self, payload, result_df):
        super()._check_violations(payload, result_df)
        result_df.drop(index=result_df.index[len(result_df) // 2 :], inplace=True)


def test_counts_cover_only_the_rows_a_hook_leaves(learned):
    constraint_set, document = learned
    record = next(
        r for r in document["constraints"] if r["name"] == "categorical_frequency_constraint"
    )
    dropping = DroppingRows()
    dropping.from_json(dict(record, id="dropping"))
    constraint_set.add_ctr(dropping)
    try:
        payload = training()
        payload.loc[[1, 300], "city"] = "atlantis"
        for _ in range(3):
            result, counts = check(constraint_set, payload)
            assert len(result) == len(payload) // 2
            flagged = result[list(constraint_set.constraints)].to_numpy().any(axis=1)
            assert counts["count"] == flagged.sum() == 1
    finally:
        constraint_set.del_ctr("dropping")


def test_document_means_the_same_in_any_key_order(spark):
    frame = training()
    frame["x"] = np.round(np.random.default_rng(3).gamma(2.0, 300.0, len(frame)), 1)
    constraint_set, document = learn(spark, frame)
    edges = [
        k
        for c in document["constraints"]
        if c["name"] == "numeric_bounds_constraint"
        for k in c["content"]["ranges"]
    ]
    assert edges != sorted(edges), "the test needs edges whose text order is not their order"
    resorted = TableConstraintSet()
    resorted.from_json(json.loads(json.dumps(document, sort_keys=True)))
    payload = frame.copy()
    payload.loc[:9, "x"] = 1e6
    expected, expected_counts = check(constraint_set, payload)
    result, counts = check(resorted, payload)
    assert counts == expected_counts and counts["count"] >= 10
    pd.testing.assert_frame_equal(result[expected.columns], expected)


NAMES = ["col.0", "a`b", "with blank", "größe"]


def test_column_names_that_are_not_identifiers(spark):
    document = {
        "version": "0.01_batch",
        "columns": [],
        "constraints": [
            {
                "name": "categorical_frequency_constraint",
                "id": "cf",
                "kind": "single_column",
                "columns": [NAMES[0]],
                "content": {"frequency_distribution": {"a": 1, "b": 1}},
            },
            {
                "name": "numeric_bounds_constraint",
                "id": "nb",
                "kind": "single_column",
                "columns": [NAMES[1]],
                "content": {"ranges": {"0": 5, "10": 5}},
            },
            {
                "name": "cat_num_bounds_constraint",
                "id": "cn",
                "kind": "two_column",
                "columns": NAMES[2:],
                "content": {
                    "source_column": NAMES[2],
                    "target_column": NAMES[3],
                    "ranges": {"a": [{"min": 0, "max": 10, "count": 3}]},
                },
            },
            {
                "name": "cat_cat_frequency_constraint",
                "id": "cc",
                "kind": "two_column",
                "columns": [NAMES[0], NAMES[2]],
                "content": {
                    "source_column": NAMES[0],
                    "target_column": NAMES[2],
                    "rare_combinations": [{"source_value": "a", "target_values": ["b"]}],
                },
            },
        ],
    }
    payload = pd.DataFrame(
        {
            "scoring_id": ["r0", "r1", "r2"],
            NAMES[0]: ["a", "c", "a"],
            NAMES[1]: [5.0, 50.0, 1.0],
            NAMES[2]: ["a", "a", "b"],
            NAMES[3]: [5.0, 90.0, 90.0],
        }
    )
    constraint_set = TableConstraintSet()
    constraint_set.from_json(document)
    result, counts = check(constraint_set, payload, NAMES)
    assert result[["cf", "nb", "cn", "cc"]].to_numpy().tolist() == [
        [0, 0, 0, 0],
        [1, 1, 1, 0],
        [0, 0, 0, 1],
    ]
    assert counts["features"] == {NAMES[0]: 2, NAMES[1]: 1, NAMES[2]: 2, NAMES[3]: 1}
    configuration = {
        "configuration": {"drift": {"metrics_configuration": {"data_drift": {}}}},
        "feature_columns": NAMES,
        "record_id_column": "scoring_id",
    }
    frame = spark.createDataFrame(payload.assign(scoring_timestamp=pd.Timestamp("2024-01-01")))
    drift = DataDriftEvaluator().evaluate(
        spark, configuration, frame, data_drift_constraints=document
    )
    assert drift["data_drift"] == counts
