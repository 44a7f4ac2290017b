"""The root cause of a failure: real Spark and Py4J errors read down to the worker's Python
error or Spark's own reason, plain errors to their message."""

import sys

import pytest
from py4j.protocol import Py4JJavaError
from pyspark.errors import AnalysisException, PythonException
from pyspark.sql import functions as F
from pyspark.sql.types import StringType
from vantel_metrics_plugin.core.job_errors import root_cause


def refuse(_):
    raise ValueError("the model refuses these records")


def refuse_while_handling(_):
    try:
        {}["weights"]
    except KeyError:
        raise RuntimeError("no weights loaded\nload the model first") from None


def import_missing(_):
    import vmp_module_no_worker_has  # noqa: F401


def udf_failure(spark, body):
    run = F.udf(body, StringType())
    spark.range(1).select(run("id")).collect()


def rdd_failure(spark, body):
    spark.sparkContext.parallelize([1], 1).map(body).collect()


# Each case: how to fail, the error type PySpark raises, the root cause.
CASES = {
    "worker error through a frame": (
        lambda s: udf_failure(s, refuse),
        PythonException,
        "ValueError: the model refuses these records",
    ),
    "worker error through an RDD": (
        lambda s: rdd_failure(s, refuse),
        Py4JJavaError,
        "ValueError: the model refuses these records",
    ),
    "last of chained worker errors, all its lines": (
        lambda s: rdd_failure(s, refuse_while_handling),
        Py4JJavaError,
        "RuntimeError: no weights loaded\nload the model first",
    ),
    "module missing on the executors": (
        lambda s: udf_failure(s, import_missing),
        PythonException,
        "the executors cannot import vmp_module_no_worker_has: install the package on every worker",
    ),
    "Java error outside Spark": (
        lambda s: s._jvm.java.io.FileInputStream("/vmp-no-such-dir/table.csv"),
        Py4JJavaError,
        "FileNotFoundException: /vmp-no-such-dir/table.csv (No such file or directory)",
    ),
}


@pytest.mark.parametrize("fail, raised, cause", CASES.values(), ids=list(CASES))
def test_spark_failures_give_the_root_cause(spark, fail, raised, cause):
    with pytest.raises(raised) as info:
        fail(spark)
    assert root_cause(info.value) == cause


def test_module_only_the_driver_has(spark, tmp_path, monkeypatch):
    # As with the package installed on the driver alone: the workers cannot unpickle the
    # function shipped to them.
    (tmp_path / "vmp_driver_only.py").write_text("def score(row):\n    return row\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import vmp_driver_only

    try:
        with pytest.raises(Py4JJavaError) as info:
            rdd_failure(spark, vmp_driver_only.score)
    finally:
        del sys.modules["vmp_driver_only"]
    assert root_cause(info.value) == (
        "the executors cannot import vmp_driver_only: install the package on every worker"
    )


def test_analysis_error_gives_spark_reason_without_plan_or_trace(spark):
    with pytest.raises(AnalysisException) as info:
        spark.range(1).select("incme")
    cause = root_cause(info.value)
    assert "`incme` cannot be resolved" in cause
    assert "\n" not in cause and "JVM stacktrace" not in cause and not cause.endswith(";")


@pytest.mark.parametrize(
    "error, cause",
    [
        (ValueError("boom"), "boom"),
        (ValueError("\nColumn AA not found in DataFrame.\n"), "Column AA not found in DataFrame."),
        (KeyError(), "KeyError"),
        (RuntimeError("first line\nsecond line"), "first line\nsecond line"),
    ],
)
def test_plain_errors_give_their_message(error, cause):
    assert root_cause(error) == cause


def test_refuses_what_is_no_exception():
    with pytest.raises(TypeError, match="takes an exception, not str"):
        root_cause("boom")
