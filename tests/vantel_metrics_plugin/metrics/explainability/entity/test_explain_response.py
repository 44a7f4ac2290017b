"""Schema dumps walk a caller's values: a value that holds itself or nests beyond Python's
recursion limit raises RecursionError, as the same walk in Python would, and never takes the
process down."""

import sys

import pytest

from vantel_metrics_plugin.metrics.explainability.entity import explain_response as resp


def self_holding_list():
    loop = []
    loop.append(loop)
    return loop


def self_holding_map():
    loop = {"k": 1}
    loop["self"] = loop
    return loop


def deep_list(depth=100_000):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def self_holding_record():
    record = resp.ExplanationFeature(feature_name="a")
    record.feature_value = [record]
    return record


@pytest.mark.parametrize(
    "value, message",
    [
        (self_holding_list(), "Circular reference detected in a schema dump"),
        (self_holding_map(), "Circular reference detected in a schema dump"),
        (self_holding_record(), "Circular reference detected in a schema dump"),
        (deep_list(), "maximum recursion depth exceeded"),
    ],
    ids=["list", "map", "record", "deep"],
)
def test_prediction_values_that_never_end_raise(value, message):
    explanation = resp.LimeExplanation(predictions=[resp.Prediction(value=value, probability=0.5)])
    with pytest.raises(RecursionError, match=message):
        resp.LimeExplanationSchema().dump(explanation)


def test_a_value_met_twice_without_a_cycle_dumps_twice():
    shared = [1, 2]
    explanation = resp.LimeExplanation(
        predictions=[resp.Prediction(value=[shared, shared], probability=[shared])]
    )
    assert resp.LimeExplanationSchema().dump(explanation) == {
        "predictions": [{"value": [[1, 2], [1, 2]], "probability": [[1, 2]]}]
    }


def test_a_raised_recursion_limit_still_bounds_the_walk():
    # The C++ stack holds far fewer levels than a limit a caller may set.
    explanation = resp.LimeExplanation(predictions=[resp.Prediction(value=deep_list())])
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(RecursionError, match="maximum recursion depth exceeded in a schema"):
            resp.LimeExplanationSchema().dump(explanation)
    finally:
        sys.setrecursionlimit(limit)
