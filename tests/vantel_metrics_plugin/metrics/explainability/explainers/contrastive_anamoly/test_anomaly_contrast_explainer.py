"""Anomaly contrast explainer: set-up and checks, data preparation with imputation, row
explanations and their format."""

import importlib.util
import math
import pathlib
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from vantel_metrics_plugin.metrics.explainability.entity.bpca_impute import impute_transfer
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive_anamoly.anomaly_contrast_explainer import (
    ContrastiveAnomalyExplainer,
)

MODULE = "vantel_metrics_plugin.metrics.explainability.explainers.contrastive_anamoly.anomaly_contrast_explainer"
PREFIX = "_ContrastiveAnomalyExplainer__"
SIGMA_MESSAGE = (
    "sigma_yf is a mandatory parameter for LC to give accurate results. It can be computed as "
    "(y_test - model.predict(X_test)).std())"
)
SCALES_MESSAGE = (
    "x_scales is a mandatory parameter for LC to give accurate results. It can be computed as "
    "X_test.std(axis=0))"
)
LC_STATS_MESSAGE = (
    "lc_stats is a mandatory parameter when the input data contains NaNs. Please provide lc_stats in "
    "parameters and retry."
)
NAN_LOG = "Input data frame contains NaNs. Replacing the NaN values for computation."

_spec = importlib.util.spec_from_file_location(
    "lc_numpy_reference", pathlib.Path(__file__).with_name("lc_numpy_reference.py")
)
reference = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(reference)

FEATURES = ["a", "b", "c"]
WEIGHTS = np.array([1.0, 2.0, -1.0])
# A one-factor model of the standardised features and label.
LC_STATS = {
    "mean": [[0.5], [1.0], [2.0], [3.0]],
    "std": [[1.0], [2.0], [0.5], [4.0]],
    "w": [[0.9], [0.4], [-0.3], [0.8]],
    "mu": [0.0, 0.1, 0.0, -0.1],
}


def config(features=FEATURES, label="y", prediction="prediction", parameters="default", **kwargs):
    if parameters == "default":
        parameters = {"contrastive_anamoly": {"sigma_yf": 0.5, "x_scales": [1.0, 2.0, 0.5]}}
    settings = {
        "input_data_type": "structured",
        "problem_type": "regression",
        "features": features,
        "label_column": label,
        "metric_types": ["contrastive_anamoly"],
        "parameters": parameters,
    }
    settings.update(kwargs)
    cfg = ExplainConfig(**settings)
    cfg.prediction_column = prediction
    return cfg


def explainer(**params):
    base = {"sigma_yf": 0.5, "x_scales": [1.0, 2.0, 0.5]}
    base.update(params)
    return ContrastiveAnomalyExplainer(config(parameters={"contrastive_anamoly": base}))


def box(X):
    return X @ WEIGHTS + 0.5


# ---------------------------------------------------------------------------------------
# Set-up


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (
            {"features": None, "label": None, "prediction": None},
            "Missing inputs .Details :['label_column', 'prediction_column', 'feature_columns']",
        ),
        ({"features": []}, "Missing inputs .Details :['feature_columns']"),
        ({"prediction": None}, "Missing inputs .Details :['prediction_column']"),
        ({"parameters": {}}, SIGMA_MESSAGE),
        ({"parameters": {"contrastive_anamoly": None}}, SIGMA_MESSAGE),
        ({"parameters": {"contrastive_anamoly": {"x_scales": [1, 1, 1]}}}, SIGMA_MESSAGE),
        (
            {"parameters": {"contrastive_anamoly": {"sigma_yf": 1.0, "x_scales": None}}},
            SCALES_MESSAGE,
        ),
    ],
)
def test_construction_checks(kwargs, message):
    with pytest.raises(AttributeError) as info:
        ContrastiveAnomalyExplainer(config(**kwargs))
    assert str(info.value) == message


def test_parameters_are_kept_with_zero_scales_replaced():
    exp = ContrastiveAnomalyExplainer(
        explain_config=config(
            parameters={
                "contrastive_anamoly": {
                    "sigma_yf": 0,
                    "x_scales": [0, 2.5, 0],
                    "one_hot_encoded_columns": ["c"],
                }
            }
        )
    )
    assert exp.sigma_yf == 0 and exp.ohe_columns == ["c"]
    assert exp.x_scales.tolist() == [1.0, 2.5, 1.0]
    assert exp.lc_stats is None and (exp.std, exp.w, exp.mu, exp.mean) == (None, None, None, None)
    assert explainer(x_scales=[]).x_scales.tolist() == []
    assert explainer(x_scales=0).x_scales.tolist() == 1.0


def test_one_hot_columns_given_as_a_text_are_refused():
    # Matched with `in`, the text "a_b" would take its substrings "a" and "b" for columns.
    with pytest.raises(ValueError) as info:
        explainer(one_hot_encoded_columns="a_b")
    assert '"one_hot_encoded_columns" must be a list' in str(info.value)
    assert '["a_b"]' in str(info.value)


def test_imputation_statistics():
    exp = explainer(lc_stats=LC_STATS)
    assert exp.std is LC_STATS["std"] and exp.mean is LC_STATS["mean"]
    assert exp.w.shape == (4, 1) and exp.mu.tolist() == [0.0, 0.1, 0.0, -0.1]
    empty = explainer(lc_stats={})
    assert empty.lc_stats == {} and empty.std is None and empty.w is None
    flat = explainer(lc_stats={"mean": 0, "std": 0, "w": [[1.0]], "mu": [0.0]})
    assert flat.mean is None and flat.std == 0
    assert explainer(lc_stats={"mean": [], "std": 1, "w": [[1.0]], "mu": [0.0]}).mean is None
    # Initialising again gives the same state.
    exp.initialize()
    assert exp.std is LC_STATS["std"] and exp.w.shape == (4, 1)


@pytest.mark.parametrize(
    "kwargs, supported",
    [
        ({}, True),
        ({"problem_type": "binary"}, False),
        ({"problem_type": "multiclass"}, False),
        ({"input_data_type": "unstructured_text"}, False),
        ({"input_data_type": "unstructured_image"}, False),
        ({"metric_types": ["lime"]}, False),
    ],
)
def test_support(kwargs, supported):
    assert ContrastiveAnomalyExplainer(config(**kwargs)).is_supported() is supported


def test_pandas_frames_are_used_as_they_are():
    exp = explainer()
    frame = pd.DataFrame({"a": [1.0]})
    assert exp.convert_to_pandas(frame) is frame
    with pytest.raises(AttributeError):
        exp.convert_to_pandas([[1.0]])


# ---------------------------------------------------------------------------------------
# Data preparation


def prepare(exp, frame):
    return getattr(exp, PREFIX + "prepare_data")(data_rows=frame)


def test_complete_records_are_the_plain_column_selection():
    frame = pd.DataFrame(
        {"y": [1, 2], "c": [0.5, 0.1], "b": [3, 4], "a": [1.0, 2.0], "prediction": [np.nan, 1.0]},
        index=[7, 9],
    )
    with mock.patch(MODULE + ".logger") as logger:
        out = prepare(explainer(), frame)
    pd.testing.assert_frame_equal(out, frame[["a", "b", "c", "y"]])
    logger.log_info.assert_not_called()


def test_missing_cells_without_statistics_are_refused_after_the_log_line():
    frame = pd.DataFrame({"a": [1.0], "b": [np.nan], "c": [0.0], "y": [1.0]})
    with mock.patch(MODULE + ".logger") as logger, pytest.raises(AttributeError) as info:
        prepare(explainer(), frame)
    assert str(info.value) == LC_STATS_MESSAGE
    logger.log_info.assert_called_once_with(NAN_LOG)
    with pytest.raises(TypeError, match="lc_stats"):
        prepare(explainer(lc_stats={}), frame)


def test_only_missing_cells_take_imputed_values():
    frame = pd.DataFrame(
        {
            "a": [1.0, np.nan, -0.4],
            "b": [2.0, 1.0, 3.0],
            "c": [2.5, 1.5, 2.0],
            "y": [3.0, 1.0, np.nan],
        },
        index=[10, 11, 12],
    )
    exp = explainer(lc_stats=LC_STATS)
    with mock.patch(
        MODULE + ".bpca_impute.impute_transfer", side_effect=impute_transfer
    ) as imputer:
        out = prepare(exp, frame)
    assert imputer.call_count == 1
    X, w = imputer.call_args.args
    mean = np.array(LC_STATS["mean"])
    std = np.array(LC_STATS["std"])
    np.testing.assert_array_equal(X, (frame.to_numpy().T - mean) / std)
    assert w is exp.w and imputer.call_args.kwargs == {"mu": exp.mu}
    assert list(out.columns) == ["a", "b", "c", "y"] and list(out.index) == [0, 1, 2]
    present = frame.notna().to_numpy()
    assert np.array_equal(out.to_numpy()[present], frame.to_numpy()[present])
    filled = impute_transfer((frame.to_numpy().T - mean) / std, exp.w, mu=exp.mu)[0] * std + mean
    assert out.loc[1, "a"] == filled[0, 1] and out.loc[2, "y"] == filled[3, 2]


def test_present_cells_survive_the_standardising_round_trip_exactly():
    # (-0.4 - 0.3) / 0.7 * 0.7 + 0.3 is not -0.4 in floating point.
    frame = pd.DataFrame({"a": [-0.4], "b": [np.nan], "c": [0.1], "y": [0.7]})
    exp = explainer(
        lc_stats={"mean": 0.3, "std": 0.7, "w": [[1.0], [1.0], [1.0], [1.0]], "mu": [0, 0, 0, 0]}
    )
    out = prepare(exp, frame)
    assert out.loc[0, "a"] == -0.4 and out.loc[0, "y"] == 0.7 and not math.isnan(out.loc[0, "b"])


def test_flat_statistics_are_read_per_column():
    frame = pd.DataFrame({"a": [1.0, np.nan], "b": [2.0, 1.0], "c": [2.5, 1.5], "y": [3.0, 1.0]})
    column = prepare(explainer(lc_stats=LC_STATS), frame)
    flat_stats = dict(LC_STATS, mean=[0.5, 1.0, 2.0, 3.0], std=[1.0, 2.0, 0.5, 4.0])
    pd.testing.assert_frame_equal(prepare(explainer(lc_stats=flat_stats), frame), column)


@pytest.mark.parametrize(
    "mean", [[0.5, 1.0, 2.0], [[0.5, 1.0, 2.0, 3.0]], [[0.1, 0.2], [0.1, 0.2], [0, 0], [0, 0]]]
)
def test_statistics_of_another_shape_are_refused(mean):
    frame = pd.DataFrame({"a": [1.0, np.nan], "b": [2.0, 1.0], "c": [2.5, 1.5], "y": [3.0, 1.0]})
    with pytest.raises(ValueError, match="lc_stats 'mean'"):
        prepare(explainer(lc_stats=dict(LC_STATS, mean=mean)), frame)


def test_imputer_result_must_be_a_pair():
    frame = pd.DataFrame({"a": [np.nan], "b": [2.0], "c": [2.5], "y": [3.0]})
    with (
        mock.patch(MODULE + ".bpca_impute.impute_transfer", return_value=(1, 2, 3)),
        pytest.raises(ValueError, match="too many values to unpack"),
    ):
        prepare(explainer(lc_stats=LC_STATS), frame)


# ---------------------------------------------------------------------------------------
# Explanations


def test_records_are_explained_one_by_one_like_a_plain_numpy_run(capsys):
    frame = pd.DataFrame(
        {"a": [1.0, 0.0], "b": [0.5, 2.0], "c": [3.0, -1.0], "y": [9.0, 0.0], "prediction": [1, 2]}
    )
    result = explainer().explain(data=frame, scoring_fn=box)
    assert len(result) == 2 and capsys.readouterr().out.count("finished:itr=") == 2
    for entry, (_, row) in zip(result, frame.iterrows()):
        expected, _ = reference.lc(
            row[FEATURES].to_numpy()[None, :],
            row["y"],
            box,
            np.array([1.0, 2.0, 0.5]),
            np.array([0.5]),
        )
        assert entry == {f: v for f, v in zip(FEATURES, expected) if v != 0}
        assert all(type(v) is float for v in entry.values())


def test_row_explanation_calls_lc_with_five_named_arguments():
    exp = explainer()
    exp.predict_proba = box
    with mock.patch(MODULE + ".lc", return_value=("delta", {"stats": 1})) as lc:
        assert exp.explain_row({"y": 2.0, "c": 3.0, "a": 1, "b": 2.0}) == "delta"
    kwargs = lc.call_args.kwargs
    assert lc.call_args.args == () and sorted(kwargs) == [
        "X_scales",
        "Xtest",
        "predict_proba",
        "sigma_yf",
        "ytest",
    ]
    assert kwargs["Xtest"].tolist() == [[1, 2.0, 3.0]] and kwargs["ytest"] == 2.0
    assert (
        kwargs["X_scales"] is exp.x_scales
        and kwargs["sigma_yf"] == 0.5
        and kwargs["predict_proba"] is box
    )


def test_missing_features_report_nan_and_zero_attributions_are_left_out():
    frame = pd.DataFrame(
        {
            "a": [1.0, np.nan, 2.0],
            "b": [np.nan, 1.0, 1.0],
            "c": [0.5, 0.5, 0.5],
            "y": [1.0, 1.0, 2.0],
        }
    )
    original = frame.copy()
    vectors = iter(
        [np.array([0.3, -0.2, 0.0]), np.array([0.0, 0.1, -0.0]), np.array([0.0, 0.0, 0.0])]
    )
    with mock.patch.object(
        ContrastiveAnomalyExplainer, "explain_row", side_effect=lambda row: next(vectors)
    ):
        result = explainer(lc_stats=LC_STATS).explain(data=frame, scoring_fn=None)
    pd.testing.assert_frame_equal(frame, original)
    assert result[0]["a"] == 0.3 and math.isnan(result[0]["b"]) and list(result[0]) == ["a", "b"]
    assert result[1] == {"b": 0.1}
    assert result[2] == {}


def test_empty_input_never_scores():
    frame = pd.DataFrame({"a": [], "b": [], "c": [], "y": []})
    assert explainer().explain(data=frame, scoring_fn=None) == []


@pytest.mark.parametrize(
    "features, values, missing, expected",
    [
        (["color_red", "color_blue", "size"], [0.2, -0.5, 0.1], [], {"color_blue": 1, "size": 0.1}),
        (
            ["color_red", "color_blue", "size"],
            [0.5, -0.5, 0.1],
            [],
            {"color_red": 1, "color_blue": 1, "size": 0.1},
        ),
        # The largest magnitude of one run marks equal one-hot columns of another run too.
        (
            ["color_red", "color_blue", "shade_dark", "shade_light"],
            [0.4, 0.1, 0.1, 0.05],
            [],
            {"color_red": 1, "color_blue": 1, "shade_dark": 1},
        ),
        # A plain feature with the group's prefix joins its run and can outweigh it.
        (["color_red", "color_blue", "color"], [0.1, 0.2, 0.9], [], {"color": 0.9}),
        (
            ["color_red", "size", "color_blue"],
            [0.3, 0.1, 0.2],
            [],
            {"color_red": 1, "color_blue": 1, "size": 0.1},
        ),
        # A missing one-hot column first in its run leaves the run's maximum NaN.
        (["color_red", "color_blue", "size"], [0.3, 0.2, 0.1], ["color_red"], {"size": 0.1}),
    ],
)
def test_one_hot_runs_are_reduced_to_their_largest_columns(features, values, missing, expected):
    ohe = [f for f in features if f not in ("size", "color")]
    exp = ContrastiveAnomalyExplainer(
        config(
            features=features,
            parameters={
                "contrastive_anamoly": {
                    "sigma_yf": 1,
                    "x_scales": [1] * len(features),
                    "one_hot_encoded_columns": ohe,
                }
            },
        )
    )
    mask = {f: f in missing for f in features}
    out = getattr(exp, PREFIX + "format_explanation")(np.array(values), mask)
    assert out == expected and list(out) == list(expected)
    assert all(type(out[k]) is int for k in out if k in ohe)


def test_without_one_hot_columns_the_map_is_unchanged():
    exp = explainer(one_hot_encoded_columns=[])
    out = getattr(exp, PREFIX + "format_explanation")(
        np.array([0.1, 0.0, -0.2]), {"a": False, "b": False, "c": False}
    )
    assert out == {"a": 0.1, "c": -0.2}
    assert exp.grouping_func("age_band_x") == "age" and exp.grouping_func("age") == "age"


def test_errors_end_the_whole_call(capsys):
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": [0.5, 0.5], "c": [0.1, 0.1], "y": [1.0, 2.0]})
    calls = []

    def flaky(X):
        calls.append(len(X))
        if len(calls) > 100:  # during the last record
            raise RuntimeError("scoring failed")
        return box(X)

    with pytest.raises(RuntimeError, match="scoring failed"):
        explainer().explain(data=frame, scoring_fn=flaky)
    with pytest.raises(ValueError, match="^Xtest and X_scales have inconsistent sizes$"):
        explainer(x_scales=[1.0, 2.0]).explain(data=frame, scoring_fn=box)
    with pytest.raises(TypeError):
        explainer().explain(data=frame, scoring_fn=None)
    with pytest.raises(KeyError):
        explainer().explain(data=frame.drop(columns="c"), scoring_fn=box)
