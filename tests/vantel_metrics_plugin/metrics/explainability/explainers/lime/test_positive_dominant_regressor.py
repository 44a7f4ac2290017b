"""The constrained ridge surrogate: coefficients, weights, constraint and failure."""

from unittest import mock

import numpy as np
import pytest
from vantel_metrics_plugin.metrics.explainability.explainers.lime.positive_dominant_regressor import (
    PositiveDominantRegressor,
)


@pytest.fixture(scope="module")
def data():
    rng = np.random.RandomState(3)
    X = rng.randn(60, 3)
    y = X @ np.array([-2.0, -1.0, 0.5]) + 0.3 + rng.normal(0, 0.05, 60)
    return X, y


def fitted(X, y, **kwargs):
    use_constraint = kwargs.pop("use_constraint", True)
    reg = PositiveDominantRegressor(use_constraint=use_constraint)
    reg.fit(X, y, **kwargs)
    return reg


def test_initial_state_and_noops(data):
    reg = PositiveDominantRegressor()
    assert (reg.coef_, reg.intercept_, reg.score_, reg.use_constraint) == ([], None, None, True)
    assert reg.score(*data) is None and reg.predict(data[0]) is None
    assert reg.coef_ == []


def test_constraint_keeps_coefficients_non_negative_in_sum(data):
    constrained = fitted(*data)
    free = fitted(*data, use_constraint=False)
    assert constrained.coef_.shape == (3,)
    assert constrained.coef_.sum() >= -1e-6
    assert free.coef_.sum() < -1.0
    assert np.isscalar(constrained.intercept_) or np.ndim(constrained.intercept_) == 0
    assert constrained.score_ is None


def test_weights_equivalences(data):
    X, y = data
    base = fitted(X, y)
    ones = fitted(X, y, sample_weight=np.ones(len(y)))
    scalar = fitted(X, y, sample_weight=2.0)
    vector = fitted(X, y, sample_weight=np.full(len(y), 2.0))
    np.testing.assert_allclose(base.coef_, ones.coef_, atol=1e-4)
    np.testing.assert_allclose(scalar.coef_, vector.coef_, atol=1e-4)
    zero = fitted(X, y, sample_weight=0)
    np.testing.assert_allclose(zero.coef_, 0, atol=1e-4)
    assert abs(zero.intercept_) < 1e-4


def test_positive_problem_is_unaffected_by_constraint(data):
    X, _ = data
    y = X @ np.array([1.0, 0.5, 0.2]) - 1.0
    a, b = fitted(X, y), fitted(X, y, use_constraint=False)
    np.testing.assert_allclose(a.coef_, b.coef_, atol=1e-4)
    assert a.intercept_ == pytest.approx(b.intercept_, abs=1e-4)


def test_objective_alpha_weights_regulariser():
    import cvxpy as cp

    reg = PositiveDominantRegressor()
    X, y = np.eye(2), np.zeros(2)
    p, n, b = cp.Variable(2, nonneg=True), cp.Variable(2, nonneg=True), cp.Variable(1)
    p.value, n.value, b.value = np.array([1.0, 0.0]), np.array([0.0, 0.0]), np.array([0.0])
    assert reg.objective_fn(X, y, p, n, b).value == pytest.approx(2.0)
    assert reg.objective_fn(X, y, p, n, b, alpha=3).value == pytest.approx(4.0)


def test_missing_optimum_raises_and_keeps_previous_fit(data):
    reg = fitted(*data)
    previous = reg.coef_.copy(), reg.intercept_
    problem = mock.MagicMock()
    problem.return_value.value = None
    with mock.patch("cvxpy.Problem", problem):
        with pytest.raises(
            Exception,
            match=r"^Unable to find an optimal solution for local ridge model using CVXPY\.$",
        ):
            reg.fit(*data)
    np.testing.assert_array_equal(reg.coef_, previous[0])
    assert reg.intercept_ == previous[1]
