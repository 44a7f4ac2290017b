"""Greedy prototype selection: choices and weights against a plain NumPy/SciPy form, the
optimality of the weights, ties, the stopping rule and bad input."""

import importlib.util
import pathlib

import numpy as np
import pytest
from vantel_metrics_plugin.metrics.explainability.explainers.protodash.protodash_algo import (
    HeuristicSetSelection,
)

_spec = importlib.util.spec_from_file_location(
    "protodash_numpy_form", pathlib.Path(__file__).parents[6] / "bench" / "protodash_numpy_form.py"
)
reference = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(reference)


def kernel(A, B, sigma=2.0):
    return np.exp(-((A[:, None, :] - B[None, :, :]) ** 2).sum(axis=2) / (2 * sigma**2))


@pytest.mark.parametrize(
    "seed, rows, m, sigma", [(0, 1, 5, 2.0), (1, 7, 4, 2.0), (2, 3, 10, 0.7), (3, 12, 6, 5.0)]
)
def test_matches_the_numpy_form_and_the_weights_are_optimal(seed, rows, m, sigma):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 6))
    Y = np.vstack([rng.normal(size=(80, 6)), X[:2] + 0.05])
    weights, positions, objective = HeuristicSetSelection(X, Y, m=m, sigma=sigma)
    ref_weights, ref_positions, ref_objective = reference.heuristic_set_selection(X, Y, m, sigma)
    assert positions.tolist() == ref_positions.tolist()
    np.testing.assert_allclose(weights, ref_weights, atol=1e-7)
    assert objective == pytest.approx(ref_objective, rel=1e-9)
    # The weights maximise w'mu_S - w'K_SS w / 2 over w >= 0 (first-order conditions).
    mu = kernel(X, Y, sigma).mean(axis=0)[positions]
    gradient = mu - kernel(Y[positions], Y[positions], sigma) @ weights
    assert (weights >= 0).all()
    np.testing.assert_allclose(gradient[weights > 0], 0, atol=1e-10)
    assert (gradient[weights == 0] <= 1e-12).all()
    assert objective == pytest.approx(
        weights @ mu - 0.5 * weights @ kernel(Y[positions], Y[positions], sigma) @ weights,
        rel=1e-12,
    )


def test_ties_choose_the_lowest_row_and_steps_stop_without_a_positive_gradient():
    X = np.zeros((1, 2))
    Y = np.array([[1.0, 0.0], [0.0, 0.0], [0.0, 0.0], [0.0, 1.0]])
    weights, positions, _ = HeuristicSetSelection(X, Y, m=4)
    # Row 1 equals X: its weight 1 explains X fully, so every other gradient is <= 0.
    assert positions.tolist() == [1]
    np.testing.assert_allclose(weights, [1.0])


def test_fewer_rows_than_prototypes_and_no_prototypes():
    rng = np.random.default_rng(4)
    X, Y = rng.normal(size=(2, 3)), rng.normal(size=(3, 3)) * 4
    weights, positions, _ = HeuristicSetSelection(X, Y, m=10)
    assert len(weights) == len(positions) <= 3 and len(set(positions.tolist())) == len(positions)
    weights, positions, objective = HeuristicSetSelection(X, Y, m=0)
    assert weights.tolist() == [] and positions.tolist() == [] and objective == 0.0


@pytest.mark.parametrize(
    "X, Y, positions, weights",
    [
        # Kernel means near 2.6e-18: the optimum keeps its value.
        ([[20.0]], [[0.0], [1.0], [2.0], [0.5]], [2], [np.exp(-(18.0**2) / 8)]),
        # Two candidates equally far (mean near 1e-27) and far apart: equal positive weights.
        ([[-10.0, -10.0]], [[10.0, 0.0], [0.0, 10.0]], [0, 1], [np.exp(-500 / 8)] * 2),
        # Every kernel mean underflows to zero: nothing is chosen.
        ([[80.0]], [[0.0], [1.0], [2.0], [0.5]], [], []),
    ],
)
def test_rows_far_from_every_candidate(X, Y, positions, weights):
    chosen_weights, chosen, _ = HeuristicSetSelection(np.array(X), np.array(Y), m=2)
    assert chosen.tolist() == positions
    np.testing.assert_allclose(chosen_weights, weights, rtol=1e-9)


@pytest.mark.parametrize(
    "X, Y, message",
    [
        (np.zeros((1, 2)), np.zeros((0, 2)), "Y holds no rows"),
        (np.zeros((0, 2)), np.zeros((3, 2)), "X holds no rows"),
        (np.zeros((1, 2)), np.zeros((3, 3)), "same number of columns"),
        (np.zeros(2), np.zeros((3, 2)), "X must be a two-dimensional array"),
    ],
)
def test_bad_input(X, Y, message):
    with pytest.raises(ValueError, match=message):
        HeuristicSetSelection(X, Y, m=2)
