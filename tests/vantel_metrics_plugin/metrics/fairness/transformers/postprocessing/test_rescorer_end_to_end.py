"""End to end: the fair-score transformer fitted through MetricManager and the training job, its
pickle loaded in a new process, and the fairness criterion met on a biased table."""

import importlib
import json
import os
import pickle
import subprocess
import sys
import textwrap
from unittest import mock

import numpy as np
import pytest
from biased_table import biased_frame
from pyspark.sql import functions as F

TOOLKIT = "brevic_spark_toolkit.fairness.algorithms.postprocessing.fair_score_transformer"
importlib.import_module(TOOLKIT)
rescorer = importlib.import_module(
    "vantel_metrics_plugin.metrics.fairness.transformers.postprocessing.rescorer"
)
orchestrator = importlib.import_module("vantel_metrics_plugin.core.metric_orchestrator")

EPSILON = 0.03
COLUMNS = {"probabilities": "r", "protected": "A", "label": "y"}


@pytest.fixture(scope="module")
def biased(spark):
    return biased_frame(spark, seed=7)


def configuration(criteria):
    params = {"epsilon": EPSILON, "criteria": criteria, "iterMax": 300.0}
    return {
        "configuration": {
            "fairness": {
                "metrics_configuration": {
                    "KEPFairScoreTransformer": {"params": params, "features": COLUMNS}
                }
            }
        }
    }


def worst_gap(frame, col, weight=None):
    """Largest gap between a group's (weighted) mean of `col` and the overall one."""
    w = F.lit(1.0) if weight is None else weight
    mean = F.sum(w * F.col(col)) / F.sum(w)
    total = frame.select(mean).head()[0]
    return max(abs(r.m - total) for r in frame.groupBy("A").agg(mean.alias("m")).collect())


@pytest.mark.parametrize("criteria", ["MSP", "MEO"])
def test_fit_transformer_meets_the_criterion(spark, biased, tmp_path, criteria):
    checkpoints = tmp_path / "cp"
    fitted = orchestrator.MetricManager().fit_transformer(
        spark, configuration(criteria), biased, checkpoint_dir=str(checkpoints)
    )
    assert isinstance(fitted, rescorer.KEPFairScoreTransformer)
    assert not checkpoints.exists() or not any(checkpoints.rglob("rdd-*"))
    out = fitted.predict_proba(spark, biased, COLUMNS)
    weights = [None] if criteria == "MSP" else [F.col("r"), 1 - F.col("r")]
    for w in weights:
        assert worst_gap(biased, "r", w) > 0.15
        assert worst_gap(out, "r_transformed", w) <= EPSILON * 1.2
    assert 0.0 <= fitted.score(spark, biased, COLUMNS) <= 1.0


def test_training_job_pickle_predicts_in_a_new_process(spark, biased, tmp_path):
    from vantel_kep_utils.joblib.jobs.zuna_spark_job import JobStatusRecorder
    from vantel_metrics_plugin.core.transformer_training_job import TransformerTrainingJob

    biased.toPandas().to_csv(tmp_path / "scored.csv", index=False)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    args = {
        "metric_configuration": configuration("MSP")["configuration"],
        "tables": [{"type": "training", "db": str(tmp_path), "table": "scored.csv"}],
        "output_file_path": str(out_dir),
    }
    job = TransformerTrainingJob(
        arguments=args, spark=spark, logger=mock.Mock(), status_recorder=JobStatusRecorder()
    )
    job.run_job()
    pkl = out_dir / "transformer.pkl"
    fitted = pickle.loads(pkl.read_bytes())
    rows = [(r.r, r.A, r.y) for r in biased.limit(25).collect()]
    expected = [
        r.r_transformed
        for r in fitted.predict_proba(
            spark, spark.createDataFrame(rows, ["r", "A", "y"]), COLUMNS
        ).collect()
    ]

    script = textwrap.dedent(f"""
        import json, pickle
        from pyspark.sql import SparkSession
        spark = (SparkSession.builder.master("local[1]")
                 .config("spark.ui.enabled", "false").getOrCreate())
        t = pickle.load(open({str(pkl)!r}, "rb"))
        df = spark.createDataFrame({rows!r}, ["r", "A", "y"])
        cols = {COLUMNS!r}
        print(json.dumps([[r.r_transformed for r in t.predict_proba(spark, df, cols).collect()],
                          t.score(spark, df, cols)]))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300
    )
    assert done.returncode == 0, done.stderr[-2000:]
    got, accuracy = json.loads(done.stdout.strip().splitlines()[-1])
    np.testing.assert_allclose(got, expected, rtol=1e-12)
    assert 0.0 <= accuracy <= 1.0
