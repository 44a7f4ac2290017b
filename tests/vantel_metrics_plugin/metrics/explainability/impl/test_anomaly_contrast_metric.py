"""Anomaly contrast metric: the adapter around the explainer, and end to end through
MetricManager.evaluate on Spark with a fitted linear regression."""

import importlib.util
import math
import pathlib
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from vantel_metrics_plugin.metrics.explainability.entity.bpca_impute import impute_transfer
from vantel_metrics_plugin.metrics.explainability.impl.anomaly_contrast_metric import (
    ContrastiveAnamoly,
)

MODULE = "vantel_metrics_plugin.metrics.explainability.impl.anomaly_contrast_metric"
TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"

_spec = importlib.util.spec_from_file_location(
    "lc_numpy_reference",
    pathlib.Path(__file__).parents[1]
    / "explainers"
    / "contrastive_anamoly"
    / "lc_numpy_reference.py",
)
reference = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(reference)


def run_configuration(parameters=None, **inner):
    settings = {
        "problem_type": "regression",
        "input_data_type": "structured",
        "label_column": "y",
        "feature_columns": ["a", "b", "c"],
        "explainability": {
            "metrics_configuration": {
                "contrastive_anamoly": parameters or {"sigma_yf": 0.5, "x_scales": [1, 1, 1]}
            }
        },
    }
    settings.update(inner)
    return {"configuration": settings}


def test_names():
    metric = ContrastiveAnamoly()
    assert metric.get_metric_family_type() == "explainability"
    assert metric.get_metric_type() == "contrastive_anamoly"


def test_explanations_are_returned_under_the_metric_type():
    frame = pd.DataFrame({"a": [1.0]})
    response = ["the response"]
    with (
        mock.patch(MODULE + ".ContrastiveAnomalyExplainer") as explainer_cls,
        mock.patch(MODULE + ".MetricLogger") as logger_cls,
    ):
        explainer_cls.return_value.explain.return_value = response
        result = ContrastiveAnamoly().compute_metrics(
            None,
            run_configuration(problem_type="binary"),
            frame,
            None,
            None,
            scoring_fn=len,
            model="ignored",
        )
    assert result == {"contrastive_anamoly": {"explanations": response}}
    assert result["contrastive_anamoly"]["explanations"] is response
    config = explainer_cls.call_args.kwargs["explain_config"]
    assert [t.value for t in config.metric_types] == ["contrastive_anamoly"]
    explainer_cls.return_value.explain.assert_called_once_with(data=frame, scoring_fn=len)
    logger_cls.assert_called_once_with(MODULE)
    logger_cls.return_value.log_info.assert_called_once_with(
        "Evaluating Anomaly Contrast explainer"
    )


def test_without_scoring_function_the_explainer_gets_none():
    with mock.patch(MODULE + ".ContrastiveAnomalyExplainer") as explainer_cls:
        ContrastiveAnamoly().evaluate(None, run_configuration(), "frame")
    explainer_cls.return_value.explain.assert_called_once_with(data="frame", scoring_fn=None)


def test_explainer_errors_end_the_evaluation_after_the_log_line():
    with (
        mock.patch(MODULE + ".MetricLogger") as logger_cls,
        pytest.raises(AttributeError, match="x_scales is a mandatory parameter"),
    ):
        ContrastiveAnamoly().evaluate(None, run_configuration({"sigma_yf": 1}), pd.DataFrame())
    logger_cls.return_value.log_info.assert_called_once_with(
        "Evaluating Anomaly Contrast explainer"
    )


def test_absent_prediction_setting_means_the_prediction_column():
    configuration = run_configuration()
    del configuration["configuration"]["label_column"]
    configuration["configuration"]["feature_columns"] = []
    with pytest.raises(AttributeError) as info:
        ContrastiveAnamoly().evaluate(None, configuration, pd.DataFrame())
    assert str(info.value) == "Missing inputs .Details :['label_column', 'feature_columns']"


@pytest.mark.spark
def test_end_to_end_on_spark_with_a_linear_regression(spark, capsys):
    from sklearn.linear_model import LinearRegression
    from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

    rng = np.random.default_rng(11)
    train = rng.normal(size=(200, 3)) * [1.0, 2.0, 0.5] + [0.0, 1.0, -1.0]
    y_train = train @ [1.5, -0.7, 2.0] + 0.2 + rng.normal(scale=0.3, size=200)
    model = LinearRegression().fit(train, y_train)
    table = np.column_stack([train, y_train])
    mean, std = table.mean(axis=0), table.std(axis=0)
    standardised = (table - mean) / std
    _, _, vt = np.linalg.svd(standardised, full_matrices=False)
    w = vt[:2].T * 0.9
    lc_stats = {
        "mean": mean.reshape(-1, 1).tolist(),
        "std": std.reshape(-1, 1).tolist(),
        "w": w.tolist(),
        "mu": [0.0] * 4,
    }
    x_scales = train.std(axis=0).tolist()
    sigma_yf = float((y_train - model.predict(train)).std())

    records = [[0.1, 1.5, -1.2, 4.0], [2.5, -1.0, 0.0, -3.0], [None, 0.5, -0.8, 1.0]]
    frame = spark.createDataFrame(
        [r + [0.0] for r in records], "a double, b double, c double, y double, prediction double"
    )
    configuration = run_configuration(
        {"sigma_yf": sigma_yf, "x_scales": x_scales, "lc_stats": lc_stats}
    )
    result = MetricManager().evaluate(spark, configuration, frame, scoring_fn=model.predict)
    explanations = result["metrics_result"]["explainability"]["contrastive_anamoly"]["explanations"]

    values = np.array(records, dtype=float)
    filled = impute_transfer(
        (values.T - mean.reshape(-1, 1)) / std.reshape(-1, 1), np.array(w), mu=np.zeros(4)
    )[0] * std.reshape(-1, 1) + mean.reshape(-1, 1)
    values[2, 0] = filled[0, 2]
    assert len(explanations) == 3
    for n, entry in enumerate(explanations):
        expected, _ = reference.lc(
            values[n : n + 1, :3],
            values[n, 3],
            model.predict,
            np.array(x_scales),
            np.array([sigma_yf]),
        )
        for feature, value in zip(["a", "b", "c"], expected):
            if value == 0:
                assert feature not in entry
            elif n == 2 and feature == "a":
                assert math.isnan(entry[feature])
            else:
                assert entry[feature] == value
    assert capsys.readouterr().out.count("finished:itr=") == 3
