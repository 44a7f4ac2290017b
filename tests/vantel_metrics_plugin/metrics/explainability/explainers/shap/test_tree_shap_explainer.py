"""Tree SHAP explainer: SHAP's own values in the response layout, the frame it prepares and
what it hands to the library."""

from unittest import mock

import numpy as np
import pytest
import shap
from vantel_metrics_plugin.metrics.explainability.entity.constants import ShapAggregationMethod as M
from vantel_metrics_plugin.metrics.explainability.explainers.shap.tree_shap_explainer import (
    TreeShapExplainer,
)

FEATURES = ["age", "income", "debt"]
TREE = "vantel_metrics_plugin.metrics.explainability.explainers.shap.tree_shap_explainer"


@pytest.mark.parametrize(
    "model_name,problem_type,classes",
    [
        ("forest", "binary", 2),  # SHAP gives N x F x C
        ("boosted", "binary", 1),  # one output (log-odds): N x F
        ("tree", "regression", None),
    ],
)
def test_values_equal_shap(shap_config, shap_frame, shap_models, model_name, problem_type, classes):
    model = shap_models[model_name]
    data = shap_frame.head(6).copy()
    result = TreeShapExplainer(shap_config(problem_type)).explain(data=data, model=model)
    reference = shap.TreeExplainer(model)
    values = reference.shap_values(data[FEATURES])
    expected = np.ravel(reference.expected_value)
    records = result["explanations"]
    if classes is None:
        np.testing.assert_allclose([r["shap_values"] for r in records], values)
        assert type(records[0]["base_values"]) is float
        assert records[0]["base_values"] == pytest.approx(expected[0])
        return
    by_class = np.moveaxis(values, -1, 0) if values.ndim == 3 else values[np.newaxis]
    assert len(records[0]["shap_values"]) == classes
    for i, record in enumerate(records):
        np.testing.assert_allclose(record["shap_values"], by_class[:, i, :])
        assert record["base_values"] == pytest.approx(expected.tolist())
    np.testing.assert_allclose(
        result["global_explanation"]["mean_abs"], np.abs(by_class).mean(axis=1)
    )


def test_initialize_defaults(shap_config):
    explainer = TreeShapExplainer(shap_config())
    explainer.initialize()
    assert (
        explainer.model_output,
        explainer.feature_perturbation,
        explainer.tree_limit,
        explainer.approximate,
        explainer.check_additivity,
    ) == ("raw", "interventional", None, False, True)
    assert explainer.aggregation_methods == [M.MEAN_ABS]
    assert explainer.algorithm is None and explainer.class_names is None


def run_with_library(config, data):
    with mock.patch(TREE + ".TreeExplainer") as library:
        library.return_value.shap_values.return_value = np.zeros((len(data), 3, 2))
        library.return_value.expected_value = np.array([0.4, 0.6])
        result = TreeShapExplainer(config).explain(data=data, model="the model")
    return library, result


@pytest.mark.parametrize(
    "model_output,with_column,gets_y",
    [
        ("log_loss", True, True),
        ("log_loss", False, False),
        ("raw", True, False),
        ("probability", True, False),
    ],
)
def test_prediction_reaches_the_library_only_for_log_loss(
    shap_config, shap_frame, model_output, with_column, gets_y
):
    data = shap_frame.head(3).assign(prediction=["good", "bad", "good"])
    if not with_column:
        data = data.drop(columns="prediction")
    library, _ = run_with_library(shap_config(parameters={"model_output": model_output}), data)
    y = library.return_value.shap_values.call_args.kwargs["y"]
    assert (y is not None) == gets_y
    if gets_y:
        assert y.tolist() == ["good", "bad", "good"]


def test_library_call_and_categorical_columns(shap_config, shap_frame):
    data = shap_frame.head(3).assign(color=["red", "blue", "red"], extra=[1, 2, 3])
    config = shap_config(
        features=["age", "color", "income"],
        categorical_features=["color"],
        parameters={
            "tree_limit": 4,
            "approximate": True,
            "check_additivity": False,
            "model_output": "raw",
            "feature_perturbation": "tree_path_dependent",
        },
    )
    library, result = run_with_library(config, data)
    assert library.call_args.kwargs == {
        "model": "the model",
        "feature_perturbation": "tree_path_dependent",
        "model_output": "raw",
    }
    call = library.return_value.shap_values.call_args.kwargs
    assert list(call["X"].columns) == ["age", "color", "income"]
    assert (call["tree_limit"], call["approximate"], call["check_additivity"]) == (4, True, False)
    assert str(data["color"].dtype) == "category" and str(data["age"].dtype) == "float64"
    assert result["explanations"][0]["feature_values"] == [
        data["age"].iloc[0],
        "red",
        data["income"].iloc[0],
    ]


def test_missing_feature_fails_before_the_model(shap_config, shap_frame):
    with mock.patch(TREE + ".TreeExplainer") as library, pytest.raises(KeyError):
        TreeShapExplainer(shap_config()).explain(data=shap_frame[["age", "income"]], model=None)
    library.assert_not_called()


def test_same_frame_twice_gives_same_response(shap_config, shap_frame, shap_models):
    explainer = TreeShapExplainer(shap_config(parameters={"aggregation_methods": ["max_abs"]}))
    data = shap_frame.head(5)
    assert explainer.explain(data=data, model=shap_models["forest"]) == explainer.explain(
        data=data, model=shap_models["forest"]
    )
