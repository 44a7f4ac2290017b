"""Label recoding by favourable values and the column-name test of the fairness metrics."""

import pytest
from pyspark.errors import AnalysisException
from pyspark.sql import types as T
from vantel_metrics_plugin.metrics.fairness.impl.fairness_measure_utils import FairnessMetricUtils


def recoded(spark, rows, schema, label, favorable):
    df = spark.createDataFrame(rows, schema)
    out = FairnessMetricUtils.process_favorable(df, label, favorable)
    return out, [r[label] for r in out.orderBy("id").collect()]


@pytest.mark.parametrize(
    "labels, label_type, favorable, expected",
    [
        (["yes", "no", None], T.StringType(), ["yes"], [1, 0, 0]),
        ([1, 2, 3, None], T.IntegerType(), [1, 2], [1, 1, 0, 0]),
        ([1, 2, 3, None], T.IntegerType(), [2, 1], [1, 1, 0, 0]),
        ([1, 2, 3], T.IntegerType(), [], [0, 0, 0]),
        # A text is iterated: each character is one favourable value.
        (["y", "yes", "n"], T.StringType(), "yes", [1, 0, 0]),
        # The engine's implicit casts decide how a text label meets a numeric value.
        (["1", "2"], T.StringType(), [1], [1, 0]),
    ],
)
def test_recodes_favourable_values_to_one(spark, labels, label_type, favorable, expected):
    schema = T.StructType(
        [T.StructField("label", label_type), T.StructField("id", T.IntegerType())]
    )
    rows = [(v, i) for i, v in enumerate(labels)]
    out, values = recoded(spark, rows, schema, "label", favorable)
    assert values == expected
    assert out.columns == ["id", "label"]
    assert isinstance(out.schema["label"].dataType, T.IntegerType)


def test_leaves_input_frame_and_replaces_existing_working_column(spark):
    df = spark.createDataFrame([("yes", 7, 0), ("no", 8, 1)], ["label", "_fixed_favorable", "id"])
    out = FairnessMetricUtils.process_favorable(df, "label", ["yes"])
    # The working column takes the place of the frame's own "_fixed_favorable".
    assert out.columns == ["label", "id"]
    assert [r.label for r in out.orderBy("id").collect()] == [1, 0]
    assert df.columns == ["label", "_fixed_favorable", "id"]
    assert [tuple(r) for r in df.orderBy("id").collect()] == [("yes", 7, 0), ("no", 8, 1)]


def test_missing_label_and_bad_favourable_values(spark):
    df = spark.createDataFrame([(1, 0)], ["a", "id"])
    with pytest.raises(AnalysisException):
        FairnessMetricUtils.process_favorable(df, "label", [1])
    # No comparison is built for an empty list: the label appears, all 0.
    out = FairnessMetricUtils.process_favorable(df, "label", [])
    assert [r.label for r in out.collect()] == [0]
    with pytest.raises(TypeError):
        FairnessMetricUtils.process_favorable(df, "a", None)


def test_has_column_is_exact(spark):
    df = spark.createDataFrame([(1, (2,))], "Age int, s struct<x:int>")
    assert FairnessMetricUtils.has_column(df, "Age") is True
    assert FairnessMetricUtils.has_column(df, "age") is False
    assert FairnessMetricUtils.has_column(df, "s.x") is False
    assert FairnessMetricUtils.has_column(df=df, column="s") is True
