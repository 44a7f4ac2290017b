"""Tabular LIME data preparation, the scoring adapter, labels and support."""

import json

import numpy as np
import pandas as pd
import pytest
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.lime.tabular_lime_explainer import (
    TabularLimeExplainer,
)

P = "_TabularLimeExplainer__"


def ready(make_config, **kwargs):
    explainer = TabularLimeExplainer(make_config(**kwargs))
    explainer.initialize()
    return explainer


@pytest.mark.parametrize(
    "input_type, metric_types, expected",
    [
        ("structured", ["lime"], True),
        ("unstructured_text", ["lime"], False),
        ("unstructured_image", ["lime"], False),
        ("structured", ["shap"], False),
    ],
)
def test_is_supported(input_type, metric_types, expected):
    config = ExplainConfig(input_data_type=input_type, metric_types=metric_types)
    assert TabularLimeExplainer(config).is_supported() is expected


def test_prepare_data_repairs_and_codes(make_config, train_frame):
    explainer = ready(make_config, meta_fields=["region"])
    data = pd.DataFrame(
        {
            "age": [30.0, np.nan, 50.0],
            "income": [20, 30, 40],
            "color": ["red", None, "purple"],
            "size": [1, 3, 7],
            "prediction": ["yes", "no", "yes"],
            "probability": ["[0.2, 0.8]", "[0.6, 0.4]", "[0.3, 0.7]"],
            "region": ["n", "s", "e"],
            "extra": 1,
        }
    )
    original = data.copy()
    out = getattr(explainer, P + "prepare_data")(data=data)
    pd.testing.assert_frame_equal(data, original)
    assert list(out.columns) == [
        "age",
        "income",
        "color",
        "size",
        "prediction",
        "probability",
        "region",
    ]
    assert out["age"].tolist() == [30.0, train_frame["age"].max(), 50.0]
    # Missing and unknown colours become the least frequent training colour (red), coded 2.
    assert out["color"].tolist() == [2, 2, 2]
    # Numeric categories meet the statistics' text keys: 1 and 3 are known, 7 becomes the rarest (1).
    assert out["size"].tolist() == [0, 2, 0]
    assert out["probability"].tolist() == [[0.2, 0.8], [0.6, 0.4], [0.3, 0.7]]
    assert set(explainer.cat_col_encoders) == {"color", "size"}


def test_prepare_data_regression_and_list_probabilities(make_config):
    explainer = ready(make_config, problem_type="regression")
    data = pd.DataFrame(
        {"age": [1.0], "income": [2], "color": ["red"], "size": [2], "prediction": [3.0]}
    )
    assert list(getattr(explainer, P + "prepare_data")(data=data).columns) == [
        "age",
        "income",
        "color",
        "size",
        "prediction",
    ]
    explainer = ready(make_config)
    data = pd.DataFrame(
        {
            "age": [1.0],
            "income": [2],
            "color": ["red"],
            "size": [2],
            "prediction": ["yes"],
            "probability": [[0.1, 0.9]],
        }
    )
    assert getattr(explainer, P + "prepare_data")(data=data)["probability"].tolist() == [[0.1, 0.9]]
    with pytest.raises(json.JSONDecodeError):
        bad = data.assign(probability=["__import__('os')"])
        getattr(explainer, P + "prepare_data")(data=bad)


def test_convert_data_decodes_and_casts(make_config):
    explainer = ready(make_config, features_schema={"income": "BIGINT", "age": "double"})
    getattr(explainer, P + "prepare_data")(
        data=pd.DataFrame(
            {
                "age": [1.0],
                "income": [2],
                "color": ["red"],
                "size": [2],
                "prediction": ["yes"],
                "probability": [[0.5, 0.5]],
            }
        )
    )
    frame = getattr(explainer, P + "convert_data")(
        np.array([[30.7, 20.9, 0.0, 2.0], [41.2, 7.2, 2.0, 0.0]])
    )
    assert frame["color"].tolist() == ["blue", "red"]
    assert all(type(v) is str for v in frame["color"])
    assert frame["size"].tolist() == [3, 1]
    assert frame["income"].tolist() == [20, 7] and frame["income"].dtype.kind == "i"
    assert frame["age"].tolist() == [30.7, 41.2]
    # The frame the scoring function gets: the features in their order, one dtype per column.
    assert list(frame.columns) == ["age", "income", "color", "size"]
    assert [frame[c].dtype.kind for c in frame.columns] == ["f", "i", "O", "i"]
    assert list(frame.index) == [0, 1]


@pytest.mark.parametrize(
    "predictions",
    [
        np.array(["yes", "no", "yes", None, "maybe"], dtype=object),
        np.array(["yes", "no", "yes"]),
        np.array([1, 0, 1]),
        np.array([1, 2.5, None, "x"], dtype=object),
        np.array(["yes", "no", "yes", 3], dtype=object),
    ],
)
def test_possible_predictions_are_the_sorted_distinct_labels(make_config, predictions):
    explainer = ready(make_config)
    getattr(explainer, P + "set_possible_predictions")(predictions)
    expected = np.unique(np.array([p for p in predictions if p is not None]))
    assert explainer.possible_predictions.dtype == expected.dtype
    assert explainer.possible_predictions.tolist() == expected.tolist()


@pytest.mark.parametrize(
    "predictions, probabilities, expected",
    [
        # The last row of a label decides its position, also when it moves back.
        (["a", "b", "a", "a"], [[0.9, 0.1], [0.2, 0.8], [0.3, 0.7], [0.6, 0.4]], {"a": 0, "b": 1}),
        (["a", "a", "b"], [[0.9, 0.1], [0.2, 0.8], [0.5, 0.5]], {"a": 1}),  # a tie is no answer
        (["b", "a"], [[0.1, 0.9], [0.7, 0.3]], {"b": 1, "a": 0}),
    ],
)
def test_label_map_keeps_each_labels_last_clear_position(
    make_config, predictions, probabilities, expected
):
    explainer = ready(make_config)
    getattr(explainer, P + "set_label_map")(
        np.array(predictions, dtype=object), np.array(probabilities)
    )
    assert list(explainer.label_map.items()) == list(expected.items())


def test_scoring_adapter_records_labels_and_meta(make_config):
    explainer = ready(make_config, meta_fields=["region"])
    getattr(explainer, P + "prepare_data")(
        data=pd.DataFrame(
            {
                "age": [1.0],
                "income": [2],
                "color": ["red"],
                "size": [2],
                "prediction": ["yes"],
                "probability": [[0.5, 0.5]],
                "region": ["north"],
            }
        )
    )
    explainer.meta_values = getattr(explainer, P + "get_meta_values")(data_row={"region": "north"})
    seen = []

    def scoring_fn(frame, meta):
        seen.append((len(frame), meta))
        return ["yes", "no", "yes"], [[0.2, 0.8], [0.5, 0.5], [0.3, 0.7]]

    explainer.scoring_fn = scoring_fn
    probabilities = getattr(explainer, P + "scoring_fn")(np.zeros((3, 4)))
    assert probabilities.shape == (3, 2)
    assert seen[0][0] == 3 and seen[0][1].to_dict("records") == [{"region": "north"}]
    assert explainer.possible_predictions.tolist() == ["no", "yes"]
    assert explainer.label_map == {"yes": 1}

    explainer.scoring_fn = lambda frame, meta: (None, [[0.9, 0.1], [0.8, 0.2]])
    getattr(explainer, P + "scoring_fn")(np.zeros((2, 4)))
    assert explainer.possible_predictions == {"no", "yes"}  # one argmax only: the training labels
    assert explainer.label_map == {"yes": 1, 0: 0}

    explainer.scoring_fn = lambda frame, meta: (["a"], [[0.9, 0.1], [0.8, 0.2]])
    getattr(explainer, P + "scoring_fn")(np.zeros((2, 4)))
    assert explainer.label_map == {"yes": 1, 0: 0}
    explainer.scoring_fn = lambda frame, meta: (["a"], [[1.0]], 3)
    with pytest.raises(ValueError):
        getattr(explainer, P + "scoring_fn")(np.zeros((1, 4)))


def test_labels_and_meta_values(make_config):
    explainer = ready(make_config)
    labels = getattr(explainer, P + "get_labels")
    assert labels({"probability": [0.4, 0.4, 0.2]}) == [0, 1]
    assert labels({"probability": [0.1, 0.9]}) == [1]
    assert getattr(explainer, P + "get_meta_values")(data_row={"region": "x"}) is None
