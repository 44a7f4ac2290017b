"""LimeTabularResponse: label choice, weight update and validation, predictions, Others value."""

import types

import numpy as np
import pytest
from vantel_metrics_plugin.common.utils.constants import ProblemType
from vantel_metrics_plugin.metrics.explainability.explainers.lime.tabular_lime_explainer import (
    LimeTabularResponse,
)

FEATURES = ["age", "income", "gender"]
NO_INSIGHT = (
    "Local explanation could not be generated. An attempt to learn the model behavior around the "
    "transaction did not provide any meaningful insights."
)


class FakeExplanation:
    def __init__(self, by_label, scaled_row=(0.0, 0.0, 1.0)):
        self.by_label = by_label
        self.domain_mapper = types.SimpleNamespace(scaled_row=np.array(scaled_row))

    def as_list(self, label=1):
        return list(self.by_label[label])

    def available_labels(self):
        return list(self.by_label)


def response(
    by_label,
    problem=ProblemType.BINARY,
    prediction="yes",
    possible=("no", "yes"),
    label_map=None,
    discretize=True,
    probability=(0.124, 0.876),
    labels=(1,),
    scaled_row=(0.0, 0.0, 1.0),
):
    return LimeTabularResponse(
        lime_explanation=FakeExplanation(by_label, scaled_row),
        problem_type=problem,
        features=FEATURES,
        categorical_features=["gender"],
        numeric_features=["age", "income"],
        prediction=prediction,
        possible_predictions=list(possible),
        label_map=label_map or {},
        discretize_continuous=discretize,
        probability=None if probability is None else list(probability),
        labels=None if labels is None else list(labels),
    )


def test_classification_predictions():
    r = response({1: [("age <= 30.00", 0.3), ("gender=female", -0.1)]})
    first, others = r.predictions
    assert (first.value, first.probability, others.value, others.probability) == (
        "yes",
        0.88,
        "no",
        0.12,
    )
    assert others.explanation_features is None
    names = [
        (f.feature_name, getattr(f, "feature_value", None)) for f in first.explanation_features
    ]
    assert names == [("age", None), ("gender", "female")]
    assert [f.weight for f in first.explanation_features] == [0.75, -0.25]
    assert r.weighted_features == [("age <= 30.00", 0.3), ("gender=female", -0.1)]


@pytest.mark.parametrize("probability", [[0.005, 0.995], np.array([0.005, 0.995])])
def test_probability_rounds_the_exact_binary_value(probability):
    # 0.995 is stored just below 0.995, so it rounds down, also when the cells are NumPy floats.
    first, others = response({1: [("age <= 30.00", 0.3)]}, probability=probability).predictions
    assert (first.probability, others.probability) == (0.99, 0.01)


def test_regression_has_one_prediction():
    r = response(
        {1: [("age <= 30.00", -0.2)]},
        problem=ProblemType.REGRESSION,
        prediction=12.5,
        probability=None,
        labels=None,
    )
    assert len(r.predictions) == 1
    assert (r.predictions[0].value, r.predictions[0].probability) == (12.5, None)


@pytest.mark.parametrize(
    "problem, prediction, possible, expected",
    [
        (ProblemType.BINARY, "yes", ("no", "yes"), "no"),
        (ProblemType.BINARY, "maybe", ("no", "yes"), "Others"),
        (ProblemType.BINARY, "yes", ("yes",), "Others"),
        (ProblemType.MULTICLASS, "yes", ("no", "yes"), "Others"),
        # A float prediction equals its integer label: the other label is the Others value.
        (ProblemType.BINARY, 1.0, (1, 0), 0),
    ],
)
def test_others_value(problem, prediction, possible, expected):
    r = response(
        {1: [("age <= 30.00", 0.3)], 0: [("age <= 30.00", 0.3)]},
        problem=problem,
        prediction=prediction,
        possible=possible,
    )
    assert r.predictions[1].value == expected


@pytest.mark.parametrize(
    "labels, label_map, explained",
    [((1,), {"yes": 0}, 1), ((0, 1), {}, 2), ((0, 1), {"yes": 0}, 0)],
)
def test_label_choice(labels, label_map, explained):
    by_label = {2: [("a < 1", 2.0)], 0: [("a < 1", 0.5)], 1: [("a < 1", 1.0)]}
    r = response(by_label, labels=labels, label_map=label_map)
    assert r.weighted_features == by_label[explained]


def test_missing_label_and_weightless_explanations_fail():
    with pytest.raises(Exception, match="^Could not find explanation for the label 1$"):
        response({0: [("a < 1", 1.0)]})
    for weights in ([], [("age <= 30.00", 0.0)]):
        with pytest.raises(Exception) as info:
            response({1: weights})
        assert str(info.value) == NO_INSIGHT
    with pytest.raises(TypeError):
        response({1: [("a < 1", 1.0)]}, probability=None)


def test_undiscretised_weights_are_scaled_and_sorted():
    r = response(
        {1: [("age", 0.5), ("gender=f", 0.6), ("income", 0.3)]},
        discretize=False,
        scaled_row=(-2.0, 1.0, 1.0),
    )
    assert r.weighted_features == [("age", -1.0), ("gender=f", 0.6), ("income", 0.3)]
    with pytest.raises(Exception, match="Local explanation could not be generated"):
        response({1: [("age", 0.5), ("income", 0.3)]}, discretize=False, scaled_row=(0.0, 0.0, 1.0))


@pytest.mark.parametrize(
    "weights, dominate", [((0.3, -0.3), False), ((0.2, -0.3), True), ((0.5, -0.3), False)]
)
def test_negative_weights_dominate(weights, dominate):
    r = response({1: [("age <= 1.00", weights[0]), ("income <= 1.00", weights[1])]})
    assert r.negative_weights_dominate() is dominate
