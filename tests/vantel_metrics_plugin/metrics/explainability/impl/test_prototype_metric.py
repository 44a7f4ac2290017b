"""Prototype metric: the adapter around the prototype explainer, its error entry, and end to end
through MetricManager.evaluate on Spark with a scikit-learn classifier and the real selection."""

import json
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from vantel_metrics_plugin.metrics.explainability.impl.prototype_metric import PrototypeMetric

MODULE = "vantel_metrics_plugin.metrics.explainability.impl.prototype_metric"
TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"
FEATURES = ["sepal_length", "sepal_width", "petal_length", "petal_width"]


def run_configuration(**inner):
    settings = {
        "input_data_type": "structured",
        "problem_type": "multiclass",
        "feature_columns": FEATURES,
        "label_column": "species",
        "explainability": {"metrics_configuration": {"protodash": {"prototype_count": 3}}},
    }
    settings.update(inner)
    return {"configuration": settings}


def test_names():
    metric = PrototypeMetric()
    assert (
        metric.get_metric_family_type(),
        metric.get_metric_type(),
        metric.get_explanation_type(),
    ) == ("explainability", "protodash", "local")


def test_the_explainers_list_is_returned_under_explanations():
    with (
        mock.patch(MODULE + ".PrototypeExplainer") as explainer_cls,
        mock.patch(MODULE + ".MetricLogger") as logger_cls,
    ):
        explainer_cls.return_value.explain.return_value = ["answer"]
        result = PrototypeMetric().compute_metrics(
            None, run_configuration(), "frame", training_data="rows", scoring_fn=len
        )
    assert result == {"protodash": {"explanations": ["answer"]}}
    config = explainer_cls.call_args.kwargs["explain_config"]
    assert [t.value for t in config.metric_types] == [
        "protodash"
    ] and config.training_data == "rows"
    explainer_cls.return_value.explain.assert_called_once_with("frame")
    logger_cls.assert_called_once_with(MODULE)
    logger_cls.return_value.log_info.assert_called_once_with("Evaluating prototype explainer")
    logger_cls.return_value.log_warning.assert_not_called()


@pytest.mark.parametrize(
    "kwargs, reason",
    [
        ({}, "Training data cannot be empty"),
        ({"training_data": pd.DataFrame({"sepal_length": [1.0]})}, "'species'"),
    ],
)
def test_failures_become_the_error_entry(kwargs, reason, capsys):
    with mock.patch(MODULE + ".MetricLogger") as logger_cls:
        result = PrototypeMetric().evaluate(None, run_configuration(), None, **kwargs)
    message = "Unable to run prototype explainer.Reason:" + reason
    assert result == {"protodash": {"error_msg": message}}
    logger_cls.return_value.log_warning.assert_called_once_with(message)
    assert reason in capsys.readouterr().err


@pytest.mark.spark
def test_end_to_end_on_spark_with_a_classifier(spark):
    from sklearn.datasets import load_iris
    from sklearn.linear_model import LogisticRegression
    from vantel_metrics_plugin.core.metric_orchestrator import MetricManager
    from vantel_metrics_plugin.metrics.explainability.explainers.protodash.protodash_algo import (
        HeuristicSetSelection,
    )

    iris = load_iris()
    names = np.array(["setosa", "versicolor", "virginica"])
    training = pd.DataFrame(iris.data, columns=FEATURES).assign(species=names[iris.target])
    model = LogisticRegression(max_iter=500).fit(training[FEATURES], training["species"])
    records = training.iloc[[0, 60, 120]][FEATURES].reset_index(drop=True)
    records["prediction"] = model.predict(records[FEATURES])
    frame = spark.createDataFrame(records)

    configuration = run_configuration()
    result = MetricManager().evaluate(
        spark,
        configuration,
        frame,
        training_data=spark.createDataFrame(training),
        scoring_fn=model.predict,
    )
    answers = result["metrics_result"]["explainability"]["protodash"]["explanations"]
    json.dumps(answers)
    assert len(answers) == 3
    # One explanation per predicted label, for the rows of that label together.
    configuration["configuration"]["explainability"]["metrics_configuration"]["protodash"].update(
        explain_row_wise=False, drop_na=False
    )
    grouped = MetricManager().evaluate(spark, configuration, frame, training_data=training)
    groups = grouped["metrics_result"]["explainability"]["protodash"]["explanations"]
    assert [g["prototypes"]["values"][0][4] for g in groups] == list(
        dict.fromkeys(records["prediction"])
    )
    codes = {name: code for code, name in enumerate(names)}
    for (_, record), answer in zip(records.iterrows(), answers):
        prototypes = answer["prototypes"]
        assert prototypes["fields"] == FEATURES + ["species", "Weights"]
        assert all(row[4] == record["prediction"] for row in prototypes["values"])
        assert sum(row[5] for row in prototypes["values"]) == pytest.approx(1.0)
        # The same selection made directly on the encoded rows of the predicted label.
        x = np.array([record[FEATURES].tolist() + [codes[record["prediction"]]]], dtype=float)
        same = training[training["species"] == record["prediction"]]
        y = np.column_stack(
            [same[FEATURES].to_numpy(), np.full(len(same), codes[record["prediction"]])]
        )
        weights, positions, _ = HeuristicSetSelection(x, y, m=3)
        chosen = sorted(zip(weights, positions.tolist()), reverse=True)
        assert [row[:4] for row in prototypes["values"]] == [y[p, :4].tolist() for _, p in chosen]
        assert answer["feature_weights"]["fields"] == FEATURES
        assert all(0.0 <= w <= 1.0 for row in answer["feature_weights"]["values"] for w in row)
