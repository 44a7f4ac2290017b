"""Explanation entities: configuration, base explainer, records and schemas, constants, imputer."""

import json
import pickle

import numpy as np
import pytest
from vantel_metrics_plugin.common.utils.constants import (
    ExplainabilityMetricType,
    InputDataType,
    ProblemType,
)
from vantel_metrics_plugin.metrics.explainability.entity.bpca_impute import impute_transfer
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.entity.training_data import TrainingData
from vantel_metrics_plugin.metrics.explainability.explainers.base_explainer import BaseExplainer

from vantel_metrics_plugin.metrics.explainability.entity import constants
from vantel_metrics_plugin.metrics.explainability.entity import explain_response as resp


def test_config_defaults_and_members():
    config = ExplainConfig(
        input_data_type="structured",
        problem_type="binary",
        features=["a", "b", "c"],
        categorical_features=None,
        training_stats={},
        metric_types=["lime"],
    )
    assert config.input_data_type is InputDataType.STRUCTURED
    assert config.problem_type is ProblemType.BINARY
    assert config.metric_types == [ExplainabilityMetricType.LIME]
    assert (config.prediction_column, config.probability_column) == ("prediction", "probability")
    assert config.categorical_features == [] and config.meta_fields == []
    assert config.parameters == {} and config.features_schema == {}
    assert (
        config.label_column is None
        and config.record_id_column is None
        and config.training_data is None
    )
    config.categorical_features = ["b"]
    assert config.numeric_features == ["a", "c"]
    assert config.features_indexes == {"a": 0, "b": 1, "c": 2}
    config.metric_types = ["shap", ExplainabilityMetricType.PROTODASH]
    assert config.metric_types == [
        ExplainabilityMetricType.SHAP,
        ExplainabilityMetricType.PROTODASH,
    ]
    with pytest.raises(ValueError):
        ExplainConfig(problem_type="ordinal")


def test_load_keeps_only_what_explainers_need():
    run = {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "regression",
            "feature_columns": ["x", "y"],
            "categorical_columns": ["y"],
            "label_column": "target",
            "prediction": "pred",
            "probability": "proba",
            "explainability": {
                "training_statistics": {"stds": {"0": 1.0}},
                "metrics_configuration": {"shap": {"algorithm": "kernel"}, "other": {}},
            },
        },
        "jdbc_connection_properties": {"password": "secret"},
        "storage": {"credentials": "secret"},
    }
    config = ExplainConfig.load(run)
    assert config.problem_type is ProblemType.REGRESSION
    assert (config.features, config.categorical_features) == (["x", "y"], ["y"])
    assert (config.prediction_column, config.probability_column, config.label_column) == (
        "pred",
        "proba",
        "target",
    )
    assert config.parameters == {"shap": {"algorithm": "kernel"}, "other": {}}
    assert config.metric_types == [ExplainabilityMetricType.SHAP]
    assert config.training_stats == {"stds": {"0": 1.0}}
    dumped = pickle.dumps(config)
    assert b"secret" not in dumped
    again = pickle.loads(dumped)
    assert again.problem_type is ProblemType.REGRESSION and again.features == ["x", "y"]
    bare = ExplainConfig.load({"configuration": {}})
    assert (bare.prediction_column, bare.probability_column) == ("prediction", "probability")
    assert bare.parameters == {} and bare.metric_types == []


def test_get_stats_keys_positions_and_category_texts():
    stats = {
        "maxs": {"0": 3.0, "1": 4.0},
        "categorical_counts": {"1": {1: 5, "b": 2}},
        "class_labels": [0, 1],
    }
    config = ExplainConfig(features=["a", "b"], training_stats=stats)
    out = config.get_stats(["maxs", "categorical_counts", "class_labels", "absent"])
    assert out == {
        "maxs": {0: 3.0, 1: 4.0},
        "categorical_counts": {1: {"1": 5, "b": 2}},
        "class_labels": [0, 1],
        "absent": None,
    }
    out["categorical_counts"][1]["c"] = 1
    out["extra"] = 1
    assert stats["categorical_counts"] == {"1": {1: 5, "b": 2}}


class Echo(BaseExplainer):
    def is_supported(self):
        return True

    def initialize(self):
        self.initialized = getattr(self, "initialized", 0) + 1

    def explain_data(self, data, **kwargs):
        return {"data": data, "kwargs": kwargs}


def test_base_explainer_runs_initialize_then_explain_data():
    config = ExplainConfig()
    explainer = Echo(config)
    assert explainer.config is config
    assert not hasattr(explainer, "initialized")
    assert explainer.explain(data=[1], scoring_fn=len) == {
        "data": [1],
        "kwargs": {"scoring_fn": len},
    }
    assert explainer.explain([2]) == {"data": [2], "kwargs": {}}
    assert explainer.initialized == 2
    with pytest.raises(TypeError):
        BaseExplainer(config)


def test_schemas_dump_plain_maps():
    from vantel_metrics_plugin.metrics.explainability.explainers.lime.feature_condition_parser import (
        FeatureConditionParser,
    )

    obj = FeatureConditionParser.get_feature_object(
        weighted_feature=("age <= 3.00", np.float64(-0.5)),
        is_categorical=False,
        discretize_continuous=True,
    )
    lime = resp.LimeExplanation(
        predictions=[
            resp.Prediction(
                value=np.str_("yes"), explanation_features=[obj], probability=np.float64(0.88)
            ),
            resp.Prediction(value="no", explanation_features=None, probability=0.12),
        ]
    )
    dumped = resp.LimeExplanationSchema().dump(lime)
    assert dumped == {
        "predictions": [
            {
                "value": "yes",
                "explanation_features": [
                    {
                        "weight": -0.5,
                        "feature_name": "age",
                        "feature_range": {"max": "3.00", "max_inclusive": True},
                    }
                ],
                "probability": 0.88,
            },
            {"value": "no", "probability": 0.12},
        ]
    }
    assert type(dumped["predictions"][0]["value"]) is str
    error = resp.Error(
        code="KRVES1001E", message="m", target=resp.ErrorTarget("field", "lime"), vals=["t"]
    )
    expected_error = {
        "error": {
            "code": "KRVES1001E",
            "message": "m",
            "target": {"type": "field", "name": "lime"},
            "vals": ["t"],
        }
    }
    assert resp.LimeExplanationSchema().dump(resp.LimeExplanation(error=error)) == expected_error
    assert (
        resp.ImageExplainResponseSchema().dump(resp.LimeExplanation(error=error)) == expected_error
    )
    contrastive = resp.ContrastiveExplanation(
        pertinent_positive=resp.PertinentPositive(
            [resp.ExplanationFeature(feature_name="a", feature_value=np.int64(1), importance=0.5)]
        ),
        pertinent_negative=resp.PertinentNegative(
            features=[], prediction="no", probability=None, is_pn_closest_point_to_pp=False
        ),
    )
    dumped = resp.ContrastiveExplanationSchema().dump(contrastive)
    assert dumped == {
        "pertinent_positive": {
            "features": [{"feature_name": "a", "feature_value": 1, "importance": 0.5}]
        },
        "pertinent_negative": {
            "features": [],
            "prediction": "no",
            "is_pn_closest_point_to_pp": False,
        },
    }
    image = resp.ImageExplainResponse(
        input_features=[{"a": np.arange(2)}], predictions=[{"value": 1}]
    )
    assert json.loads(json.dumps(resp.ImageExplainResponseSchema().dump(image))) == {
        "input_features": [{"a": [0, 1]}],
        "predictions": [{"value": 1}],
    }
    with pytest.raises(TypeError):
        resp.Prediction(value=1, unknown=2)


def test_constants():
    assert [m.value for m in constants.LimeFeatureSelection] == [
        "forward_selection",
        "highest_weights",
        "lasso_path",
        "none",
        "auto",
    ]
    assert constants.LimeFeatureSelection("auto") is constants.LimeFeatureSelection.AUTO
    assert constants.ShapAggregationMethod.values() == ["mean_abs", "max_abs", "mean_sq"]
    assert constants.ShapAlgorithm("tree") is constants.ShapAlgorithm.TREE
    assert constants.ExplanationType.LOCAL.value != constants.ExplanationType.GLOBAL.value
    assert len(list(constants.ImageHeuristic)) == 3
    assert constants.FEATURES_COUNT == 10
    assert TrainingData().data is None


def test_impute_transfer_fills_only_missing_cells():
    rng = np.random.RandomState(0)
    w = rng.randn(4, 2)
    mu = np.array([1.0, -1.0, 0.5, 2.0])
    full = w @ rng.randn(2, 5) + mu[:, None]
    x = full.copy()
    x[1, 0] = x[3, 2] = np.nan
    x[:, 4] = np.nan
    filled, latent = impute_transfer(x, w, mu=mu)
    assert filled.shape == x.shape and latent.shape == (2, 5)
    observed = ~np.isnan(x)
    np.testing.assert_array_equal(filled[observed], x[observed])
    # Cells of a record lying on the model come back exactly; a fully missing record gets the mean.
    np.testing.assert_allclose(filled[:, :4], full[:, :4], atol=1e-9)
    np.testing.assert_allclose(filled[:, 4], mu)
    with pytest.raises(ValueError):
        impute_transfer(x, w[:3], mu=mu)
