#!/usr/bin/env python3
"""Evaluates fairness and data drift in-process on the sample credit-scoring table through
MetricManager.evaluate, and prints the result as JSON.

    python samples/evaluate_sample.py   (in the checkout, with .venv activated)

The drift family checks the table against the constraint document learned from it
(samples/drift_constraints.json, made by scripts/make_drift_constraints.py).
"""

import json
import os

from pyspark.sql import SparkSession
from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

SAMPLES = os.path.dirname(os.path.abspath(__file__))
FEATURES = [
    "sex",
    "age",
    "foreign_worker",
    "purpose",
    "housing",
    "income",
    "employment_years",
    "duration_months",
    "credit_amount",
    "existing_credits",
]

run_configuration = {
    "configuration": {
        "problem_type": "binary",
        "label_column": "label",
        "prediction": "prediction",
        "probability": "probability",
        "feature_columns": FEATURES,
        "categorical_columns": ["sex", "foreign_worker", "purpose", "housing"],
        "fairness": {
            "favourable_label": ["good"],
            "protected_attributes": [
                {"feature": "sex", "reference_group": ["male"]},
                {"feature": "age", "reference_group": [[26, 75]]},
            ],
            "metrics_configuration": {
                "statistical_parity_difference": {"features": [["sex"], ["age"]]},
            },
        },
        "drift": {"metrics_configuration": {"data_drift": {}}},
    },
    # The drift measure reads its column roles from the top level.
    "feature_columns": FEATURES,
    "record_id_column": "record_id",
    "record_timestamp_column": None,
}


def main():
    spark = SparkSession.builder.master("local[2]").getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    try:
        scoring_frame = spark.read.csv(
            os.path.join(SAMPLES, "credit_scoring.csv"), header=True, inferSchema=True
        )
        with open(os.path.join(SAMPLES, "drift_constraints.json"), encoding="utf-8") as handle:
            constraints = json.load(handle)
        result = MetricManager().evaluate(
            spark, run_configuration, scoring_frame, data_drift_constraints=constraints
        )
        # {"metrics_result": {"fairness": {...}, "drift": {...}}}
        print(json.dumps(result, indent=2))
    finally:
        spark.stop()


if __name__ == "__main__":
    main()
