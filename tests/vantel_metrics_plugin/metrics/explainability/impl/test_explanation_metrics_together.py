"""The three explanation metrics and the custom-quality family in one manager run on Spark, with
scikit-learn models fitted here.

A run configuration holds one problem type and one scoring function: the anomaly contrast metric
explains regressions only and calls the scoring function with a feature matrix, while the LIME
score metric explains the classifier through (records, meta values). So the classifier's metrics
run together in one evaluation and the regression's in a second one over the same Spark frame;
each is checked against the same metric run alone, which catches metrics of one run disturbing
each other through the shared configuration or named arguments."""

import importlib
import json
from collections import OrderedDict
from unittest import mock

import numpy as np
import pandas as pd
import pytest

pytestmark = pytest.mark.spark

FEATURES = ["a", "b", "c"]
QUALITY = {
    "custom_quality_metric": {"metrics_configuration": {"user_accuracy": {}, "user_roc_area": {}}}
}
QUALITY_RESULT = {
    "custom_quality_metric": {
        "metrics": {"user_accuracy": 0.95386, "user_roc_area": 0.96496},
        "sources": [],
    }
}


def numeric_training_statistics(frame, class_labels):
    """Statistics of numeric training columns in the layout the tabular LIME explainer reads,
    quartile bins, through JSON as a stored document would give them."""
    names = [
        "d_means",
        "d_maxs",
        "d_mins",
        "d_stds",
        "d_bins",
        "feature_values",
        "feature_frequencies",
        "stds",
        "maxs",
        "categorical_counts",
        "categorical_columns_encoding_mapping",
    ]
    stats = {name: {} for name in names}
    for i, name in enumerate(FEATURES):
        values = frame[name].to_numpy(dtype=float)
        edges = np.unique(np.percentile(values, [25, 50, 75]))
        bins = [values[np.searchsorted(edges, values) == b] for b in range(len(edges) + 1)]
        stats["d_bins"][i] = edges.tolist()
        stats["d_means"][i] = [float(v.mean()) for v in bins]
        stats["d_stds"][i] = [float(v.std()) + 1e-11 for v in bins]
        stats["d_mins"][i] = [float(values.min())] + edges.tolist()
        stats["d_maxs"][i] = edges.tolist() + [float(values.max())]
        stats["feature_values"][i] = list(range(len(bins)))
        stats["feature_frequencies"][i] = [len(v) for v in bins]
        stats["stds"][i] = float(values.std())
        stats["maxs"][i] = float(values.max())
    stats["class_labels"] = list(class_labels)
    return json.loads(json.dumps(stats))


@pytest.fixture(scope="module")
def scene(spark):
    from sklearn.linear_model import LinearRegression, LogisticRegression

    rng = np.random.default_rng(5)
    columns = rng.normal(size=(300, 3)) * [1.0, 2.0, 0.5]
    training = pd.DataFrame(columns, columns=FEATURES)
    training["y"] = columns @ [1.5, -0.7, 2.0] + 0.3 + rng.normal(scale=0.3, size=300)
    training["grade"] = np.where(
        columns @ [1.0, 0.5, -1.0] + rng.normal(scale=0.5, size=300) > 0, "pass", "fail"
    )
    linear = LinearRegression().fit(training[FEATURES].to_numpy(), training["y"])
    logistic = LogisticRegression(max_iter=500).fit(training[FEATURES], training["grade"])

    records = pd.DataFrame(rng.normal(size=(4, 3)) * [1.0, 2.0, 0.5], columns=FEATURES)
    records["y"] = linear.predict(records[FEATURES].to_numpy()) + [
        0.1,
        6.0,
        -0.2,
        -5.0,
    ]  # two anomalies
    records["grade"] = logistic.predict(records[FEATURES])
    probabilities = logistic.predict_proba(records[FEATURES])
    records["prediction"] = logistic.classes_[probabilities.argmax(axis=1)]
    records["probability"] = probabilities.tolist()
    records["predicted_y"] = linear.predict(records[FEATURES].to_numpy())
    frame = spark.createDataFrame(
        records,
        "a double, b double, c double, y double, grade string, prediction string, "
        "probability array<double>, predicted_y double",
    )

    def classify(data, meta_values):
        p = logistic.predict_proba(data[FEATURES])
        return logistic.classes_[p.argmax(axis=1)], p

    return {
        "training": training,
        "linear": linear,
        "records": records,
        "frame": frame,
        "classify": classify,
        "statistics": numeric_training_statistics(training, logistic.classes_),
        "sigma_yf": float((training["y"] - linear.predict(training[FEATURES].to_numpy())).std()),
        "x_scales": training[FEATURES].std().tolist(),
    }


def classification_configuration(scene, metrics, families=QUALITY):
    settings = {
        "problem_type": "binary",
        "input_data_type": "structured",
        "label_column": "grade",
        "feature_columns": FEATURES,
        "explainability": {
            "training_statistics": scene["statistics"],
            "metrics_configuration": metrics,
        },
    }
    settings.update(families)
    return {"configuration": settings}


def regression_configuration(scene, families=QUALITY):
    settings = {
        "problem_type": "regression",
        "input_data_type": "structured",
        "label_column": "y",
        "prediction": "predicted_y",
        "feature_columns": FEATURES,
        "explainability": {
            "metrics_configuration": {
                "contrastive_anamoly": {
                    "sigma_yf": scene["sigma_yf"],
                    "x_scales": scene["x_scales"],
                }
            }
        },
    }
    settings.update(families)
    return {"configuration": settings}


def test_classifier_metrics_and_quality_family_in_one_run(spark, scene):
    from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

    explanation_metrics = {"lime": {}, "protodash": {"prototype_count": 3}}
    arguments = {
        "scoring_fn": scene["classify"],
        "training_data": spark.createDataFrame(scene["training"]),
    }
    result = MetricManager().evaluate(
        spark, classification_configuration(scene, explanation_metrics), scene["frame"], **arguments
    )
    json.dumps(result)
    families = result["metrics_result"]
    assert families["custom_quality_metric"] == QUALITY_RESULT
    explained = families["explainability"]
    assert sorted(explained) == ["lime", "protodash"]
    for metric_type, parameters in explanation_metrics.items():
        assert list(explained[metric_type]) == ["explanations"]
        assert len(explained[metric_type]["explanations"]) == len(scene["records"])
        alone = MetricManager().evaluate(
            spark,
            classification_configuration(scene, {metric_type: parameters}, families={}),
            scene["frame"],
            **arguments,
        )
        assert explained[metric_type] == alone["metrics_result"]["explainability"][metric_type]

    for (_, record), lime, prototypes in zip(
        scene["records"].iterrows(),
        explained["lime"]["explanations"],
        explained["protodash"]["explanations"],
    ):
        first, others = lime["predictions"]
        assert first["value"] == record["prediction"] and others["value"] != record["prediction"]
        assert first["probability"] == round(max(record["probability"]), 2)
        weights = first["explanation_features"]
        assert {w["feature_name"] for w in weights} == set(FEATURES)
        assert sum(abs(w["weight"]) for w in weights) == pytest.approx(1.0)
        assert prototypes["prototypes"]["fields"] == FEATURES + ["grade", "Weights"]
        rows = prototypes["prototypes"]["values"]
        assert rows and all(row[3] == record["prediction"] for row in rows)


def test_regression_metric_and_quality_family_in_one_run(spark, scene, capsys):
    from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

    result = MetricManager().evaluate(
        spark, regression_configuration(scene), scene["frame"], scoring_fn=scene["linear"].predict
    )
    json.dumps(result)
    families = result["metrics_result"]
    assert families["custom_quality_metric"] == QUALITY_RESULT
    assert list(families["explainability"]) == ["contrastive_anamoly"]
    assert list(families["explainability"]["contrastive_anamoly"]) == ["explanations"]
    explanations = families["explainability"]["contrastive_anamoly"]["explanations"]
    alone = MetricManager().evaluate(
        spark,
        regression_configuration(scene, families={}),
        scene["frame"],
        scoring_fn=scene["linear"].predict,
    )
    assert (
        explanations
        == alone["metrics_result"]["explainability"]["contrastive_anamoly"]["explanations"]
    )
    # The two records pushed off the fitted line carry the largest attributions.
    sizes = [sum(abs(v) for v in entry.values()) for entry in explanations]
    assert sorted(range(4), key=sizes.__getitem__)[2:] in ([1, 3], [3, 1])
    assert capsys.readouterr().out.count("finished:itr=") == 8


TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"
IMPL = "vantel_metrics_plugin.metrics.explainability.impl."


@pytest.mark.parametrize(
    "module, class_name",
    [
        ("lime_score_metric", "LimeScoreMetric"),
        ("prototype_metric", "PrototypeMetric"),
        ("anomaly_contrast_metric", "ContrastiveAnamoly"),
    ],
)
@pytest.mark.parametrize(
    "kwargs, message",
    [
        (
            {"configuration": OrderedDict()},
            TYPE_ERROR.format("configuration", "dict", "collections.OrderedDict"),
        ),
        (
            {"configuration": {}, "evaluation_request": []},
            TYPE_ERROR.format("evaluation_request", "dict", "list"),
        ),
        (
            {"configuration": [], "evaluation_request": []},
            TYPE_ERROR.format("configuration", "dict", "list"),
        ),
        ({"configuration": {}, "sources": ()}, TYPE_ERROR.format("sources", "list", "tuple")),
    ],
)
def test_argument_types_are_checked_before_anything_runs(module, class_name, kwargs, message):
    metric_class = getattr(importlib.import_module(IMPL + module), class_name)
    with (
        mock.patch(IMPL + module + ".MetricLogger") as logger_cls,
        pytest.raises(TypeError) as info,
    ):
        metric_class().evaluate(None, data_frame=None, **kwargs)
    assert str(info.value) == message
    logger_cls.assert_not_called()
    with pytest.raises(TypeError):
        metric_class().evaluate(None, {})
