"""Anomaly toolbox: similarity weights, anomaly scores, predictive uncertainty, one-hot
conversion and the time-series plot."""

import math
import subprocess
import sys
import warnings
from unittest import mock

import numpy as np
import pandas as pd
import pytest

from vantel_metrics_plugin.metrics.explainability.explainers.contrastive_anamoly import (
    anomaly_toolbox as toolbox,
)

MODULE = (
    "vantel_metrics_plugin.metrics.explainability.explainers.contrastive_anamoly.anomaly_toolbox"
)
LINE = np.array([[0.0], [1.0], [2.0]])
LINE_WEIGHTS = np.array([[0, 49 / 65, 16 / 65], [1 / 2, 0, 1 / 2], [16 / 65, 49 / 65, 0]])


def test_module_defines_its_eight_functions_and_loads_no_plotting_library():
    names = [n for n in vars(toolbox) if not n.startswith("__")]
    assert names == [
        "anomaly_score",
        "verify_input_quantify_uncertainty",
        "normalized_similarity_weight",
        "normalized_similarity_weight_two",
        "normalized_similarity_weight_one",
        "quantify_uncertainty",
        "convert_nonnumerical_categoricals",
        "plot_timeseries",
    ]
    code = (
        "import sys\nimport " + MODULE.rsplit(".", 1)[0] + ".anomaly_contrast_explainer\n"
        "assert not [m for m in sys.modules if m.startswith(('matplotlib', 'seaborn'))], 'plotting loaded'"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


# ---------------------------------------------------------------------------------------
# Similarity weights


def test_student_t_weights_of_three_points():
    np.testing.assert_allclose(
        toolbox.normalized_similarity_weight_one(LINE), LINE_WEIGHTS, atol=1e-15
    )
    kept = toolbox.normalized_similarity_weight_one(LINE, zero_diagonal=False)
    raw = np.array([[1, 9 / 16, 9 / 49], [9 / 16, 1, 9 / 16], [9 / 49, 9 / 16, 1]])
    np.testing.assert_allclose(kept, raw / raw.sum(axis=1, keepdims=True))


def test_weights_against_an_equal_copy_zero_the_diagonal():
    X = np.random.default_rng(1).normal(size=(5, 3))
    one = toolbox.normalized_similarity_weight(X)
    two = toolbox.normalized_similarity_weight(X, X.copy())
    np.testing.assert_allclose(one, two, atol=1e-14)
    assert np.all(np.diag(two) == 0) and np.allclose(two.sum(axis=1), 1)
    other = X.copy()
    other[4, 2] += 1
    assert np.all(np.diag(toolbox.normalized_similarity_weight(X, other)) > 0)


def test_weights_between_different_sets():
    X = np.array([[0.0, 0.0], [1.0, 1.0]])
    train = np.array([[0.0, 1.0], [2.0, 0.0], [1.0, 1.0]])
    d2 = ((X[:, None, :] - train[None, :, :]) ** 2).sum(axis=2)
    gauss = np.exp(-d2 / 2)
    np.testing.assert_allclose(
        toolbox.normalized_similarity_weight(X, train, kernel="gauss"),
        gauss / gauss.sum(axis=1, keepdims=True),
    )
    t = (1 + d2 / (4 * 5)) ** -3
    np.testing.assert_allclose(
        toolbox.normalized_similarity_weight(X, train, eta=2, deg_freedom=5),
        t / t.sum(axis=1, keepdims=True),
    )
    np.testing.assert_allclose(
        toolbox.normalized_similarity_weight(X, train, kernel="uniform"), np.full((2, 3), 1 / 3)
    )


def test_uniform_weights_and_a_lone_record():
    np.testing.assert_allclose(
        toolbox.normalized_similarity_weight_one(LINE, kernel="uniform"),
        [[0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]],
    )
    np.testing.assert_allclose(
        toolbox.normalized_similarity_weight_one(LINE, kernel="uniform", zero_diagonal=False),
        np.full((3, 3), 1 / 3),
    )
    with np.errstate(all="ignore"):
        lone = toolbox.normalized_similarity_weight_one(np.array([[1.0, 2.0]]))
    assert lone.shape == (1, 1) and np.isnan(lone[0, 0])


@pytest.mark.parametrize("kernel", ["gaussian", "T", None])
def test_unknown_kernel_names_are_refused(kernel):
    with pytest.raises(ValueError, match=f"^{kernel}: undefined$"):
        toolbox.normalized_similarity_weight(LINE, kernel=kernel)
    with pytest.raises(ValueError, match=f"^{kernel}: undefined$"):
        toolbox.normalized_similarity_weight(LINE, LINE, kernel=kernel)


def test_weight_inputs_must_be_matrices():
    with pytest.raises(ValueError, match="unpack"):
        toolbox.normalized_similarity_weight_one(np.ones(3))
    with pytest.raises(ValueError):
        toolbox.normalized_similarity_weight_two(np.ones((2, 2)), np.ones((2, 3)))


def test_similarity_dispatch_goes_through_the_module():
    with mock.patch(MODULE + ".normalized_similarity_weight_two", return_value="two") as two:
        assert toolbox.normalized_similarity_weight(LINE, LINE, 2, "gauss", 4, False) == "two"
    two.assert_called_once_with(LINE, LINE, 2, "gauss", 4, False)


# ---------------------------------------------------------------------------------------
# Anomaly score

HALF_LOG_2PI = 0.5 * math.log(2 * math.pi)


def test_anomaly_score_with_a_given_deviation():
    X = np.array([[1.0], [2.0], [3.0]])
    box = lambda Z: Z[:, 0] * 2
    np.testing.assert_allclose(
        toolbox.anomaly_score(X, np.array([2.0, 5.0, 6.0]), box),
        [HALF_LOG_2PI, HALF_LOG_2PI + 0.5, HALF_LOG_2PI],
    )
    np.testing.assert_allclose(
        toolbox.anomaly_score(X, np.array([[2.0], [5.0], [6.0]]), box, sigma_yf=2),
        [
            0.5 * math.log(8 * math.pi),
            0.5 * math.log(8 * math.pi) + 1 / 8,
            0.5 * math.log(8 * math.pi),
        ],
    )


def test_anomaly_score_estimates_sigma_from_training_residuals():
    calls = []

    def box(Z):
        calls.append(Z.shape[0])
        return Z[:, 0]

    train = np.array([[0.0], [1.0]])
    scores = toolbox.anomaly_score(
        LINE, np.array([0.0, 1.0, 4.0]), box, sigma_yf=10, Xtrain=train, ytrain=np.array([2.0, 1.0])
    )
    np.testing.assert_allclose(scores, [HALF_LOG_2PI, HALF_LOG_2PI, HALF_LOG_2PI + 2])
    assert calls == [2, 3]
    calls.clear()
    toolbox.anomaly_score(LINE, np.zeros(3), box, sigma_yf=3, Xtrain=train)
    assert calls == [3]


# ---------------------------------------------------------------------------------------
# Predictive uncertainty


def residual_box(residuals, X_train):
    """Predicts ytrain - residuals on the training rows."""
    return lambda Z: np.zeros(len(Z)) - np.asarray(residuals)


@pytest.mark.parametrize(
    "residuals, kwargs, expected",
    [
        ([0.0, 0.0, 0.0], {}, [math.sqrt(0.2)] * 3),
        ([1.0, -1.0, 1.0], {"kernel": "gauss"}, [math.sqrt(1.2)] * 3),
        ([1.0, 0.0, 1.0], {}, [math.sqrt(0.2 + 16 / 65), math.sqrt(1.2), math.sqrt(0.2 + 16 / 65)]),
        (
            [1.0, 0.0, 1.0],
            {"bb1": 2},
            [
                math.sqrt(0.1 / 1.5 + 16 / 65),
                math.sqrt(0.1 / 1.5 + 1),
                math.sqrt(0.1 / 1.5 + 16 / 65),
            ],
        ),
        (
            [1.0, 0.0, 1.0],
            {"a0": 3},
            [
                math.sqrt((0.1 + 0.5 * 16 / 65) / 2.5),
                math.sqrt(0.6 / 2.5),
                math.sqrt((0.1 + 0.5 * 16 / 65) / 2.5),
            ],
        ),
    ],
)
def test_uncertainty(residuals, kwargs, expected):
    box = residual_box(residuals, LINE)
    out = toolbox.quantify_uncertainty(box, LINE, LINE, np.zeros(3), **kwargs)
    assert out.shape == (3,)
    np.testing.assert_allclose(out, expected)


def test_uncertainty_without_valid_prior_returns_non_finite_values():
    box = residual_box([1.0, 0.0, 1.0], LINE)
    with np.errstate(all="ignore"):
        assert np.isinf(toolbox.quantify_uncertainty(box, LINE, LINE, np.zeros(3), a0=0.5)).all()
        assert np.isnan(toolbox.quantify_uncertainty(box, LINE, LINE, np.zeros(3), a0=0.4)).all()
    with pytest.raises(TypeError):
        toolbox.quantify_uncertainty(box, LINE, LINE, np.zeros(3), a0="manual")


def test_uncertainty_of_one_test_row():
    out = toolbox.quantify_uncertainty(
        residual_box([1.0, 1.0, 1.0], LINE), np.array([[5.0]]), LINE, np.zeros(3)
    )
    assert out.shape == (1,)
    np.testing.assert_allclose(out, [math.sqrt(1.2)])


def test_unknown_kernel_fails_before_the_model_is_called():
    box = mock.Mock()
    with pytest.raises(ValueError, match="^gaussian: undefined$"):
        toolbox.quantify_uncertainty(box, LINE, LINE, np.zeros(3), kernel="gaussian")
    box.assert_not_called()


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((pd.DataFrame(LINE), LINE, np.zeros(3)), TypeError, "Xtest must be a 2D ndarray"),
        (([[0.0]], LINE, np.zeros(3)), TypeError, "Xtest must be a 2D ndarray"),
        ((LINE, np.zeros(3), np.zeros(3)), TypeError, "Xtrain must be a 2D ndarray"),
        ((LINE, LINE, np.zeros((3, 1))), TypeError, "ytrain must be a 1D ndarray"),
        (
            (np.zeros((3, 2)), LINE, np.zeros(2)),
            ValueError,
            r"len\(ytrain\) must be Xtrain.shape\[0\]",
        ),
        (
            (np.zeros((3, 2)), LINE, np.zeros(3)),
            ValueError,
            r"Xtest.shape\[1\] must be Xtrain.shape\[1\]",
        ),
    ],
)
def test_uncertainty_input_errors(args, error, message):
    box = mock.Mock()
    with pytest.raises(error, match="^" + message + "$"):
        toolbox.quantify_uncertainty(box, *args)
    box.assert_not_called()
    assert toolbox.verify_input_quantify_uncertainty(LINE, LINE, np.zeros(3)) is None


# ---------------------------------------------------------------------------------------
# One-hot conversion


def test_numeric_frames_come_back_unchanged():
    frame = pd.DataFrame({"b": [1.0, 2.0], "a": [3, 4], "flag": [True, False]})
    out = toolbox.convert_nonnumerical_categoricals(frame)
    pd.testing.assert_frame_equal(out, frame)
    out.loc[0, "b"] = 99
    assert frame.loc[0, "b"] == 1.0
    matrix = toolbox.convert_nonnumerical_categoricals(np.arange(6.0).reshape(3, 2))
    assert list(matrix.columns) == [0, 1]


def test_text_column_is_one_hot_encoded_with_missing_rows_kept_missing():
    colors = ["red", "blue", None, "red", "blue", "red", "red", "blue", "red", "red"]
    frame = pd.DataFrame({"a": range(10), "b": np.linspace(0, 1, 10), "color": colors})
    out = toolbox.convert_nonnumerical_categoricals(frame)
    assert list(out.columns) == ["a", "b", "color_blue", "color_red"]
    assert (out.dtypes[["color_blue", "color_red"]] == np.float64).all()
    assert out.loc[0, "color_red"] == 1.0 and out.loc[0, "color_blue"] == 0.0
    assert out.loc[2, ["color_blue", "color_red"]].isna().all()
    assert list(frame.columns) == ["a", "b", "color"]


def test_columns_dropped_for_cardinality_or_numerals():
    frame = pd.DataFrame({"a": range(5), "b": range(5), "kind": ["x", "y", "x", "y", "x"]})
    with pytest.warns(UserWarning, match="^kind dropped: cardinality too large$"):
        out = toolbox.convert_nonnumerical_categoricals(frame)
    assert list(out.columns) == ["a", "b"]
    numerals = pd.DataFrame({"a": range(6), "code": ["1", "2", "3", "1", "2", "3"]})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert list(toolbox.convert_nonnumerical_categoricals(numerals).columns) == ["a"]
    numerals.loc[5, "code"] = None
    assert list(toolbox.convert_nonnumerical_categoricals(numerals).columns) == [
        "a",
        "code_1",
        "code_2",
        "code_3",
    ]


def test_one_hot_input_errors():
    with pytest.raises(ValueError, match="unpack"):
        toolbox.convert_nonnumerical_categoricals(np.ones(3))
    with pytest.raises(AttributeError):
        toolbox.convert_nonnumerical_categoricals([[1, 2]])


# ---------------------------------------------------------------------------------------
# Plot


def test_plot_draws_series_band_and_legend(tmp_path):
    import matplotlib.image
    import matplotlib.pyplot as plt

    ts = np.arange(10)
    fig, ax = toolbox.plot_timeseries(
        ts, ts * 2.0, ypred=ts * 2.1, band=0.5, xlim=(0, 10), label_title="run"
    )
    try:
        assert ax in fig.axes and len(fig.axes) == 1
        actual, predicted = ax.get_lines()
        assert (actual.get_label(), actual.get_color(), actual.get_linewidth()) == (
            "acutual",
            "black",
            2,
        )
        assert (predicted.get_label(), predicted.get_color(), predicted.get_linewidth()) == (
            "prediction",
            "red",
            1,
        )
        assert [t.get_text() for t in ax.get_legend().get_texts()] == ["acutual", "prediction"]
        assert len(ax.collections) == 1 and ax.collections[0].get_alpha() == 0.2
        assert ax.get_xlim() == (0, 10) and ax.get_title() == "run"
        assert ax.get_ylabel() == "y" and ax.yaxis.label.get_fontsize() == 20
        assert tuple(fig.get_size_inches()) == (12, 4)
        path = tmp_path / "series.png"
        fig.savefig(path)
        image = matplotlib.image.imread(path)
        assert image.shape[:2] == (400, 1200)
    finally:
        plt.close(fig)


def test_plot_of_observations_alone_and_band_without_prediction():
    import matplotlib.pyplot as plt

    fig, ax = toolbox.plot_timeseries([1, 2, 3], [3, 1, 2])
    assert len(ax.get_lines()) == 1 and ax.get_title() == "" and not ax.collections
    plt.close(fig)
    before = len(plt.get_fignums())
    with pytest.raises(TypeError):
        toolbox.plot_timeseries([1, 2, 3], [3, 1, 2], band=1.0)
    assert len(plt.get_fignums()) == before + 1  # the figure stays open for the caller
    plt.close("all")
