"""Likelihood compensation: equality with a plain NumPy run, progress output, input checks,
the gradient estimate and soft thresholding."""

import importlib.util
import math
import pathlib
import re
from unittest import mock

import numpy as np
import pytest
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive_anamoly.likelihood_compensation import (
    estimate_local_gradient_mulicpt,
    lc,
    prox_l1,
    verify_input_lc,
)

from vantel_metrics_plugin.metrics.explainability.explainers.contrastive_anamoly import (
    likelihood_compensation as lcm,
)

MODULE = "vantel_metrics_plugin.metrics.explainability.explainers.contrastive_anamoly.likelihood_compensation"
_spec = importlib.util.spec_from_file_location(
    "lc_numpy_reference", pathlib.Path(__file__).with_name("lc_numpy_reference.py")
)
reference = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(reference)


class CountingBox:
    """A black box that records the shape of every matrix it is called with."""

    def __init__(self, fn):
        self.fn, self.shapes = fn, []

    def __call__(self, X):
        self.shapes.append(X.shape)
        return self.fn(X)


def linear(weights, intercept=0.3):
    weights = np.asarray(weights, dtype=float)
    return lambda X: X @ weights + intercept


def curved(weights):
    weights = np.asarray(weights, dtype=float)
    return lambda X: np.tanh(X @ weights) + 0.5 * X[:, 0] ** 2


@pytest.mark.parametrize("m", [1, 2, 3, 20])
@pytest.mark.parametrize("shape", [linear, curved])
def test_one_record_equals_a_plain_numpy_run(m, shape, capsys):
    rng = np.random.default_rng(m)
    box = shape(rng.normal(size=m))
    X = rng.normal(size=(1, m))
    y = float(box(X)[0]) + 2.5
    scales = np.abs(rng.normal(size=m)) + 0.5
    delta, params = lc(X, y, box, X_scales=scales, sigma_yf=0.7)
    expected, epochs = reference.lc(X, y, box, scales, np.array([0.7]))
    assert np.array_equal(delta, expected)
    assert params["itr"] == epochs
    assert list(params) == ["gradients", "obj_values", "itr", "lr_final", "diff_delta", "diff_obs"]
    assert params["gradients"].shape == (m, 1)
    assert (
        len(params["obj_values"]) == len(params["diff_delta"]) == len(params["diff_obs"]) == epochs
    )
    assert isinstance(params["diff_delta"], list) and math.isinf(params["diff_delta"][0])
    # The rate shrinks after every epoch that did not stop the loop.
    shrinks = epochs if epochs == 50 and params["diff_delta"][-1] > 1e-4 else epochs - 1
    assert params["lr_final"] == pytest.approx(0.05 * 0.9**shrinks)
    assert capsys.readouterr().out.count("\n") == 1


def test_records_of_one_batch_share_delta_and_are_weighted_by_their_sigma(capsys):
    rng = np.random.default_rng(7)
    box = curved(rng.normal(size=4))
    X = rng.normal(size=(3, 4))
    y = box(X) + np.array([1.0, -0.5, 2.0])
    sigma = np.array([0.5, 1.0, 2.0])
    delta, params = lc(X, y, box, X_scales=np.ones(4), sigma_yf=sigma)
    expected, epochs = reference.lc(X, y, box, np.ones(4), sigma)
    assert params["itr"] == epochs
    np.testing.assert_allclose(delta, expected, rtol=1e-12, atol=1e-15)
    assert params["gradients"].shape == (4, 3)


def test_black_box_gets_whole_matrices_two_plus_ntest_calls_per_epoch(capsys):
    box = CountingBox(linear([1.0, -2.0]))
    X = np.array([[0.1, 0.2], [0.3, -0.4]])
    _, params = lc(X, np.array([4.0, -3.0]), box, itr_max=3, N_grad=40)
    assert params["itr"] == 3
    per_epoch = [(2, 2), (40, 2), (40, 2), (2, 2)]
    assert box.shapes == per_epoch * 3


def test_repeated_calls_are_identical_and_leave_inputs_unchanged(capsys):
    X = np.array([[1.0, 2.0, 3.0]])
    scales = np.array([1.0, 0.5, 2.0])
    box = curved([0.3, -0.2, 0.1])
    first = lc(X, 3.0, box, X_scales=scales)
    second = lc(X, 3.0, box, X_scales=scales)
    assert np.array_equal(first[0], second[0])
    assert np.array_equal(first[1]["obj_values"], second[1]["obj_values"])
    assert np.array_equal(X, [[1.0, 2.0, 3.0]]) and np.array_equal(scales, [1.0, 0.5, 2.0])


def test_flat_black_box_runs_every_epoch_with_zero_delta(capsys):
    delta, params = lc(np.zeros((1, 3)), 0.0, lambda X: np.zeros(len(X)))
    assert np.array_equal(delta, np.zeros(3))
    assert params["itr"] == 50
    assert np.allclose(params["obj_values"], -0.5 * np.log(2 * np.pi))
    assert params["diff_delta"][1:] == [1.0] * 49
    assert capsys.readouterr().out == "finished:itr=50,change_del=1.00000\n"


def test_no_penalty_leaves_the_gradient_step_unthresholded(capsys):
    with mock.patch(MODULE + ".prox_l1", side_effect=lambda phi, mu: phi) as prox:
        lc(np.ones((1, 2)), 5.0, linear([1.0, 1.0]), l2=0, itr_max=2)
    assert [c.args[1] for c in prox.call_args_list] == [0, 0]


def test_progress_lines_every_interval_while_verbose(capsys):
    box = curved([0.3, -0.2])
    _, params = lc(np.array([[1.0, 2.0]]), 40.0, box, verbose=True, err_th=1e-12)
    lines = capsys.readouterr().out.splitlines()
    assert params["itr"] == 50
    epochs = [int(line.split(":")[0]) for line in lines[:-1]]
    assert epochs == list(range(5, 51, 5))
    assert re.fullmatch(
        r" {3}5: diff_obs=\d\.\d{13}, diff_del=\d\.\d{13}, obj\.value=-?\d+\.\d+(e-?\d+)?", lines[0]
    )
    assert lines[-1].startswith("finished:itr=50,change_del=")


def test_single_epoch_progress_line_shows_infinite_changes(capsys):
    _, params = lc(
        np.array([[1.0]]), 2.0, linear([1.0]), itr_max=1, reporting_interval=1, verbose=True
    )
    out = capsys.readouterr().out.splitlines()
    assert (
        params["itr"] == 1
        and params["diff_delta"] == [math.inf]
        and params["diff_obs"] == [math.inf]
    )
    assert params["lr_final"] == pytest.approx(0.05 * 0.9)
    assert out[0] == "   1: diff_obs=    inf, diff_del=    inf, obj.value={}".format(
        params["obj_values"][0]
    )
    assert out[1] == "finished:itr=1,change_del=    inf"


@pytest.mark.parametrize(
    "err_th, decimals, width", [(1e-4, 5, 7), (1e-3, 4, 6), (1, 1, 3), (0.5, 1, 3), (2, 1, 3)]
)
def test_threshold_fixes_the_printed_precision(err_th, decimals, width, capsys):
    lc(np.array([[1.0]]), 2.0, linear([1.0]), err_th=err_th, itr_max=2)
    text = capsys.readouterr().out.strip().split("change_del=")[1]
    assert len(text) >= width and len(text.split(".")[1]) == decimals


@pytest.mark.parametrize("itr_max, interval", [(5, "auto"), (9, "auto"), (4, 0), (4, -2)])
def test_reporting_interval_below_one_prints_no_progress(itr_max, interval, capsys):
    _, params = lc(
        np.array([[1.0]]),
        9.0,
        linear([1.0]),
        itr_max=itr_max,
        reporting_interval=interval,
        verbose=True,
        err_th=1e-14,
    )
    assert params["itr"] == itr_max
    assert capsys.readouterr().out.splitlines() == [
        "finished:itr={},change_del={:.15f}".format(itr_max, params["diff_delta"][-1])
    ]


@pytest.mark.parametrize("itr_max", [0, -3])
def test_itr_max_below_one_is_refused_before_the_black_box_runs(itr_max, capsys):
    box = mock.Mock()
    with pytest.raises(ValueError, match="^itr_max must be at least 1$"):
        lc(np.ones((1, 2)), 1.0, box, itr_max=itr_max)
    box.assert_not_called()
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("err_th, error", [(0, OverflowError), (-1e-4, ValueError)])
def test_threshold_must_be_positive_and_is_checked_before_the_inputs(err_th, error):
    with pytest.raises(error), np.errstate(all="ignore"):
        lc([[1.0]], 1.0, mock.Mock(), err_th=err_th)


def test_errors_end_the_call_without_closing_line(capsys):
    def failing(X):
        raise RuntimeError("model down")

    with pytest.raises(RuntimeError, match="model down"):
        lc(np.ones((1, 2)), 1.0, failing)
    with pytest.raises(ValueError, match="one prediction per row"):
        lc(np.ones((2, 2)), np.ones(2), lambda X: np.ones(3))
    assert capsys.readouterr().out == ""


def test_collaborators_are_looked_up_in_the_module_at_call_time(capsys):
    grad = mock.Mock(return_value=np.array([1.0, -1.0]))
    with mock.patch(MODULE + ".estimate_local_gradient_mulicpt", grad):
        _, params = lc(np.zeros((1, 2)), 1.0, linear([1.0, 1.0]), itr_max=2, N_grad=7, seed=3)
    assert grad.call_count == 2
    point, _ = grad.call_args.args
    assert (
        point.shape == (2,)
        and grad.call_args.kwargs["N_grad"] == 7
        and grad.call_args.kwargs["seed"] == 3
    )
    assert np.array_equal(params["gradients"], [[1.0], [-1.0]])
    with (
        mock.patch(MODULE + ".verify_input_lc", side_effect=TypeError("checked")),
        pytest.raises(TypeError, match="checked"),
    ):
        lc(np.zeros((1, 2)), 1.0, linear([1.0, 1.0]))


def test_seed_that_does_not_repeat_draws_new_perturbations_each_estimate(capsys):
    # A generator as seed is consumed by every estimate, as NumPy's default_rng would.
    box = curved([0.2, 0.4])
    X = np.array([[0.5, -1.0]])
    a, _ = lc(X, 3.0, box, seed=np.random.default_rng(5), itr_max=3)
    b, _ = lc(X, 3.0, box, seed=np.random.default_rng(5), itr_max=3)
    assert np.array_equal(a, b)
    c, _ = lc(X, 3.0, box, seed=5, itr_max=3)
    assert not np.array_equal(a, c)


# ---------------------------------------------------------------------------------------
# Input checks


def test_inputs_are_shaped_for_the_routine():
    X = np.arange(6.0).reshape(2, 3)
    out = verify_input_lc(X, np.array([[1], [2]]), 1, True)
    assert out[0] is X
    assert out[1].tolist() == [1, 2] and out[1].dtype.kind == "i"
    assert out[2].tolist() == [1.0, 1.0, 1.0] and out[2].dtype == np.float64
    assert out[3].tolist() == [1.0, 1.0]
    one = verify_input_lc(np.array([1, 2, 3]), 4, np.array([1.0, 2.0, 3.0]), 2.0)
    assert one[0].shape == (1, 3) and one[1].tolist() == [4.0]
    # A number as target stays one value even for several rows; lists pass unchecked.
    many = verify_input_lc(X, 7, [1, 2, 3, 4], [1])
    assert many[1].tolist() == [7.0] and many[2] == [1, 2, 3, 4] and many[3] == [1]
    empty = verify_input_lc(np.zeros((0, 2)), np.array([]), 1, 0.5)
    assert empty[3].shape == (0,)


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([[1.0]], 1, 1, 1), TypeError, "Xtest must be a numpy array"),
        ((np.float64(3.0), 1, 1, 1), TypeError, "Xtest must be a numpy array"),
        (
            (np.array(3.0), 1, 1, 1),
            ValueError,
            r"not enough values to unpack \(expected 2, got 0\)",
        ),
        ((np.zeros((1, 2, 2)), 1, 1, 1), ValueError, r"too many values to unpack \(expected 2\)"),
        (
            (np.zeros((2, 2)), np.ones(3), 1, 1),
            ValueError,
            "Xtest and ytest have inconsistent sizes",
        ),
        (
            (np.zeros((2, 2)), 1, np.ones(3), 1),
            ValueError,
            "Xtest and X_scales have inconsistent sizes",
        ),
        (
            (np.zeros((2, 2)), 1, 1, np.ones((1, 3))),
            ValueError,
            "Xtest and sigma_yf have inconsistent sizes",
        ),
    ],
)
def test_input_errors(args, error, message):
    with pytest.raises(error, match="^" + message + "$"):
        verify_input_lc(*args)


# ---------------------------------------------------------------------------------------
# Gradient estimate and soft thresholding


@pytest.mark.parametrize("n_grad", [1, 7, 8, 129, 500, 1001])
def test_gradient_estimate_equals_numpy(n_grad):
    x0 = np.array([0.3, -1.2, 2.0])
    scales = np.array([1.0, 0.5, 2.0])
    box = curved([1.0, 2.0, -0.5])
    assert np.array_equal(
        estimate_local_gradient_mulicpt(x0, box, scales, N_grad=n_grad, seed=4),
        reference.gradient(x0, box, scales, n_grad, 4),
    )


def test_gradient_estimate_properties():
    x0 = np.array([1.0, 2.0])
    scales = np.array([1.0, 1.0])
    assert np.array_equal(
        estimate_local_gradient_mulicpt(x0, linear([3.0, 4.0]), scales, N_grad=1), [0.0, 0.0]
    )
    assert np.array_equal(
        estimate_local_gradient_mulicpt(x0, lambda X: np.ones(len(X)), scales), [0.0, 0.0]
    )
    np.testing.assert_allclose(
        estimate_local_gradient_mulicpt(x0, linear([3.0, -4.0], 9.0), scales, N_grad=200000),
        [3.0, -4.0],
        atol=0.05,
    )
    flat = estimate_local_gradient_mulicpt(x0, curved([1.0, 1.0]), scales, seed=2)
    column = estimate_local_gradient_mulicpt(
        x0, lambda X: curved([1.0, 1.0])(X).reshape(-1, 1), scales, seed=2
    )
    assert np.array_equal(flat, column)
    assert not np.array_equal(
        flat, estimate_local_gradient_mulicpt(x0, curved([1.0, 1.0]), scales, seed=3)
    )
    with np.errstate(all="ignore"):
        zero = estimate_local_gradient_mulicpt(x0, linear([1.0, 1.0]), np.array([0.0, 1.0]))
    assert math.isnan(zero[0]) and not math.isnan(zero[1])


@pytest.mark.parametrize(
    "scales, error", [(1.0, AttributeError), (np.ones(3), ValueError), (-np.ones(2), ValueError)]
)
def test_gradient_estimate_errors_pass_through(scales, error):
    with pytest.raises(error):
        estimate_local_gradient_mulicpt(np.zeros(2), linear([1.0, 1.0]), scales)


@pytest.mark.parametrize(
    "phi, mu, expected",
    [
        ([0.5, -0.5, 0.1, -2.0], 0.5, [0.0, 0.0, 0.0, -1.5]),
        ([1.5, -0.0, 0.0, 3.0], 0.0, [1.5, 0.0, 0.0, 3.0]),
        ([0.2, -0.2, 1.0, -1.0], -0.5, [0.2, -0.2, 1.5, -1.5]),
        ([math.nan, 2.0], 1.0, [math.nan, 1.0]),
    ],
)
def test_soft_thresholding_in_place(phi, mu, expected):
    for dtype in (np.float64, np.float32):
        values = np.array(phi, dtype=dtype)
        out = prox_l1(values, mu)
        assert out is values
        np.testing.assert_allclose(out, np.array(expected, dtype=dtype), rtol=1e-6)


def test_soft_thresholding_of_a_number_fails_on_assignment():
    with pytest.raises(TypeError):
        prox_l1(1.0, 0.5)


def test_module_binds_only_its_four_functions():
    names = [n for n in vars(lcm) if not n.startswith("__")]
    assert names == ["lc", "verify_input_lc", "prox_l1", "estimate_local_gradient_mulicpt"]
