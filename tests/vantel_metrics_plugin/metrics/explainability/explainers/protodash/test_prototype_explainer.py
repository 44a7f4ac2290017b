"""Prototype explainer: support and input checks, settings, training and input preparation,
row and group modes with their error entries, weights and the explanation record."""

import json
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.protodash.prototype_explainer import (
    PrototypeExplainer,
)

MODULE = "vantel_metrics_plugin.metrics.explainability.explainers.protodash.prototype_explainer"
UNSUPPORTED = "Prototype explainer support is available only for structured classification type"
EMPTY_INPUT = (
    "input_df after dropping NaN is empty , please retry by updating NaNs with valid values"
)


def training_frame():
    return pd.DataFrame(
        {
            "color": ["red", "blue", "red", "blue", "red", "green", "red", "blue"],
            "age": [30.0, 40.0, 35.0, np.nan, 31.0, 50.0, 29.0, 41.0],
            "label": ["yes", "no", "yes", "no", "yes", "no", "yes", "no"],
        }
    )


def make_config(training=None, protodash=None, **overrides):
    settings = {
        "input_data_type": "structured",
        "problem_type": "binary",
        "features": ["color", "age"],
        "metric_types": ["protodash"],
        "label_column": "label",
        "training_data": training_frame() if training is None else training,
        "parameters": {"protodash": protodash} if protodash is not None else {},
    }
    settings.update(overrides)
    return ExplainConfig(**settings)


def private(explainer, name):
    return getattr(explainer, "_PrototypeExplainer__" + name)


# ---------------------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize(
    "overrides, error, message",
    [
        ({"input_data_type": "unstructured_text", "training_data": None}, Exception, UNSUPPORTED),
        ({"problem_type": "regression"}, Exception, UNSUPPORTED),
        ({"metric_types": ["lime"]}, Exception, UNSUPPORTED),
        (
            {"training_data": None, "label_column": None},
            AttributeError,
            "Training data cannot be empty",
        ),
        (
            {"label_column": None, "prediction_column": None, "features": []},
            AttributeError,
            "Missing inputs .Details :['label_column', 'prediction_column', 'feature_columns']",
        ),
        ({"features": []}, AttributeError, "Missing inputs .Details :['feature_columns']"),
        (
            {"training_data": pd.DataFrame({"color": [], "age": [], "label": []})},
            AttributeError,
            "Training data cannot be empty",
        ),
    ],
)
def test_construction_checks(overrides, error, message):
    config = make_config()
    for key, value in overrides.items():
        setattr(config, key, value)
    with pytest.raises(error) as info:
        PrototypeExplainer(explain_config=config)
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize(
    "protodash, expected",
    [
        (None, (True, 5, True)),
        ({"prototype_count": 0, "explain_row_wise": False, "drop_na": False}, (False, 5, False)),
        ({"prototype_count": 3}, (True, 3, True)),
    ],
)
def test_settings(protodash, expected):
    explainer = PrototypeExplainer(explain_config=make_config(protodash=protodash))
    assert (explainer.explain_row_wise, explainer.prototype_count, explainer.drop_na) == expected


def test_training_side_is_encoded_and_the_callers_frame_is_never_filled():
    training = training_frame()
    original = training.copy()
    explainer = PrototypeExplainer(explain_config=make_config(training, {"drop_na": False}))
    pd.testing.assert_frame_equal(training, original)
    assert explainer.training_data is not training
    assert explainer.class_labels == ["yes", "no"]
    assert explainer.categorical_columns == ["color", "label"]
    encoded = explainer.training_df_encoded
    assert list(encoded.columns) == ["color", "age", "label"]
    assert encoded["age"][3] == pytest.approx(np.nanmean(original["age"]))
    assert (
        encoded["color"].tolist()
        == explainer.training_data_di["color"].transform(original["color"]).tolist()
    )
    explainer.initialize()  # runs again without adding the label twice
    assert explainer.categorical_columns == ["color", "label"]


def test_numeric_labels_are_not_categorical_and_missing_values_stay_when_dropping():
    training = training_frame().assign(label=[1, 0, 1, 0, 1, 0, 1, 0])
    explainer = PrototypeExplainer(explain_config=make_config(training))
    assert explainer.categorical_columns == ["color"]
    assert np.isnan(explainer.training_df_encoded["age"][3])


@pytest.mark.parametrize(
    "drop_na, row_wise, frame, expected",
    [
        (
            True,
            True,
            pd.DataFrame({"color": ["red"], "age": [np.nan], "prediction": ["yes"]}),
            pd.DataFrame({"color": ["red"], "prediction": ["yes"]}),
        ),
        (
            True,
            False,
            pd.DataFrame(
                {"color": ["red", "red"], "age": [np.nan, 3.0], "prediction": ["yes", "yes"]}
            ),
            pd.DataFrame({"color": ["red"], "age": [3.0], "prediction": ["yes"]}, index=[1]),
        ),
        (
            False,
            False,
            pd.DataFrame(
                {
                    "color": ["red", None, "red"],
                    "age": [np.nan, 2.0, 4.0],
                    "prediction": ["yes"] * 3,
                }
            ),
            pd.DataFrame({"color": ["red"] * 3, "age": [3.0, 2.0, 4.0], "prediction": ["yes"] * 3}),
        ),
    ],
)
def test_missing_values_of_the_rows_to_explain(drop_na, row_wise, frame, expected):
    explainer = PrototypeExplainer(
        explain_config=make_config(protodash={"drop_na": drop_na, "explain_row_wise": row_wise})
    )
    pd.testing.assert_frame_equal(private(explainer, "adjust_na")(frame), expected)


def test_input_details_follow_the_frames_order():
    explainer = PrototypeExplainer(explain_config=make_config())
    frame = pd.DataFrame(columns=["age", "color", "prediction"])
    features, cat_cols = private(explainer, "get_details_for_input_df")(frame)
    assert (features, cat_cols) == (["age", "color"], ["color"])
    cat_cols.append("label")
    assert explainer.categorical_columns == ["color", "label"]


# ---------------------------------------------------------------------------------------
# Selection, weights, record


def explain_with_selection(weights, positions, count=5, frame=None):
    explainer = PrototypeExplainer(explain_config=make_config(protodash={"prototype_count": count}))
    frame = (
        pd.DataFrame({"color": ["red"], "age": [30.0], "prediction": ["yes"]})
        if frame is None
        else frame
    )
    with mock.patch(
        MODULE + ".HeuristicSetSelection", return_value=(np.array(weights), np.array(positions), 0)
    ) as sel:
        record = explainer.evaluate_protodash(frame)
    return record, sel


@pytest.mark.parametrize(
    "count, weights, expected",
    [
        (5, [0.123456, 0.3], [0.3 / 0.42346, 0.12346 / 0.42346]),
        (2, [0.123456, 0.3], [0.3 / 0.42, 0.12 / 0.42]),
        (1, [0.04], [1.0]),  # every rounded weight is 0: the unrounded weights are normalised
        (1, [0.04, 0.02], [2 / 3, 1 / 3]),
    ],
)
def test_weights_are_rounded_normalised_and_sorted(count, weights, expected):
    record, _ = explain_with_selection(weights, list(range(len(weights))), count)
    assert [row[-1] for row in record["prototypes"]["values"]] == pytest.approx(expected)
    json.dumps(record)


def test_record_layout_decoding_and_closeness():
    record, selection = explain_with_selection([0.2, 0.6], [0, 2])
    X, Y = selection.call_args.args
    assert selection.call_args.kwargs == {"m": 5}
    # Y: the training rows labelled "yes" (the first input row's prediction), without missing values.
    assert X.tolist() == [[2.0, 30.0, 1.0]]  # codes: blue 0, green 1, red 2; no 0, yes 1
    assert Y[:, -1].tolist() == [1.0] * 4
    assert record["prototypes"] == {
        "fields": ["color", "age", "label", "Weights"],
        "values": [
            ["red", 31.0, "yes", pytest.approx(0.75)],
            ["red", 30.0, "yes", pytest.approx(0.25)],
        ],
    }
    # Color is shared (weight 1); age: deviation 0.5 over the two prototypes.
    assert record["feature_weights"] == {
        "fields": ["color", "age"],
        "values": [[1.0, round(np.exp(-1 / 0.5), 2)], [1.0, 1.0]],
    }


def test_one_prototype_has_closeness_one_or_zero():
    record, _ = explain_with_selection(
        [0.9], [1], frame=pd.DataFrame({"color": ["blue"], "age": [35.0], "prediction": ["yes"]})
    )
    assert record["feature_weights"]["values"] == [[0.0, 1.0]]


@pytest.mark.parametrize(
    "labels, frame, message",
    [
        # A prediction that no training row carries: the selection never runs on no candidates.
        (
            [1, 0] * 4,
            pd.DataFrame({"color": ["red"], "age": [1.0], "prediction": [7]}),
            "No training rows carry",
        ),
        (
            None,
            pd.DataFrame({"color": ["purple"], "age": [1.0], "prediction": ["yes"]}),
            "previously unseen labels",
        ),
        (
            None,
            pd.DataFrame({"color": ["red"], "age": [1.0], "prediction": [None]}),
            "not in index",
        ),
    ],
)
def test_failed_searches_become_error_entries(labels, frame, message, capsys):
    training = training_frame() if labels is None else training_frame().assign(label=labels)
    explainer = PrototypeExplainer(explain_config=make_config(training))
    with (
        mock.patch(MODULE + ".logger") as logger,
        mock.patch(MODULE + ".HeuristicSetSelection") as selection,
    ):
        answers = explainer.explain_data(pd.concat([frame, frame], ignore_index=True))
    selection.assert_not_called()
    assert [a["error_msg"].split(".Reason:")[0] for a in answers] == [
        "Unable to get prototype for index:0",
        "Unable to get prototype for index:1",
    ]
    assert message in answers[0]["error_msg"]
    assert logger.log_warning.call_count == 2
    err = capsys.readouterr().err.splitlines()
    assert (
        sum(message in line for line in err if not line.startswith(" ")) >= 2
    )  # each traceback's last line


TOO_FAR = (
    "No training row of the predicted label lies near enough to the rows to explain to weigh "
    "them: every kernel value is zero."
)


def one_column_explainer(protodash):
    training = pd.DataFrame({"a": [0.0, 1.0, 2.0, 0.5], "label": ["x"] * 4})
    config = make_config(training, protodash, features=["a"])
    return PrototypeExplainer(explain_config=config)


@pytest.mark.parametrize(
    "a, expected",
    [
        (1.0, [[1.0, "x", 1.0]]),
        # Kernel values near 1e-18 and 1e-79: the weights keep their tiny positive optimum.
        (20.0, [[2.0, "x", 1.0]]),
        (40.0, [[2.0, "x", 1.0]]),
        # Every kernel value underflows to zero.
        (80.0, TOO_FAR),
    ],
)
def test_records_at_increasing_distance(a, expected):
    explainer = one_column_explainer({"prototype_count": 2})
    with mock.patch(MODULE + ".logger"):
        answers = explainer.explain_data(pd.DataFrame({"a": [a], "prediction": ["x"]}))
    json.dumps(answers, allow_nan=False)
    if isinstance(expected, str):
        assert expected in answers[0]["error_msg"]
    else:
        assert answers[0]["prototypes"]["values"] == expected


@pytest.mark.parametrize(
    "protodash, a, weights, message",
    [
        # A column that holds no value in any row to explain, or an infinite one.
        ({"drop_na": False}, np.nan, None, "missing or infinite values in the columns ['a']"),
        ({}, np.inf, None, "missing or infinite values in the columns ['a']"),
        ({"prototype_count": -2}, 1.0, None, '"prototype_count" must be a positive number, got -2'),
        # A selection whose weights are all zero has nothing to normalise.
        ({}, 1.0, [0.0, 0.0], TOO_FAR),
    ],
)
def test_records_no_training_row_can_weigh(protodash, a, weights, message):
    explainer = one_column_explainer(protodash)
    frame = pd.DataFrame({"a": [a], "prediction": ["x"]})
    with mock.patch(MODULE + ".logger"):
        if weights is None:
            answers = explainer.explain_data(frame)
        else:
            selection = (np.array(weights), np.arange(len(weights)), 0.0)
            with mock.patch(MODULE + ".HeuristicSetSelection", return_value=selection):
                answers = explainer.explain_data(frame)
    assert message in answers[0]["error_msg"]


def test_a_record_with_a_missing_value_is_explained_by_its_other_columns():
    # The column is dropped from the record, whose frame is then changed in place.
    explainer = PrototypeExplainer(explain_config=make_config(protodash={"prototype_count": 2}))
    frame = pd.DataFrame({"color": ["red"], "age": [np.nan], "prediction": ["yes"]})
    with mock.patch(MODULE + ".logger"):
        answers = explainer.explain_data(frame)
    assert answers[0]["prototypes"]["fields"] == ["color", "label", "Weights"]


def test_group_mode_explains_each_known_label_once_in_order():
    explainer = PrototypeExplainer(
        explain_config=make_config(protodash={"explain_row_wise": False})
    )
    frame = pd.DataFrame(
        {
            "id": [1, 2, 3, 4],
            "color": ["blue", "red", "blue", "red"],
            "age": [40.0, 30.0, 41.0, 9.0],
            "prediction": ["no", "yes", "no", "maybe"],
        },
        index=[10, 20, 30, 40],
    )
    seen = []

    def search(input_df):
        seen.append(input_df.copy())
        if len(seen) == 2:
            raise ValueError("boom")
        return {"ok": True}

    with (
        mock.patch.object(PrototypeExplainer, "evaluate_protodash", side_effect=search),
        mock.patch(MODULE + ".logger"),
    ):
        answers = explainer.explain_data(frame.iloc[[0, 1, 2, 3]])
    assert answers == [
        {"ok": True},
        {"error_msg": "Unable to get prototype for index:None.Reason:boom"},
    ]
    assert [list(f.index) for f in seen] == [[10, 30], [20]]
    assert list(seen[0].columns) == ["color", "age", "prediction"]


def test_group_mode_on_rows_that_all_hold_missing_values():
    explainer = PrototypeExplainer(
        explain_config=make_config(protodash={"explain_row_wise": False})
    )
    frame = pd.DataFrame({"color": ["red"], "age": [np.nan], "prediction": ["yes"]})
    with mock.patch(MODULE + ".logger"):
        answers = explainer.explain_data(frame)
    assert answers == [
        {"error_msg": "Unable to get prototype for index:None.Reason:" + EMPTY_INPUT}
    ]


def test_real_selection_picks_same_label_rows():
    explainer = PrototypeExplainer(explain_config=make_config(protodash={"prototype_count": 3}))
    frame = pd.DataFrame(
        {"color": ["blue", "red"], "age": [40.0, 30.0], "prediction": ["no", "yes"]}
    )
    answers = explainer.explain(frame)
    json.dumps(answers)
    for answer, label in zip(answers, ["no", "yes"]):
        rows = answer["prototypes"]["values"]
        assert rows and all(row[2] == label for row in rows)
        assert sum(row[3] for row in rows) == pytest.approx(1.0)
        assert [row[3] for row in rows] == sorted((row[3] for row in rows), reverse=True)
