"""Tree SHAP through the metrics job: job files shipped from data_file_path, the explain table
written, and the merged global explanation with the read-back sample in "/output.json"."""

import base64
import glob
import json
import os
import pickle
from unittest import mock

import numpy as np
import pytest
import shap
from vantel_kep_utils.joblib.jobs.zuna_spark_job import JobStatusRecorder
from vantel_metrics_plugin.core.metrics_run_job import MetricsRunJob

pytestmark = pytest.mark.spark

FEATURES = ["age", "income", "debt"]
MODEL_MODULE = """import pickle


class Model:
    def __init__(self, path):
        with open(path, "rb") as handle:
            self.model = pickle.load(handle)
"""


def test_tree_shap_through_the_metrics_job(spark, tmp_path, shap_frame, shap_models):
    model = shap_models["forest"]
    jobs = tmp_path / "job"
    jobs.mkdir()
    (jobs / "model.py").write_text(MODEL_MODULE)
    with open(jobs / "forest.pkl", "wb") as handle:
        pickle.dump(model, handle)
    data = shap_frame.head(40).assign(prediction=lambda f: model.predict(f[FEATURES]))
    data.to_csv(tmp_path / "scoring.csv", index=False)
    out = str(tmp_path / "out")
    arguments = {
        "metric_configuration": {
            "problem_type": "binary",
            "input_data_type": "structured",
            "label_column": "label",
            "prediction": "prediction",
            "record_id_column": "record_id",
            "feature_columns": FEATURES,
            "explainability": {
                "metrics_configuration": {
                    "shap": {
                        "algorithm": "tree",
                        "aggregation_methods": ["mean_abs", "max_abs"],
                        "model_class": "model.py",
                        "model_file": "forest.pkl",
                        "result_sample_size": 5,
                    }
                }
            },
        },
        "tables": [
            {"type": "training", "db": str(tmp_path), "table": "scoring.csv", "num_partitions": 3},
            {"type": "explain", "db": str(tmp_path), "table": "explanations"},
        ],
        "output_file_path": out,
        "data_file_path": str(jobs),
    }
    job = MetricsRunJob(
        arguments=arguments,
        spark=spark,
        logger=mock.Mock(),
        location_type="storage",
        jdbc_connection_properties={},
        status_recorder=JobStatusRecorder(),
    )
    job.run_job()
    assert [s["status"] for s in job.status_recorder.statuses] == ["STARTED", "FINISHED"]

    (part,) = glob.glob(os.path.join(out, "output.json", "part-*"))
    with open(part) as handle:
        result = json.load(handle)["metrics_result"]["explainability"]["shap"]
    values = np.moveaxis(shap.TreeExplainer(model).shap_values(data[FEATURES]), -1, 0)
    merged = result["global_explanation"]
    assert merged["total_records"] == 40  # the store's write is the one action on the frame
    np.testing.assert_allclose(merged["mean_abs"], np.abs(values).mean(axis=1), rtol=1e-9)
    np.testing.assert_allclose(merged["max_abs"], np.abs(values).max(axis=1), rtol=1e-9)

    assert len(result["explanations"]) == 5
    sample = result["explanations"][0]
    record = json.loads(base64.b64decode(sample["explanation"]))
    np.testing.assert_allclose(record["shap_values"], values[:, sample["record_id"], :], rtol=1e-9)
    stored = spark.read.parquet(str(tmp_path / "explanations"))
    assert stored.count() == 40
    assert stored.schema["record_id"].dataType.simpleString() == "int"
