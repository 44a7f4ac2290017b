"""Spark helpers for Shapley computations: column functions, link functions and frame builders."""

import math

import numpy as np
import pytest
from pyspark.ml.linalg import Vectors
from pyspark.sql.types import DoubleType, IntegerType, LongType, StringType, StructField, StructType

from brevic_spark_toolkit.explainability.algorithms.shap import spark_helpers as helpers

pytestmark = pytest.mark.spark


def test_column_functions(spark):
    frame = spark.createDataFrame(
        [
            (0.5, 7.0, 2.0, Vectors.dense([0.1, 2.0])),
            (0.75, -7.0, 2.0, Vectors.sparse(3, [1], [0.1])),
            (2.0, 7.9, 2.0, Vectors.dense([])),
            (0.0, 2.0**53 + 1, 1.0, Vectors.dense([1.0])),
        ],
        ["p", "val", "n", "vec"],
    )
    result = frame.select(
        helpers.udf_logit("p").alias("logit"),
        helpers.divide("val", "n").alias("q"),
        helpers.udf_identity("vec").alias("ident"),
        helpers.to_array("vec").alias("arr"),
    )
    assert [f.dataType.simpleString() for f in result.schema.fields] == [
        "double",
        "bigint",
        "array<double>",
        "array<float>",
    ]
    rows = result.collect()
    assert rows[0]["logit"] == 0.0 and rows[1]["logit"] == pytest.approx(math.log(3))
    assert math.isnan(rows[2]["logit"]) and rows[3]["logit"] == -math.inf
    assert [r["q"] for r in rows] == [3, -3, 3, 2**53]
    assert rows[1]["ident"] == [0.0, 0.1, 0.0]
    assert rows[1]["arr"] == [0.0, float(np.float32(0.1)), 0.0]


@pytest.mark.parametrize("column,values", [("n", [(1.0, 0.0)]), ("val", [(None, 1.0)])])
def test_divide_failures_fail_the_action(spark, column, values):
    frame = spark.createDataFrame(values, "val double, n double")
    with pytest.raises(Exception) as error:
        frame.select(helpers.divide("val", "n")).collect()
    assert "Error" in str(error.value)


def test_link_functions():
    with np.errstate(divide="ignore"):
        assert helpers.logit_fn(np.array([0.0, 1.0, 0.5])).tolist() == [-math.inf, math.inf, 0.0]
    assert helpers.logit_fn(0.75) == pytest.approx(1.0986122886681098)
    with pytest.raises(ZeroDivisionError):
        helpers.logit_fn(1)
    value = object()
    assert helpers.identity_fn(value) is value


def test_create_df_with_single_column(spark):
    frame = helpers.create_df_with_single_column(
        spark, "x", DoubleType(), np.array([[1.5], [2.5]]), lambda v: None if v == 2.5 else v
    )
    assert frame.schema == StructType([StructField("x", DoubleType(), True)])
    assert [r["x"] for r in frame.collect()] == [1.5, None]
    empty = helpers.create_df_with_single_column(spark, "s", StringType(), np.array([]), str)
    assert empty.columns == ["s"] and empty.count() == 0


def test_add_index_col(spark):
    schema = StructType([StructField("a", LongType(), False), StructField("b", StringType(), True)])
    frame = spark.createDataFrame([(i, f"v{i}") for i in range(7)], schema).repartition(3)
    indexed = helpers.add_index_col(spark, frame)
    assert indexed.schema == StructType(
        list(schema.fields) + [StructField("row_num", IntegerType(), False)]
    )
    rows = indexed.collect()
    assert sorted(r["row_num"] for r in rows) == list(range(7)) and len({r["a"] for r in rows}) == 7
    assert helpers.add_index_col(spark, frame.limit(0)).columns == ["a", "b", "row_num"]
