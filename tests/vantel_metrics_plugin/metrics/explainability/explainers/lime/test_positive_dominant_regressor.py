"""The constrained ridge surrogate: coefficients, weights, constraint and failure."""

import warnings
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
    # A non-finite target is no case for the exact solve: CVXPY gets the problem.
    X, y = data
    y = y.copy()
    y[0] = np.nan
    with mock.patch("cvxpy.Problem", problem):
        with pytest.raises(
            Exception,
            match=r"^Unable to find an optimal solution for local ridge model using CVXPY\.$",
        ):
            reg.fit(X, y)
    np.testing.assert_array_equal(reg.coef_, previous[0])
    assert reg.intercept_ == previous[1]


def cvxpy_fit(X, y, sample_weight=None, use_constraint=True, alpha=1):
    """The reference: the surrogate's own CVXPY objective, solved by CVXPY's default solver."""
    import cvxpy as cp

    reg = PositiveDominantRegressor()
    if sample_weight is not None:
        X, y = reg._rescale_data(X, y, sample_weight)
    p = cp.Variable(X.shape[1], nonneg=True)
    n = cp.Variable(X.shape[1], nonneg=True)
    b = cp.Variable(1)
    constraints = [cp.sum(p) >= cp.sum(n)] if use_constraint else []
    with warnings.catch_warnings():
        # The solver's own doubt; its answer is still compared to the tolerance below.
        warnings.filterwarnings("ignore", "Solution may be inaccurate", UserWarning)
        cp.Problem(cp.Minimize(reg.objective_fn(X, y, p, n, b, alpha)), constraints).solve()
    return p.value - n.value, b.value[0]


def objective(X, y, sample_weight, coef, intercept):
    weights = 1.0 if sample_weight is None else sample_weight
    root = np.sqrt(np.broadcast_to(np.asarray(weights, dtype=float), (len(y),)))
    return np.sum((root * (X @ coef - y) + intercept) ** 2) + coef @ coef


def mirrored(rng):
    """Each row (a, b, y) also as (b, a, -y): the free fit has w1 = -w2 and b = 0 exactly, so
    its coefficients sum to zero, the tie between the free and the constrained fit."""
    X = rng.randn(40, 2)
    y = 2.0 * X[:, 1] - X[:, 0] + rng.normal(0, 0.1, 40)
    return np.vstack([X, X[:, ::-1]]), np.concatenate([y, -y])


def lime_like(rng):
    """LIME's shape: binary features around the record, kernel weights, one probability."""
    X = (rng.rand(800, 5) < 0.5).astype(float)
    X[0] = 1.0
    distances = np.sqrt(((X - 1.0) ** 2).sum(axis=1)) / np.sqrt(5)
    weights = np.sqrt(np.exp(-(distances**2) / 0.75**2))
    y = 1 / (1 + np.exp(-(X @ np.array([-1.5, -0.8, 0.3, 0.0, -0.2]) + 0.5)))
    return X, y, weights


def cases():
    rng = np.random.RandomState(11)
    X = rng.randn(120, 4)
    noise = rng.normal(0, 0.1, 120)
    out = {
        "positive sum": (X, X @ [1.0, 0.5, -0.2, 0.3] + 2.0 + noise, None),
        "negative sum": (X, X @ [-1.0, -0.5, 0.2, -0.3] - 1.0 + noise, None),
        "all-negative data": (-np.abs(X) - 3.0, -np.abs(X) @ [0.4, 0.1, 0.2, 0.3] - 5.0, None),
        "tied columns": (X[:, [0, 0, 1]], X[:, 0] * -2.0 + X[:, 1] + noise, None),
        "tied targets": (X, np.full(120, -4.0), None),
        "mirrored rows": mirrored(rng) + (None,),
        "one column": (X[:, :1], -3.0 * X[:, 0] + 1.0, None),
        "fewer rows than columns": (X[:3], np.array([-1.0, 2.0, -3.0]), None),
        "large offsets": (X + [1e3, -1e3, 5e2, 0.0], X @ [-1.0, 0.2, 0.1, 0.0] + noise, None),
        "row weights with zeros": (
            X,
            X @ [-1.0, 0.5, 0.0, -0.4] + noise,
            np.where(np.arange(120) % 7 == 0, 0.0, rng.uniform(0.1, 3.0, 120)),
        ),
        "single weight": (X, X @ [-1.0, 0.5, 0.0, -0.4] + noise, 0.4),
        "lime shape": lime_like(rng),
    }
    return out


CASES = cases()


@pytest.mark.parametrize("use_constraint", [True, False])
@pytest.mark.parametrize("name", list(CASES))
def test_fit_matches_cvxpy(name, use_constraint):
    X, y, sample_weight = CASES[name]
    reg = fitted(X, y, sample_weight=sample_weight, use_constraint=use_constraint)
    coef, intercept = cvxpy_fit(X, y, sample_weight, use_constraint)
    scale = 1.0 + max(np.abs(coef).max(), abs(intercept))
    np.testing.assert_allclose(reg.coef_, coef, rtol=0, atol=1e-4 * scale)
    assert reg.intercept_ == pytest.approx(intercept, abs=1e-4 * scale)
    assert isinstance(reg.intercept_, np.float64) and reg.coef_.dtype == np.float64
    if use_constraint:
        assert reg.coef_.sum() >= -1e-9 * scale
    # The exact optimum is never worse than the solver's.
    ours = objective(X, y, sample_weight, reg.coef_, reg.intercept_)
    assert ours <= objective(X, y, sample_weight, coef, intercept) * (1 + 1e-9) + 1e-12


def test_constraint_decides_only_when_the_free_sum_is_negative():
    X, y, _ = CASES["negative sum"]
    constrained = fitted(X, y)
    assert constrained.coef_.sum() == pytest.approx(0.0, abs=1e-9)
    assert fitted(X, y, use_constraint=False).coef_.sum() < -1.0


def test_fit_reseeds_numpy():
    X, y, _ = CASES["positive sum"]
    np.random.seed(99)
    fitted(X, y)
    after_fit = np.random.rand()
    np.random.seed(10)
    assert after_fit == np.random.rand()


@pytest.mark.parametrize(
    "weights",
    [np.linspace(0.0, 2.0, 120), 0.7, np.arange(120) % 3, np.linspace(0.0, 2.0, 120, dtype="f4")],
    ids=["float64", "scalar", "integers", "float32"],
)
def test_weights_act_as_the_rescaled_rows(weights):
    X, y, _ = CASES["negative sum"]
    weighted = fitted(X, y, sample_weight=weights)
    rescaled = fitted(*PositiveDominantRegressor()._rescale_data(X, y, weights))
    np.testing.assert_allclose(weighted.coef_, rescaled.coef_, rtol=1e-12, atol=1e-14)
    assert weighted.intercept_ == pytest.approx(rescaled.intercept_, rel=1e-12, abs=1e-14)


class Stiffer(PositiveDominantRegressor):
    def objective_fn(self, X, y, positive_coeff, negative_coeff, intercept, alpha=1):
        return super().objective_fn(X, y, positive_coeff, negative_coeff, intercept, 50.0)


class DoubledWeights(PositiveDominantRegressor):
    def _rescale_data(self, X, y, sample_weight):
        return super()._rescale_data(X, y, 2.0 * np.asarray(sample_weight))


@pytest.mark.parametrize(
    "cls, expected",
    [
        (Stiffer, lambda X, y, w: cvxpy_fit(X, y, w, alpha=50.0)),
        (DoubledWeights, lambda X, y, w: cvxpy_fit(X, y, 2.0 * w)),
    ],
    ids=["objective", "rescaling"],
)
def test_redefined_operations_are_used(cls, expected):
    X, y, _ = CASES["negative sum"]
    weights = np.linspace(0.5, 1.5, len(y))
    reg = cls()
    reg.fit(X, y, sample_weight=weights)
    coef, intercept = expected(X, y, weights)
    np.testing.assert_allclose(reg.coef_, coef, atol=1e-5)
    assert reg.intercept_ == pytest.approx(intercept, abs=1e-5)


@pytest.mark.parametrize("shape", [(60, 1), (1, 60)])
def test_targets_in_two_dimensions_are_refused(data, shape):
    X, y = data
    with pytest.raises(ValueError, match=r"^y must hold one target per row of X"):
        PositiveDominantRegressor().fit(X, y.reshape(shape))
