"""The local fit on the explainer's own LIME instances (TabularLimeBase) against LIME's own
LimeBase: same features in the same order, same types, values within solver rounding."""

import warnings
from functools import partial
from unittest import mock

import numpy as np
import pytest
import scipy.sparse as sp
from lime.lime_base import LimeBase
from sklearn.linear_model import Ridge, lars_path
from vantel_metrics_plugin.metrics.explainability.explainers.lime.positive_dominant_regressor import (
    PositiveDominantRegressor,
)
from vantel_metrics_plugin.metrics.explainability.explainers.lime.tabular_lime_explainer import (
    TabularLimeBase,
    TabularLimeExplainer,
)

SELECTIONS = ["lasso_path", "highest_weights", "forward_selection", "none", "auto"]


def kernel(d, kernel_width):
    return np.sqrt(np.exp(-(d**2) / kernel_width**2))


def lime_like(X, labels, label=1, width=1.5):
    """Rows, labels, distances to the first row and the label, as LIME hands them over."""
    return X, labels, np.sqrt(((X - X[0]) ** 2).sum(axis=1)), label, width


def probabilities(X, rng, classes=2):
    z = X @ rng.normal(0, 1.5, (X.shape[1], classes)) + rng.normal(0, 0.3, (len(X), classes))
    p = np.exp(z - z.max(axis=1, keepdims=True))
    return p / p.sum(axis=1, keepdims=True)


def binary_rows(rng, n=600, d=6):
    # LIME's discretised rows: 1 where a sample keeps the explained row's bin; the first row is
    # the explained row.
    X = (rng.rand(n, d) < rng.uniform(0.3, 0.8, d)).astype(float)
    X[0] = 1.0
    return X


def classification(seed=0):
    rng = np.random.RandomState(seed)
    X = binary_rows(rng)
    return lime_like(X, probabilities(X, rng))


def regression():
    rng = np.random.RandomState(1)
    X = rng.normal(0, 1, (500, 6)) * [1, 2, 0.5, 3, 1, 1]
    y = X @ [1.0, -0.5, 2.0, 0.1, -1.5, 0.7] + rng.normal(0, 0.5, 500)
    return lime_like(X, y[:, np.newaxis], label=0, width=3.0)


def large_targets():
    # A model predicting in the millions: rounding scales with the data, not absolutely.
    X, y, *rest = regression()
    return (X, y * 3e6, *rest)


def float32_probabilities():
    X, p, *rest = classification(2)
    return (X, p.astype(np.float32), *rest)


def zero_weights():
    X, p, d, label, width = classification(3)
    d = d.copy()
    d[1::3] = 60.0  # the kernel underflows to exact zeros
    return X, p, d, label, width


def constant_column():
    X, p, *rest = classification(4)
    X[:, 2] = 1.0
    return (X, p, *rest)


def correlated():
    # Strongly correlated columns: the lasso path drops a column on the way.
    rng = np.random.RandomState(257)
    n, d = 300, 9
    X = rng.normal(size=(n, 3)) @ rng.normal(size=(3, d)) + 0.3 * rng.normal(size=(n, d))
    y = X @ rng.normal(size=d) + rng.normal(size=n) * rng.uniform(0.01, 2)
    return lime_like(X, np.column_stack([y, -y]), label=0)


def two_constant_columns():
    X, p, *rest = classification(5)
    X[:, [1, 4]] = 1.0
    return (X, p, *rest)


def duplicate_columns():
    X, p, *rest = classification(6)
    X[:, 3] = X[:, 0]
    return (X, p, *rest)


def balanced_design():
    # Every combination of three binary columns, equally weighted: the first two columns have
    # coefficients of exactly equal size.
    X = np.array([[(i >> b) & 1 for b in range(3)] for i in range(8)] * 25, dtype=float)
    y = X[:, 0] - X[:, 1] + 0.5 * X[:, 2]
    return X, np.column_stack([y, -y]), np.zeros(len(X)), 0, 1.0


# Ordinary data is fitted by our kernels; ties and degenerate columns may be left to LIME.
ORDINARY = {
    "classification": classification,
    "regression": regression,
    "large targets": large_targets,
    "float32 labels": float32_probabilities,
    "zero weights": zero_weights,
    "constant column": constant_column,
    "correlated": correlated,
}
DEGENERATE = {
    "two constant columns": two_constant_columns,
    "duplicate columns": duplicate_columns,
    "balanced design": balanced_design,
}


def explain_both(case, selection, num_features, regressor=None):
    X, labels, distances, label, width = case
    lime = LimeBase(partial(kernel, kernel_width=width), random_state=10)
    ours = TabularLimeBase(LimeBase(partial(kernel, kernel_width=width), random_state=10))
    results, caught = [], []
    with mock.patch.object(
        ours.lime_base,
        "explain_instance_with_data",
        wraps=ours.lime_base.explain_instance_with_data,
    ) as lime_own:
        for base in (lime, ours):
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                results.append(
                    base.explain_instance_with_data(
                        X,
                        labels,
                        distances,
                        label,
                        num_features,
                        feature_selection=selection,
                        model_regressor=None if regressor is None else regressor(),
                    )
                )
            caught.append(sorted({w.category.__name__ for w in seen}))
    assert caught[0] == caught[1]
    return results[0], results[1], lime_own.called


def assert_same(expected, got):
    (intercept, exp, score, local), (our_intercept, our_exp, our_score, our_local) = expected, got
    assert [f for f, _ in our_exp] == [f for f, _ in exp]
    assert [type(f) for f, _ in our_exp] == [type(f) for f, _ in exp]
    assert [type(w) for _, w in our_exp] == [type(w) for _, w in exp]
    weights = np.array([w for _, w in exp])
    scale = np.abs(weights).max(initial=0.0)
    np.testing.assert_allclose([w for _, w in our_exp], weights, rtol=1e-9, atol=1e-12 * scale)
    assert type(our_intercept) is type(intercept)
    assert our_intercept == pytest.approx(intercept, rel=1e-9, abs=1e-12)
    assert type(our_score) is type(score) and type(our_local) is type(local)
    if score is not None:
        assert our_score == pytest.approx(score, rel=1e-9, abs=1e-12)
        assert our_local.shape == local.shape == (1,)
        assert our_local[0] == pytest.approx(local[0], rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("num_features", [3, 8])
@pytest.mark.parametrize("selection", SELECTIONS)
@pytest.mark.parametrize("name", list(ORDINARY) + list(DEGENERATE))
def test_local_fit_equals_lime(name, selection, num_features):
    case = {**ORDINARY, **DEGENERATE}[name]()
    expected, got, lime_decided = explain_both(case, selection, num_features)
    assert_same(expected, got)
    if name in ORDINARY:
        assert not lime_decided


def test_correlated_case_drops_a_column_on_the_lasso_path():
    # Keeps the table honest: the lasso path of the correlated case does leave and re-enter.
    X, labels, distances, label, width = correlated()
    weights = kernel(distances, width)
    data = (X - np.average(X, axis=0, weights=weights)) * np.sqrt(weights[:, np.newaxis])
    target = labels[:, label]
    target = (target - np.average(target, weights=weights)) * np.sqrt(weights)
    _, _, coefs = lars_path(data, target, method="lasso")
    assert ((coefs[:, :-1] != 0) & (coefs[:, 1:] == 0)).any()


@pytest.mark.parametrize("selection", SELECTIONS)
def test_positive_dominant_regressor_gets_lime_selection(selection):
    expected, got, lime_decided = explain_both(
        classification(), selection, 4, regressor=PositiveDominantRegressor
    )
    assert not lime_decided
    assert_same(expected, got)
    assert got[2] is None and got[3] is None


def test_one_point_lasso_path_keeps_every_column_as_a_range():
    # Targets whose weighted covariance with every column is zero: the path never leaves the
    # origin and LIME keeps all columns (a range, so plain int indices).
    X = np.array([[1.0, 1.0], [1.0, 0.0], [0.0, 1.0], [0.0, 0.0]] * 5)
    y = np.array([1.0, 0.0, 0.0, 1.0] * 5)
    case = (X, np.column_stack([y, 1 - y]), np.zeros(20), 0, 1.0)
    expected, got, _ = explain_both(case, "lasso_path", 1)
    assert_same(expected, got)
    assert {type(f) for f, _ in got[1]} == {int}


class UnknownRidge(Ridge):
    pass


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda c: c.update(X=sp.csr_matrix(c["X"])), id="sparse rows"),
        pytest.param(lambda c: c.update(regressor=lambda: Ridge(alpha=1)), id="sklearn regressor"),
        pytest.param(lambda c: c.update(regressor=lambda: UnknownRidge()), id="subclass"),
        pytest.param(lambda c: c["labels"].__setitem__((5, 1), np.nan), id="NaN label"),
        pytest.param(lambda c: c.update(selection="bogus"), id="unknown selection"),
        pytest.param(lambda c: c.update(verbose=True), id="verbose"),
        pytest.param(lambda c: c.update(label=2**70), id="label out of range"),
        pytest.param(lambda c: c["labels"].__setitem__((slice(None), 1), 0.5), id="flat labels"),
    ],
)
def test_what_the_kernels_do_not_take_goes_to_lime(change, capsys):
    X, labels, distances, label, width = classification()
    case = {"X": X, "labels": labels.copy(), "regressor": None, "selection": "lasso_path"}
    case.update(verbose=False, label=label)
    change(case)

    def run(base):
        regressor = case["regressor"]
        try:
            return base.explain_instance_with_data(
                case["X"],
                case["labels"],
                distances,
                case["label"],
                4,
                feature_selection=case["selection"],
                model_regressor=None if regressor is None else regressor(),
            )
        except Exception as error:  # LIME's own failure must be ours too
            return type(error), str(error)

    def lime_base():
        return LimeBase(partial(kernel, kernel_width=width), case["verbose"], random_state=10)

    lime, ours = lime_base(), TabularLimeBase(lime_base())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = run(lime)
        lime_printed = capsys.readouterr().out
        with mock.patch.object(
            ours.lime_base,
            "explain_instance_with_data",
            wraps=ours.lime_base.explain_instance_with_data,
        ) as lime_own:
            got = run(ours)
    assert lime_own.called
    assert capsys.readouterr().out == lime_printed
    assert repr(got) == repr(expected)


def test_only_the_explainers_own_instances_are_changed(make_config):
    from lime.discretize import BaseDiscretizer, StatsDiscretizer
    from lime.lime_tabular import LimeTabularExplainer

    explainer = TabularLimeExplainer(make_config())
    explainer.initialize()
    own = explainer._TabularLimeExplainer__get_lime_explainer("classification")
    assert type(own.base) is TabularLimeBase and type(own.base.lime_base) is LimeBase
    assert own.base.kernel_fn is own.base.lime_base.kernel_fn
    assert own.base.random_state is own.random_state
    assert own.discretizer.undiscretize.__func__ is not BaseDiscretizer.undiscretize

    other = LimeTabularExplainer(
        np.zeros((1, 4)),
        categorical_features=[2, 3],
        training_data_stats=explainer.lime_stats,
        random_state=1,
    )
    assert type(other.base) is LimeBase
    assert StatsDiscretizer.undiscretize is BaseDiscretizer.undiscretize
    assert other.discretizer.undiscretize.__func__ is BaseDiscretizer.undiscretize


def lime_own_instances():
    """Patches under which the explainer's LIME instances keep LIME's own base and draw."""
    from lime.discretize import BaseDiscretizer

    values = BaseDiscretizer.get_undiscretize_values
    return (
        mock.patch(
            "vantel_metrics_plugin.metrics.explainability.explainers.lime.tabular_lime_explainer."
            "TabularLimeBase",
            lambda base: base,
        ),
        # Not LIME's own method object any more, so the draw is left to LIME.
        mock.patch.object(
            BaseDiscretizer, "get_undiscretize_values", lambda self, f, v: values(self, f, v)
        ),
    )


def weights_apart(result):
    weights = []
    for entry in result:
        for prediction in entry.get("predictions", []):
            for feature in prediction.get("explanation_features") or []:
                weights.append(feature.pop("weight"))
    return result, weights


@pytest.mark.parametrize("selection", SELECTIONS)
@pytest.mark.parametrize("problem_type", ["binary", "regression"])
def test_explanations_equal_lime_own(
    make_config, scoring_frame, classify, regress, problem_type, selection
):
    config = make_config(
        problem_type=problem_type,
        prediction_column="regression_prediction" if problem_type == "regression" else "prediction",
        lime={"feature_selection": selection, "features_count": 3},
    )
    frame = scoring_frame
    scoring = classify
    if problem_type == "regression":
        frame, scoring = scoring_frame.drop(columns=["probability"]), regress
    ours = TabularLimeExplainer(config).explain(data=frame, scoring_fn=scoring)
    own_base, own_draw = lime_own_instances()
    with own_base, own_draw:
        lime = TabularLimeExplainer(config).explain(data=frame, scoring_fn=scoring)
    (ours, our_weights), (lime, lime_weights) = weights_apart(ours), weights_apart(lime)
    # Three features each; "none" keeps all four.
    assert ours == lime and len(our_weights) == (4 if selection == "none" else 3) * len(frame)
    assert our_weights == pytest.approx(lime_weights, rel=1e-9, abs=1e-12)
