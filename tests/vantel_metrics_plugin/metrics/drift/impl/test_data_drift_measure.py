"""Drift end to end on real Spark: learn a constraint set, keep its document, count drifted
scoring records through MetricManager, and generate the drifted-transactions schema."""

import datetime
import json

import pandas as pd
import pytest
from vantel_metrics_plugin.core.metric_orchestrator import MetricManager
from vantel_metrics_plugin.metrics.drift.impl.constraints.entity import TableConstraintSet
from vantel_metrics_plugin.metrics.drift.impl.constraints.manager import TableConstraintMgr
from vantel_metrics_plugin.metrics.drift.impl.util.constants import ConstraintName

CF = ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT.value
NB = ConstraintName.NUMERIC_BOUNDS_CONSTRAINT.value
CC = ConstraintName.CAT_CAT_FREQUENCY_CONSTRAINT.value
CN = ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT.value

FEATURES = ["city", "age", "income", "n_children", "is_member"]
CATEGORICAL = ["city", "is_member"]
CITIES = ["north", "south", "east", "west"]
ROWS = 300
START = datetime.datetime(2024, 1, 1)

CONFIGURATION = {
    "configuration": {"drift": {"metrics_configuration": {"data_drift": {}}}},
    "feature_columns": FEATURES + ["unused_feature"],
    "record_id_column": "scoring_id",
    "record_timestamp_column": "event_time",
}


def training_rows():
    """Independent columns but for one structural gap: west applicants are never members, so
    (west, member) is the one rare category pair. Every tenth n_children is null."""
    rows = []
    for i in range(ROWS):
        city = CITIES[i % 4]
        rows.append(
            {
                "scoring_id": f"r{i:03d}",
                "event_time": START + datetime.timedelta(minutes=i),
                "city": city,
                "age": 20 + (i * 7) % 50,
                "income": 20000.0 + 100 * ((i * 37) % 300) + (10000.0 if city == "north" else 0.0),
                "n_children": None if i % 10 == 0 else (i // 4) % 4,
                "is_member": city != "west" and i % 5 < 3,
            }
        )
    return rows


SCHEMA = [
    ("scoring_id", "string"),
    ("event_time", "timestamp"),
    ("city", "string"),
    ("age", "int"),
    ("income", "double"),
    ("n_children", "int"),
    ("is_member", "boolean"),
]


def frame(spark, rows):
    return spark.createDataFrame(
        [tuple(r[c] for c, _ in SCHEMA) for r in rows], ", ".join(f"{c} {t}" for c, t in SCHEMA)
    )


@pytest.fixture(scope="module")
def learned(spark):
    statuses = []
    constraint_set = TableConstraintMgr.learn_constraints(
        frame(spark, training_rows()), FEATURES, CATEGORICAL, lambda status: statuses.append(status)
    )
    # The caller keeps the document as JSON text and hands it back later.
    document = json.loads(json.dumps(constraint_set.to_json()))
    return constraint_set, document, statuses


def evaluate(spark, rows, document, configuration=CONFIGURATION):
    result = MetricManager().evaluate(
        spark, configuration, frame(spark, rows), data_drift_constraints=document
    )
    # The family shapes its result under its own type, and the manager stores that under it.
    family = result["metrics_result"]["drift"]["drift"]
    assert family["sources"] == []
    return family["metrics"]["data_drift"]


def shifted_rows():
    """The training rows without a null, with six groups of five records moved out of what was
    learned, each group in one way; returns the rows and the expected counts."""
    rows = [dict(r) for r in training_rows() if r["n_children"] is not None]
    for r in rows[0:5]:
        r["city"] = "atlantis"  # unseen category
    for r in rows[5:10]:
        r["income"] = 1.0e7  # beyond every income range, of every category too
    for r in rows[15:20]:
        r["age"] = 150  # beyond every age range
    for r in rows[20:25]:
        r["n_children"] = 9  # unseen discrete value
    for r in rows[25:30]:
        r["city"], r["n_children"] = "atlantis", 9  # one record, two frequency violations
    for r in [r for r in rows[30:] if r["city"] == "west"][:5]:
        r["is_member"] = True  # the rare pair (west, member)
    expected = {
        "count": 30,
        "constraints": {NB: 10, CF: 15, CC: 5, CN: 10},
        # A bounds violation reaches the category columns through the category-numeric pairs.
        "features": {
            "city": 25,
            "age": 5,
            "income": 5,
            "n_children": 20,
            "is_member": 15,
            "unused_feature": 0,
        },
    }
    return rows, expected


def test_learned_set_holds_every_kind_and_reports_progress(learned):
    constraint_set, document, statuses = learned
    assert statuses[0] == "Data Drift: Summary Stats Calculated"
    assert all(s.startswith("Data Drift: ") for s in statuses)
    by_name = {}
    for record in document["constraints"]:
        by_name.setdefault(record["name"], []).append(record["columns"])
    assert sorted(by_name[CF]) == [["city"], ["is_member"], ["n_children"]]
    assert sorted(by_name[NB]) == [["age"], ["income"]]
    assert by_name[CC] == [["city", "is_member"]]
    assert len(by_name[CN]) == 6
    assert document["version"].endswith("batch") and document["id"] == str(constraint_set.id)
    assert sorted(c["name"] for c in document["columns"]) == sorted(FEATURES)


def test_shifted_copy_counts_overall_per_name_and_per_feature(spark, learned):
    _, document, _ = learned
    rows, expected = shifted_rows()
    drift = evaluate(spark, rows, document)
    assert drift == expected
    assert list(drift["constraints"]) == [m.value for m in ConstraintName]
    assert list(drift["features"]) == CONFIGURATION["feature_columns"]


def test_unshifted_rows_do_not_drift_and_calls_do_not_accumulate(spark, learned):
    _, document, _ = learned
    rows = [r for r in training_rows() if r["n_children"] is not None]
    zero = {
        "count": 0,
        "constraints": {NB: 0, CF: 0, CC: 0, CN: 0},
        "features": dict.fromkeys(CONFIGURATION["feature_columns"], 0),
    }
    assert evaluate(spark, rows, document) == zero
    assert evaluate(spark, rows, document) == zero


def test_integral_column_with_nulls_keeps_integer_categories(spark, learned):
    _, document, _ = learned
    # Only the null values break a constraint (a missing category is a frequency violation);
    # the other n_children values still read "1", not "1.0".
    drift = evaluate(spark, training_rows(), document)
    nulls = sum(r["n_children"] is None for r in training_rows())
    assert drift["count"] == nulls
    assert drift["constraints"] == {NB: 0, CF: nulls, CC: 0, CN: 0}
    assert drift["features"]["n_children"] == nulls
    assert sum(drift["features"].values()) == nulls


def test_check_violations_flags_each_constraint_column(learned):
    constraint_set, _, _ = learned
    rows, _ = shifted_rows()
    payload = pd.DataFrame(rows)

    class Counter:
        def add(self, value):
            self.value = value

    counter = Counter()
    result = TableConstraintMgr.check_violations(
        constraint_set, payload, counter, "scoring_id", feature_columns=["City"]
    )
    assert list(result.columns) == list(constraint_set.constraints) + ["scoring_id"]
    flagged = {
        c.name.value: set(result.index[result[cid] > 0])
        for cid, c in constraint_set.constraints.items()
        if c.columns == ["city"]
    }
    assert flagged == {CF: set(range(0, 5)) | set(range(25, 30))}
    assert counter.value["data_drift"]["features"] == {"City": 25}


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "data_drift_constraints not found in kwargs"),
        (
            {"data_drift_constraints": {"version": "0.01_stream", "constraints": []}},
            "This version of constraints json - 0.01_stream - is not supported.",
        ),
        (
            {"data_drift_constraints": {"constraints": []}},
            "This version of constraints json - None - is not supported.",
        ),
    ],
)
def test_measure_refuses_missing_or_unsupported_documents(spark, kwargs, message):
    with pytest.raises(Exception) as error:
        MetricManager().evaluate(spark, CONFIGURATION, frame(spark, training_rows()[:3]), **kwargs)
    assert str(error.value) == message


def test_a_pandas_frame_is_told_the_frame_type_it_needs(spark, learned):
    _, document, _ = learned
    records = frame(spark, training_rows()[:3]).toPandas()
    with pytest.raises(TypeError) as error:
        MetricManager().evaluate(spark, CONFIGURATION, records, data_drift_constraints=document)
    assert "Argument 'data_frame' must be a Spark DataFrame (pyspark.sql.DataFrame)" in str(
        error.value
    )
    assert "spark.createDataFrame" in str(error.value)


def test_schema_bitmap_of_learned_and_reloaded_sets(learned):
    constraint_set, document, _ = learned
    schema = TableConstraintMgr.generate_schema(
        "scoring_id", "event_time", constraint_set=constraint_set
    ).to_json()
    assert schema["id"] == str(constraint_set.id)
    columns = list(schema["columns"])
    assert columns[:7] == [
        "scoring_id",
        "event_time",
        "constraints_generation_id",
        "run_id",
        "is_model_drift",
        "drift_model_confidence",
        "is_data_drift",
    ]
    # One bitmap column per constraint name, each listing that name's ids in the set's order.
    assert schema["bitmap"] == {
        name: [cid for cid, c in constraint_set.constraints.items() if c.name.value == name]
        for name in (CF, NB, CC, CN)
    }
    assert columns[7:] == list(schema["bitmap"])

    reloaded = TableConstraintSet()
    reloaded.from_json(document)
    again = TableConstraintMgr.generate_schema("scoring_id", "event_time", constraint_set=reloaded)
    assert again.to_json() == schema
    model_drift_only = TableConstraintMgr.generate_schema("scoring_id", data_drift_enabled=False)
    assert model_drift_only.to_json()["bitmap"] == {CF: [], NB: [], CC: [], CN: []}


def test_committed_sample_document_counts_the_shifted_sample(spark):
    """The README's drift sample: the committed document against the sample table."""
    import os
    import sys

    from paths import ROOT

    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    try:
        import run_drift_sample as sample
    finally:
        sys.path.pop(0)
    with open(sample.DEFAULT_CONSTRAINTS, encoding="utf-8") as handle:
        document = json.load(handle)
    results = sample.drift_results(spark, document, sample.DEFAULT_TABLE, sample.DEFAULT_JOB)
    before, after = results["sample table"], results["shifted copy"]
    # 150 incomes, 120 purposes and 60 durations moved, in disjoint records.
    assert after["count"] - before["count"] == 330
    assert after["constraints"][NB] - before["constraints"][NB] == 150
    assert after["constraints"][CF] - before["constraints"][CF] == 180
    assert after["features"]["income"] - before["features"]["income"] == 150
