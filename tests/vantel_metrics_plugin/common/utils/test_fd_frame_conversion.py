"""Frame conversion between Spark and pandas, seen through the modules that convert: the
drift measure (Spark to pandas) and the fairness family (pandas to Spark)."""

import contextlib
import datetime
import decimal
import threading
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import types as T
from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

from vantel_metrics_plugin.metrics.drift.impl import data_drift_measure
from vantel_metrics_plugin.metrics.fairness.impl import fairness_family_evaluator

pytestmark = pytest.mark.spark

ARROW = "spark.sql.execution.arrow.pyspark.enabled"
FALLBACK = "spark.sql.execution.arrow.pyspark.fallback.enabled"

SCHEMA = T.StructType(
    [
        T.StructField("scoring_id", T.StringType()),
        T.StructField("event_time", T.TimestampType()),
        T.StructField("city", T.StringType()),
        T.StructField("age", T.IntegerType()),
        T.StructField("n_children", T.LongType()),
        T.StructField("small", T.ShortType()),
        T.StructField("income", T.DoubleType()),
        T.StructField("ratio", T.FloatType()),
        T.StructField("is_member", T.BooleanType()),
        T.StructField("birth", T.DateType()),
        T.StructField("amount", T.DecimalType(10, 2)),
    ]
)
PROBABILITY = T.StructField("probability", T.ArrayType(T.DoubleType()))


def rows(with_nulls):
    out = []
    for i in range(12):
        gap = with_nulls and i % 4 == 1
        out.append(
            (
                f"r{i}",
                None
                if gap
                else datetime.datetime(2024, 3, 10, 1, 30) + datetime.timedelta(hours=i),
                None if gap else ["north", "south", "east"][i % 3],
                20 + i,
                None if gap else i % 3,
                None if gap else i,
                None if gap else (float("nan") if i == 6 else 1000.5 * i),
                None if gap else 0.25 * i,
                None if gap else i % 2 == 0,
                None if gap else datetime.date(2000, 1, 1 + i),
                None if gap else decimal.Decimal(i) / 4,
            )
        )
    return out


@pytest.fixture
def caller_setting(spark):
    """Restores the session's Arrow settings after a test that sets them."""
    saved = {key: spark.conf.get(key, None) for key in (ARROW, FALLBACK)}
    yield
    for key, value in saved.items():
        if value is None:
            spark.conf.unset(key)
        else:
            spark.conf.set(key, value)


def row_path_frame(spark, frame):
    """Today's conversion: Spark's row path, integral columns with nulls as nullable integers."""
    spark.conf.set(ARROW, "false")
    expected = frame.toPandas()
    for field in frame.schema.fields:
        if isinstance(field.dataType, T.IntegralType) and expected[field.name].dtype.kind == "f":
            expected[field.name] = expected[field.name].astype("Int64")
    return expected


class Captured:
    """Frames handed on by the converting modules, per thread (the patches are shared)."""

    def __init__(self):
        self.frames = {}

    def keep(self, frame):
        self.frames[threading.get_ident()] = frame

    def take(self):
        return self.frames.pop(threading.get_ident())


@contextlib.contextmanager
def capturing():
    captured = Captured()

    def check_violations(constraint_set, payload_df, **kwargs):
        captured.keep(payload_df)

    class Capture:
        def get_metric_type(self):
            return "capture"

        def compute_metrics(self, spark, configuration, data_frame, *args, **kwargs):
            captured.keep(data_frame)
            return {}

    capture = [Capture()]
    with (
        mock.patch.object(data_drift_measure, "TableConstraintSet"),
        mock.patch.object(data_drift_measure, "TableConstraintMgr") as manager,
        mock.patch.object(fairness_family_evaluator, "discover_metrics", return_value=capture),
    ):
        manager.check_violations.side_effect = check_violations
        yield captured


def converted_by_drift_measure(spark, frame, captured):
    """The payload the drift measure hands to the constraint checks."""
    data_drift_measure.DataDriftEvaluator().evaluate(
        spark, {"feature_columns": ["city"]}, frame, data_drift_constraints={}
    )
    return captured.take()


def converted_by_fairness_family(spark, pandas_frame, captured):
    """The Spark frame the fairness family hands to its metrics for a pandas frame."""
    fairness_family_evaluator.FairnessMetricsEvaluator().evaluate(spark, {}, pandas_frame, {})
    return captured.take()


@pytest.fixture
def captured():
    with capturing() as kept:
        yield kept


@pytest.mark.parametrize("with_nulls", [False, True], ids=["full", "nulls"])
@pytest.mark.parametrize("with_array", [False, True], ids=["scalars", "array"])
@pytest.mark.parametrize("time_zone", ["UTC", "America/New_York"])
def test_spark_to_pandas_equals_row_path(
    spark, captured, caller_setting, with_nulls, with_array, time_zone
):
    schema = T.StructType(SCHEMA.fields + ([PROBABILITY] if with_array else []))
    data = [
        r + (([0.25, 0.75] if i % 3 else None),) if with_array else r
        for i, r in enumerate(rows(with_nulls))
    ]
    frame = spark.createDataFrame(data, schema)
    spark.conf.set("spark.sql.session.timeZone", time_zone)
    try:
        expected = row_path_frame(spark, frame)
        payload = converted_by_drift_measure(spark, frame, captured)
    finally:
        spark.conf.set("spark.sql.session.timeZone", "UTC")
    assert_frame_equal(payload, expected)
    if with_nulls:
        assert str(payload["n_children"].dtype) == "Int64"
        assert payload["city"].tolist()[1] is None
        assert payload["is_member"].tolist()[1] is None


@pytest.mark.parametrize("caller_arrow", [None, "false"], ids=["unset", "off"])
def test_arrow_carries_the_conversion_whatever_the_caller_setting(
    spark, captured, caller_setting, caller_arrow
):
    if caller_arrow is None:
        spark.conf.unset(ARROW)
    else:
        spark.conf.set(ARROW, caller_arrow)
    scalars = spark.createDataFrame(rows(True), SCHEMA)
    arrays = spark.createDataFrame(
        [r + ([0.5, 0.5],) for r in rows(True)], T.StructType(SCHEMA.fields + [PROBABILITY])
    )
    from_pandas_with_arrow = SparkSession._create_from_pandas_with_arrow
    with (
        mock.patch.object(
            DataFrame, "_collect_as_arrow", autospec=True, side_effect=DataFrame._collect_as_arrow
        ) as collect_as_arrow,
        mock.patch.object(
            SparkSession,
            "_create_from_pandas_with_arrow",
            autospec=True,
            side_effect=from_pandas_with_arrow,
        ) as from_pandas,
    ):
        converted_by_drift_measure(spark, scalars, captured)
        assert collect_as_arrow.call_count == 1
        # Arrow would turn arrays into NumPy arrays: such frames take the row path.
        converted_by_drift_measure(spark, arrays, captured)
        assert collect_as_arrow.call_count == 1
        converted_by_fairness_family(spark, pd.DataFrame({"group": ["a", None]}), captured)
        assert from_pandas.call_count == 1
    assert spark.conf.get(ARROW, None) == caller_arrow


def test_spark_to_pandas_of_empty_frame_keeps_dtypes(spark, caller_setting, captured):
    frame = spark.createDataFrame(rows(True), SCHEMA).limit(0)
    assert_frame_equal(
        converted_by_drift_measure(spark, frame, captured), row_path_frame(spark, frame)
    )


@pytest.mark.parametrize("enabled, fallback", [(None, None), ("false", "true"), ("true", "false")])
def test_caller_settings_are_restored(spark, captured, caller_setting, enabled, fallback):
    for key, value in ((ARROW, enabled), (FALLBACK, fallback)):
        if value is None:
            spark.conf.unset(key)
        else:
            spark.conf.set(key, value)
    frame = spark.createDataFrame(rows(True), SCHEMA)
    converted_by_drift_measure(spark, frame, captured)
    converted_by_fairness_family(
        spark, pd.DataFrame({"group": ["a", None], "score": [1.0, np.nan]}), captured
    )
    assert spark.conf.get(ARROW, None) == enabled
    assert spark.conf.get(FALLBACK, None) == fallback


def test_settings_are_restored_when_the_conversion_fails(spark, caller_setting, captured):
    spark.conf.set(ARROW, "false")
    frame = spark.createDataFrame(rows(False), SCHEMA).selectExpr("raise_error('boom') AS failing")
    with pytest.raises(Exception, match="boom"):
        converted_by_drift_measure(spark, frame, captured)
    assert spark.conf.get(ARROW) == "false"


def test_overlapping_conversions_stay_correct_and_restore(spark, caller_setting, captured):
    """Threads convert at once, with frames that need Arrow and frames that need the row path;
    each gets its own frame right and the caller's setting is back at the end."""
    spark.conf.set(ARROW, "false")
    scalars = spark.createDataFrame(rows(True), SCHEMA)
    arrays = spark.createDataFrame(
        [r + ([0.5, 0.5],) for r in rows(True)], T.StructType(SCHEMA.fields + [PROBABILITY])
    )
    expected = {id(f): row_path_frame(spark, f) for f in (scalars, arrays)}
    pandas_frame = pd.DataFrame({"group": ["a", None, "b"], "score": [1.0, np.nan, 2.0]})
    failures = []

    def convert(frame):
        try:
            for _ in range(3):
                assert_frame_equal(
                    converted_by_drift_measure(spark, frame, captured), expected[id(frame)]
                )
                converted = converted_by_fairness_family(spark, pandas_frame, captured)
                assert converted.where("`group` IS NULL AND score IS NULL").count() == 1
        except Exception as error:  # noqa: BLE001 (reported below, with the frame)
            failures.append(repr(error))

    threads = [
        threading.Thread(target=convert, args=(f,)) for f in (scalars, arrays, scalars, arrays)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert spark.conf.get(ARROW) == "false"


MISSING_CASES = [
    # column, pandas values, Spark type of the column
    ("text NaN", ["a", np.nan, "b"], "string"),
    ("text None", ["a", None, "b"], "string"),
    ("float NaN", [1.5, np.nan, 2.0], "double"),
    ("nullable integer", pd.array([1, pd.NA, 3], dtype="Int64"), "bigint"),
    ("boolean NaN", [True, np.nan, False], "boolean"),
    ("boolean None", [True, None, False], "boolean"),
    ("nullable boolean", pd.array([True, pd.NA, False], dtype="boolean"), "boolean"),
    ("time NaT", pd.to_datetime(["2024-01-01", None, "2024-01-02"]), "timestamp"),
]


@pytest.mark.parametrize(
    "name, values, spark_type", MISSING_CASES, ids=[c[0] for c in MISSING_CASES]
)
def test_pandas_to_spark_keeps_missing_values_as_nulls(spark, captured, name, values, spark_type):
    pandas_frame = pd.DataFrame({"id": [1, 2, 3], "value": values})
    frame = converted_by_fairness_family(spark, pandas_frame, captured)
    assert dict(frame.dtypes)["value"] == spark_type
    collected = frame.orderBy("id").collect()
    assert [r["id"] for r in collected] == [1, 2, 3]
    assert collected[1]["value"] is None
    assert collected[0]["value"] is not None and collected[2]["value"] is not None


def test_pandas_to_spark_without_missing_values_equals_row_path(spark, captured, caller_setting):
    pandas_frame = pd.DataFrame(
        {
            "scoring_id": ["r1", "r2", "r3"],
            "event_time": pd.to_datetime(
                ["2024-03-10 01:30", "2024-03-10 02:30", "2024-11-03 01:30"]
            ),
            "age": np.array([20, 31, 42], dtype="int64"),
            "small": np.array([1, 2, 3], dtype="int32"),
            "income": [1000.5, 2000.25, -3.0],
            "ratio": np.array([0.5, 0.25, 1.0], dtype="float32"),
            "is_member": [True, False, True],
            "birth": [
                datetime.date(2000, 1, 1),
                datetime.date(2001, 2, 3),
                datetime.date(1999, 12, 31),
            ],
            "amount": [decimal.Decimal("1.25"), decimal.Decimal("2.50"), decimal.Decimal("0.75")],
        }
    )
    spark.conf.set(ARROW, "false")
    expected = spark.createDataFrame(pandas_frame)
    frame = converted_by_fairness_family(spark, pandas_frame, captured)
    assert frame.dtypes == expected.dtypes
    assert frame.collect() == expected.collect()


def test_pandas_to_spark_row_path_keeps_nulls_where_arrow_cannot_carry(spark, captured):
    """Mixed objects are beyond Arrow: the row path takes over and still keeps nulls."""
    pandas_frame = pd.DataFrame(
        {
            "id": [1, 2, 3],
            "mixed": [{"k": 1}, None, {"k": 2}],
            "group": ["a", np.nan, "b"],
            "score": [0.5, np.nan, 1.5],
            "label": [1, 0, 1],
        }
    )
    frame = converted_by_fairness_family(spark, pandas_frame, captured)
    collected = frame.orderBy("id").collect()
    assert [r["group"] for r in collected] == ["a", None, "b"]
    assert [r["score"] for r in collected] == [0.5, None, 1.5]
    assert [r["label"] for r in collected] == [1, 0, 1]


def test_pandas_to_spark_row_path_takes_columns_without_any_value(spark, captured):
    """Where Arrow cannot carry one column, the row path alone could not type a column without
    any value (CANNOT_DETERMINE_TYPE): such columns arrive as nulls of the type Arrow gives."""
    pandas_frame = pd.DataFrame(
        {
            "id": [1, 2, 3],
            "mixed": [1.5, "a", None],  # beyond Arrow
            "note": [None, None, None],
            "seen": pd.to_datetime([None, None, None]),
            "count": pd.array([pd.NA] * 3, dtype="Int32"),
        }
    )
    frame = converted_by_fairness_family(spark, pandas_frame, captured)
    assert frame.dtypes == [
        ("id", "bigint"),
        ("mixed", "string"),
        ("note", "void"),
        ("seen", "timestamp"),
        ("count", "bigint"),
    ]
    collected = frame.orderBy("id").collect()
    assert [r["id"] for r in collected] == [1, 2, 3]
    assert {r[c] for r in collected for c in ("note", "seen", "count")} == {None}


SPD_CONFIGURATION = {
    "configuration": {
        "problem_type": "binary",
        "input_data_type": "structured",
        "label_column": "label",
        "prediction": "prediction",
        "feature_columns": ["sex"],
        "categorical_columns": ["sex"],
        "fairness": {
            "favourable_label": ["good"],
            "protected_attributes": [{"feature": "sex", "reference_group": ["male"]}],
            "metrics_configuration": {"statistical_parity_difference": {"features": [["sex"]]}},
        },
    }
}


def test_missing_protected_value_of_a_pandas_frame_forms_no_group(spark):
    """Rows whose protected value is missing belong to no group, as with a Spark frame holding
    nulls; were the value the text "NaN", they would join the unprivileged side (-1/15)."""
    outcomes = ["good", "bad", "good", "good", "good", "bad", "good", "bad"]
    pandas_frame = pd.DataFrame(
        {
            "sex": ["male", "female", "male", np.nan, "female", "male", np.nan, "female"],
            "prediction": outcomes,
            "label": outcomes,
        }
    )
    result = MetricManager().evaluate(spark, SPD_CONFIGURATION, pandas_frame)
    assert result["metrics_result"]["fairness"]["statistical_parity_difference"] == [
        {"sex": pytest.approx(1 / 3 - 2 / 3)}
    ]
