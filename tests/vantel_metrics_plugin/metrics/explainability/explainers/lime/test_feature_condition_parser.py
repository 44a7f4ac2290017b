"""LIME feature texts to feature objects, condition grammar, and weight normalisation."""

import math

import pytest
from vantel_metrics_plugin.metrics.explainability.explainers.lime.feature_condition_parser import (
    FeatureConditionParser as Parser,
)
from vantel_metrics_plugin.metrics.explainability.explainers.lime.feature_condition_parser import (
    RelationalExpr,
)

PARSE_ERROR = "An error occurred while computing feature importance for {0}"
OPERATOR_ERROR = "An invalid operator was found in the feature importance expression for {0}"


def feature(text, categorical=False, discretize=True, weight=0.4):
    return Parser.get_feature_object(
        weighted_feature=(text, weight),
        is_categorical=categorical,
        discretize_continuous=discretize,
    )


@pytest.mark.parametrize(
    "text, name, expected_range",
    [
        (
            "0.50 < age <= 1.20",
            "age",
            {"min": "0.50", "min_inclusive": False, "max": "1.20", "max_inclusive": True},
        ),
        ("age <= 1.20", "age", {"max": "1.20", "max_inclusive": True}),
        ("age > 3", "age", {"min": "3", "min_inclusive": False}),
        ("age >= 3", "age", {"min": "3", "min_inclusive": True}),
        ("1 < x > 5", "x", {"min": "5", "min_inclusive": False}),
        ("age <= 1.20 extra words", "age", {"max": "1.20", "max_inclusive": True}),
        ("age <= 1e5", "age", {"max": "1", "max_inclusive": True}),
        ("age <= -0.25", "age", {"max": "-0.25", "max_inclusive": True}),
        ("x < 1.5e-05", "x", {"max": "1.5e-05", "max_inclusive": False}),
        ("<= 5", "", {"max": "5", "max_inclusive": True}),
        ("2020 <= 0.50", "2020", {"max": "0.50", "max_inclusive": True}),
        ("  annual income  < 7", "annual income", {"max": "7", "max_inclusive": False}),
    ],
)
def test_discretised_condition_becomes_range(text, name, expected_range):
    obj = feature(text)
    assert obj.weight == 0.4
    assert obj.feature_name == name
    assert vars(obj.feature_range) == expected_range
    assert not hasattr(obj, "feature_value")


@pytest.mark.parametrize(
    "text, message",
    [
        ("color=red", PARSE_ERROR.format("color=red")),
        ("age", PARSE_ERROR.format("age")),
        ("3 > age", PARSE_ERROR.format("3 > age")),
        ("age <= .5", PARSE_ERROR.format("age <= .5")),
        ("age = 3", OPERATOR_ERROR.format("=")),
        ("3 > age <= 5", OPERATOR_ERROR.format(">")),
        ("age <=> 5", OPERATOR_ERROR.format("<=>")),
    ],
)
def test_bad_conditions_raise_plain_errors(text, message):
    with pytest.raises(Exception) as info:
        feature(text)
    assert type(info.value) is Exception
    assert str(info.value) == message


@pytest.mark.parametrize(
    "text, name, value",
    [
        ("color=red", "color", "red"),
        ("color = red", "color", " red"),
        # Only the first "=" splits: a value that holds "=" stays whole.
        ("formula=a=b", "formula", "a=b"),
        ("empty=", "empty", ""),
    ],
)
def test_categorical_feature_keeps_value(text, name, value):
    obj = feature(text, categorical=True, discretize=True)
    assert (obj.feature_name, obj.feature_value) == (name, value)
    assert not hasattr(obj, "feature_range")


def test_categorical_without_equals_fails_and_plain_numeric_keeps_name():
    with pytest.raises(IndexError):
        feature("color", categorical=True)
    obj = feature("  age ", discretize=False)
    assert vars(obj) == {"weight": 0.4, "feature_name": "age"}


def test_relational_expr_text_form_and_constants():
    expr = Parser.parse_feature_expr("age > 3")
    assert isinstance(expr, RelationalExpr)
    assert str(expr) == (
        "{'left_operand': None, 'left_operator': None, 'feature_name': 'age', "
        "'right_operand': '3', 'right_operator': '>'}"
    )
    assert (RelationalExpr.LT, RelationalExpr.LTE, RelationalExpr.GT, RelationalExpr.GTE) == (
        "<",
        "<=",
        ">",
        ">=",
    )
    for not_text in (None, 5):
        with pytest.raises(TypeError):
            Parser.parse_feature_expr(not_text)


def test_normalize_feature_weights():
    assert Parser.normalize_feature_weights([("a", 0.5), ("b", -1.5)]) == [
        ("a", 0.25),
        ("b", -0.75),
    ]
    assert Parser.normalize_feature_weights([]) == []
    zero = Parser.normalize_feature_weights([("a", 0.0), ("b", 0)])
    assert [n for n, _ in zero] == ["a", "b"] and all(math.isnan(w) for _, w in zero)
    with pytest.raises(TypeError):
        Parser.normalize_feature_weights((("a", 1.0),))
