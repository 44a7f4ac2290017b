"""Fixtures shared by the explainer tests."""

import pytest


@pytest.fixture(params=[False, True], ids=["rows", "arrow"])
def spark_conversion(request, spark):
    """Spark's two ways to pandas: lists and bytearray cells by rows, arrays and bytes by Arrow."""
    key = "spark.sql.execution.arrow.pyspark.enabled"
    before = spark.conf.get(key)
    spark.conf.set(key, str(request.param).lower())
    yield spark
    spark.conf.set(key, before)
