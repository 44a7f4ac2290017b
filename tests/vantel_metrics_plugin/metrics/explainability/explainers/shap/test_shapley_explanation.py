"""The Shapley response: local records, global aggregates, record ids, and the conversion back to
SHAP's Explanation objects."""

import json
import math

import numpy as np
import pandas as pd
import pytest
from vantel_metrics_plugin.metrics.explainability.entity.constants import ShapAggregationMethod as M
from vantel_metrics_plugin.metrics.explainability.explainers.shap.shapley_explanation import (
    ShapleyExplanation,
)

ALL = [M.MEAN_ABS, M.MAX_ABS, M.MEAN_SQ]


def response(config, rows, values, base, methods=ALL, algorithm="kernel", class_names=None):
    return ShapleyExplanation(
        data_rows=rows,
        shap_values=values,
        base_values=base,
        config=config,
        algorithm=algorithm,
        aggregation_methods=methods,
        class_names=class_names,
    ).get_response()


def rows(n=2, **extra):
    frame = pd.DataFrame(
        {"age": np.arange(n) * 10.0 + 20, "income": np.arange(n, dtype=np.int64), "debt": [1.5] * n}
    )
    for name, values in extra.items():
        frame[name] = values
    return frame


def test_regression_records_and_aggregates(shap_config):
    values = np.array([[1.0, -2.0, 0.5], [-3.0, 4.0, 0.0]])
    result = response(shap_config("regression"), rows(prediction=[7.5, 8.5]), values, 0.25)
    first = result["explanations"][0]
    assert list(first) == [
        "explanation_type",
        "algorithm",
        "feature_names",
        "feature_values",
        "base_values",
        "prediction",
        "shap_values",
    ]
    assert first == {
        "explanation_type": "shap",
        "algorithm": "kernel",
        "feature_names": ["age", "income", "debt"],
        "feature_values": [20.0, 0, 1.5],
        "base_values": 0.25,
        "prediction": 7.5,
        "shap_values": [1.0, -2.0, 0.5],
    }
    assert result["explanations"][1]["shap_values"] == [-3.0, 4.0, 0.0]
    assert result["global_explanation"] == {
        "feature_names": ["age", "income", "debt"],
        "class_names": None,
        "total_records": 2,
        "mean_abs": [2.0, 3.0, 0.25],
        "max_abs": [3.0, 4.0, 0.5],
        "mean_sq": [5.0, 10.0, 0.125],
    }
    assert list(result) == ["explanations", "global_explanation"]


@pytest.mark.parametrize("as_list", [False, True])
def test_classification_takes_classes_first(shap_config, as_list):
    values = np.arange(3 * 2 * 3, dtype=float).reshape(3, 2, 3) - 8
    given = list(values) if as_list else values
    result = response(
        shap_config("multiclass"),
        rows(),
        given,
        np.array([0.2, 0.3, 0.5]),
        class_names=["a", "b", "c"],
    )
    for i, record in enumerate(result["explanations"]):
        assert record["shap_values"] == values[:, i, :].tolist()
        assert record["base_values"] == [0.2, 0.3, 0.5]
    glob = result["global_explanation"]
    assert glob["class_names"] == ["a", "b", "c"]
    assert glob["mean_abs"] == [np.abs(values[c]).mean(axis=0).tolist() for c in range(3)]
    assert glob["max_abs"] == [np.abs(values[c]).max(axis=0).tolist() for c in range(3)]
    assert glob["mean_sq"] == [np.square(values[c]).mean(axis=0).tolist() for c in range(3)]


def test_classification_needs_three_dimensions(shap_config):
    with pytest.raises(ValueError):
        response(shap_config("binary"), rows(), np.ones((2, 3)), [0.5, 0.5])


@pytest.mark.parametrize("shape", [(1, 1), (7, 1), (9, 1), (300, 1), (1000, 1), (5, 2), (300, 4)])
def test_aggregates_equal_numpy_bit_for_bit(shap_config, shape):
    values = np.random.RandomState(shape[0]).normal(scale=100, size=shape)
    names = [f"f{j}" for j in range(shape[1])]
    result = response(
        shap_config("regression", features=names), pd.DataFrame(values, columns=names), values, 0.0
    )
    glob = result["global_explanation"]
    assert glob["mean_abs"] == np.abs(values).mean(axis=0).tolist()
    assert glob["mean_sq"] == np.square(values).mean(axis=0).tolist()
    assert glob["max_abs"] == np.abs(values).max(axis=0).tolist()


@pytest.mark.parametrize(
    "configured,columns,keys",
    [
        ({}, {}, ["shap_values"]),
        (
            {"prediction_column": "p", "probability_column": "q"},
            {"p": [1, 0], "q": [0.9, 0.2]},
            ["prediction", "probability", "shap_values"],
        ),
        ({"prediction_column": "p", "probability_column": "q"}, {}, ["shap_values"]),
        ({"prediction_column": "", "probability_column": None}, {"": [1, 0]}, ["shap_values"]),
        (
            {"probability_column": "q"},
            {"q": [0.9, 0.2], "prediction": [3, 4]},
            ["prediction", "probability", "shap_values"],
        ),
    ],
)
def test_optional_record_keys(shap_config, configured, columns, keys):
    config = shap_config("regression", **configured)
    result = response(config, rows(**columns), np.zeros((2, 3)), 1.0)
    assert list(result["explanations"][0])[5:] == keys


@pytest.mark.parametrize(
    "record_id_column,ids,expected",
    [
        (None, [1, 2], None),
        ("", [1, 2], None),
        ("other", [1, 2], None),
        ("rid", [0, 5], [0, 5]),
        ("rid", ["", "x"], ["", "x"]),
        ("rid", [None, "x"], [None, "x"]),
    ],
)
def test_record_ids(shap_config, record_id_column, ids, expected):
    config = shap_config("regression", record_id_column=record_id_column)
    result = response(config, rows(rid=ids), np.zeros((2, 3)), 1.0)
    assert result.get("record_ids") == expected
    assert all("rid" not in record for record in result["explanations"])


def test_row_values_are_plain_python(shap_config):
    frame = rows(
        rid=np.array([3, 4], dtype=np.int64),
        prediction=np.array([1, 0]),
        probability=[np.array([0.1, 0.9]), np.array([0.8, 0.2])],
    )
    frame["income"] = pd.array([5, None], dtype="Int64")
    config = shap_config("regression", record_id_column="rid")
    result = response(config, frame, np.zeros((2, 3)), np.float64(1.0))
    assert type(result["record_ids"][0]) is int
    second = result["explanations"][1]
    assert second["feature_values"] == [30.0, None, 1.5]
    assert type(second["prediction"]) is int and second["probability"] == [0.8, 0.2]
    json.dumps(result)  # every value has a JSON form


def test_a_cell_that_holds_itself_raises(shap_config):
    loop = []
    loop.append(loop)
    frame = rows(probability=[loop, [0.5, 0.5]])
    with pytest.raises(RecursionError, match="Circular reference detected"):
        response(shap_config("regression"), frame, np.zeros((2, 3)), np.float64(1.0))


def test_nan_propagates_to_one_class_only(shap_config):
    values = np.ones((2, 2, 3))
    values[1, 0, 2] = np.nan
    frame = rows()
    frame.loc[0, "age"] = np.nan
    result = response(shap_config("binary"), frame, values, [0.5, 0.5])
    assert math.isnan(result["explanations"][0]["feature_values"][0])
    assert math.isnan(result["explanations"][0]["shap_values"][1][2])
    for method in ("mean_abs", "max_abs", "mean_sq"):
        aggregate = result["global_explanation"][method]
        assert aggregate[0] == [1.0, 1.0, 1.0]
        assert aggregate[1][:2] == [1.0, 1.0] and math.isnan(aggregate[1][2])


def test_empty_batch(shap_config):
    config = shap_config("regression", record_id_column="record_id")
    frame = rows(0, record_id=[])
    result = response(config, frame, np.zeros((0, 3)), 1.0, methods=[M.MEAN_ABS, M.MEAN_SQ])
    assert result["explanations"] == [] and "record_ids" not in result
    glob = result["global_explanation"]
    assert glob["total_records"] == 0
    assert all(math.isnan(v) for v in glob["mean_abs"] + glob["mean_sq"])
    with pytest.raises(ValueError):
        response(config, frame, np.zeros((0, 3)), 1.0, methods=[M.MAX_ABS])


@pytest.mark.parametrize(
    "methods,keys",
    [
        ([], []),
        ([M.MEAN_SQ, M.MEAN_ABS, M.MEAN_SQ], ["mean_sq", "mean_abs"]),
    ],
)
def test_method_keys(shap_config, methods, keys):
    result = response(shap_config("regression"), rows(), np.ones((2, 3)), 1.0, methods=methods)
    assert (
        list(result["global_explanation"])
        == ["feature_names", "class_names", "total_records"] + keys
    )


def test_each_response_is_new(shap_config):
    explanation = ShapleyExplanation(
        rows(), np.ones((2, 2, 3)), [0.5, 0.5], shap_config("binary"), None, [M.MEAN_ABS], None
    )
    first, second = explanation.get_response(), explanation.get_response()
    assert first == second
    assert first["explanations"][0] is not second["explanations"][0]
    assert (
        first["explanations"][0]["feature_names"] is not first["explanations"][1]["feature_names"]
    )
    assert first["explanations"][0]["base_values"] is not explanation.base_values


def test_missing_argument_is_refused(shap_config):
    with pytest.raises(TypeError):
        ShapleyExplanation(rows(), np.ones((2, 3)), 1.0, shap_config(), None, [M.MEAN_ABS])


# ---------------------------------------------------------------------------------------
# SHAP's Explanation objects


def test_regression_objects(shap_config):
    values = np.arange(6, dtype=float).reshape(3, 2)
    config = shap_config("regression", features=["age", "income"])
    result = response(
        config, rows(3)[["age", "income"]], values, 0.5, methods=[M.MEAN_ABS, M.MAX_ABS]
    )
    objects = ShapleyExplanation.get_shapley_explanation(result)
    assert list(objects) == ["local", "global"]
    (local,) = objects["local"]
    assert local.values.tolist() == values.tolist() and local.base_values.tolist() == [0.5] * 3
    assert local.data.tolist() == [[20.0, 0], [30.0, 1], [40.0, 2]]
    assert local.feature_names == ["age", "income"]
    glob = objects["global"]
    assert list(glob) == ["mean_abs", "max_abs", "class_names"] and glob["class_names"] is None
    assert [a.tolist() for a in glob["max_abs"].values] == [[4.0], [5.0]]
    assert glob["mean_abs"].feature_names == ["age", "income"]


def test_classification_objects(shap_config):
    values = np.random.RandomState(0).normal(size=(3, 4, 2))
    config = shap_config("multiclass", features=["age", "income"])
    result = response(
        config,
        rows(4)[["age", "income"]],
        values,
        [0.1, 0.2, 0.7],
        methods=[M.MEAN_SQ],
        class_names=["x", "y", "z"],
    )
    objects = ShapleyExplanation.get_shapley_explanation(metrics_result=result)
    assert len(objects["local"]) == 3
    for c, local in enumerate(objects["local"]):
        np.testing.assert_array_equal(local.values, values[c])
        assert local.base_values.tolist() == [[0.1, 0.2, 0.7][c]] * 4
    glob = objects["global"]
    assert list(glob) == ["mean_sq", "class_names"] and glob["class_names"] == ["x", "y", "z"]
    assert [a.shape for a in glob["mean_sq"].values] == [(1, 2)] * 3


def test_objects_of_partial_responses():
    glob = {"feature_names": ["a"], "mean_abs": [], "max_abs": [1.0]}
    objects = ShapleyExplanation.get_shapley_explanation(
        {"explanations": [], "global_explanation": glob}
    )
    assert objects["local"] == [] and list(objects["global"]) == ["max_abs", "class_names"]
    with pytest.raises(AttributeError):
        ShapleyExplanation.get_shapley_explanation({"explanations": []})
