"""The metrics job's "/output.json": a new result replaces the previous one whole, and a failed
or killed write leaves the previous one readable."""

import glob
import json
import os
import subprocess
import sys
from unittest import mock

import pytest
from vantel_metrics_plugin.core.metrics_run_job import MetricsRunJob

pytestmark = pytest.mark.spark


def save(spark, result, path):
    job = MetricsRunJob(arguments={}, spark=spark)
    job._MetricsRunJob__save_metric_data(json.dumps(result), path)


def read(path):
    parts = glob.glob(os.path.join(path, "part-*"))
    assert len(parts) == 1, parts
    with open(parts[0]) as handle:
        return json.load(handle)


def test_new_result_replaces_the_previous_and_leaves_nothing_beside(spark, tmp_path):
    path = str(tmp_path / "output.json")
    save(spark, {"run": 1}, path)
    assert read(path) == {"run": 1}
    save(spark, {"run": 2}, path)
    assert read(path) == {"run": 2}
    assert sorted(os.listdir(tmp_path)) == ["output.json"]


def test_failed_write_keeps_the_previous_result(spark, tmp_path):
    path = str(tmp_path / "output.json")
    save(spark, {"run": 1}, path)
    real_json = type(spark.range(1).write).json

    def write_then_fail(writer, target, *args, **kwargs):
        real_json(writer, target, *args, **kwargs)
        raise RuntimeError("disk full")

    with mock.patch("pyspark.sql.readwriter.DataFrameWriter.json", write_then_fail):
        with pytest.raises(RuntimeError, match="disk full"):
            save(spark, {"run": 2}, path)
    assert read(path) == {"run": 1}
    assert sorted(os.listdir(tmp_path)) == ["output.json"]


KILLED_WRITE = """
import json, os, signal, sys
from pyspark.sql import SparkSession
from pyspark.sql.readwriter import DataFrameWriter
from vantel_metrics_plugin.core.metrics_run_job import MetricsRunJob

spark = SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false").getOrCreate()
job = MetricsRunJob(arguments={}, spark=spark)
path = sys.argv[1]
job._MetricsRunJob__save_metric_data(json.dumps({"run": 1}), path)
real_json = DataFrameWriter.json

def write_then_die(writer, target, *args, **kwargs):
    real_json(writer, target, *args, **kwargs)
    os.kill(os.getpid(), signal.SIGKILL)

DataFrameWriter.json = write_then_die
job._MetricsRunJob__save_metric_data(json.dumps({"run": 2}), path)
"""


def test_kill_after_writing_keeps_the_previous_result(tmp_path):
    path = str(tmp_path / "output.json")
    run = subprocess.run(
        [sys.executable, "-c", KILLED_WRITE, path], capture_output=True, text=True, timeout=300
    )
    assert run.returncode == -9, run.stderr[-3000:]
    assert read(path) == {"run": 1}
