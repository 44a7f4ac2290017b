"""Pertinence search: row encoding, operators, loss and gradient estimate, and both searches."""

import numpy as np
import pytest
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive.model_base import ModelBase
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive.pertinence import (
    Pertinence,
    categorical_to_real,
    compute_numeric_columns,
    compute_sd_counts,
    get_arg_max,
)

from vantel_metrics_plugin.metrics.explainability.explainers.contrastive import pertinence as mod

COLOURS = {"red": 5, "green": 3, "blue": 1}


class TableModel(ModelBase):
    """Scores every row with the same probabilities (or a function of the row); records calls."""

    def __init__(self, probs=(0.7, 0.2, 0.1), fn=None):
        self.probs, self.fn, self.calls = np.asarray(probs, dtype=float), fn, []

    def predict(self, data):
        self.calls.append(np.array(data, dtype=object, copy=True))
        if self.fn is not None:
            probs = np.array([self.fn(row) for row in data], dtype=float)
        else:
            probs = np.tile(self.probs, (len(data), 1))
        return probs, probs.argmax(axis=1)


def make(model=None, base=(0.0, "red", 0.0, "red"), counts=None, sd=None, d=4, **kw):
    counts = {1: dict(COLOURS), 3: dict(COLOURS)} if counts is None else counts
    sd = np.ones(d) if sd is None else sd
    lb, ub = np.full((1, d), -10.0), np.full((1, d), 10.0)
    return Pertinence(model or TableModel(), list(base), counts, sd, lb, ub, d, **kw)


# ---------------------------------------------------------------------------------------
# Row encoding


@pytest.mark.parametrize(
    "counts, reals",
    [
        ({"red": 5, "green": 3, "blue": 1}, {"red": 0.0, "green": 0.5, "blue": 1.0}),
        ({"x": 4, "y": 4, "z": 2}, {"x": 0.0, "y": 0.0, "z": 2 / 3}),
        ({"only": 7}, {"only": 0.0}),
    ],
)
def test_lookup_maps_counts_to_reals_in_count_order(counts, reals):
    lookup = categorical_to_real([2], {2: counts})
    assert lookup == {2: reals}
    assert list(lookup[2]) == list(counts)


@pytest.mark.parametrize(
    "counts, error", [({}, ValueError), ({"a": 1, "b": 1}, ZeroDivisionError), (None, KeyError)]
)
def test_lookup_errors(counts, error):
    with pytest.raises(error):
        categorical_to_real([0], {} if counts is None else {0: counts})


def test_spread_is_root_of_weighted_absolute_deviation_written_in_place():
    lookup = categorical_to_real([1], {1: COLOURS})
    sd = np.array([2.0, 9.0, 3.0])
    assert compute_sd_counts(sd, [1], {1: COLOURS}, lookup) is sd
    assert sd[1] == pytest.approx(5 / 9) and sd[0] == 2.0 and sd[2] == 3.0
    compute_sd_counts(sd, [1], {1: COLOURS}, lookup)
    assert sd[1] == pytest.approx(5 / 9)
    single = np.zeros(1)
    compute_sd_counts(single, [0], {0: {"a": 7}}, categorical_to_real([0], {0: {"a": 7}}))
    assert single[0] == 0.0


@pytest.mark.parametrize("cat, expected", [([3, 1], [0, 2, 4]), ([], [0, 1, 2, 3, 4])])
def test_numeric_columns(cat, expected):
    assert compute_numeric_columns([0] * 5, cat) == expected


def test_arg_max_takes_first_of_equal_largest():
    assert get_arg_max(np.array([[0.2, 0.5, 0.3], [0.4, 0.4, 0.2]])) == [1, 0]
    with pytest.raises(ValueError):
        get_arg_max(np.zeros((1, 0)))


def test_encoding_replaces_categories_in_the_argument_too():
    p = make()
    row = np.array([2.5, "green", 7, "red"], dtype=object)
    out = p.convert_to_numeric(row)
    assert out.tolist() == [2.5, 0.5, 7.0, 0.0]
    assert row.tolist() == [2.5, 0.5, 7, 0.0]
    assert make(counts={}, base=[0] * 4).convert_to_numeric(
        np.array([1, 2, 3, 4], dtype=object)
    ).tolist() == [1, 2, 3, 4]


def test_encoding_matches_numbers_by_value():
    p = make(base=(0.0, 1, 0.0, 2), counts={1: {1: 5, 2: 3}, 3: {1: 5, 2: 3}})
    assert p.convert_to_numeric(np.array([0, 1.0, 0, True], dtype=object)).tolist() == [
        0,
        0.0,
        0,
        0.0,
    ]
    with pytest.raises(KeyError):
        p.convert_to_numeric(np.array([0, 3, 0, 1], dtype=object))


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.2, "red"),
        (0.25, "red"),
        (0.75, "green"),
        (-3, "red"),
        (7, "blue"),
        (np.nan, "red"),
        (np.inf, "red"),
    ],
)
def test_decoding_takes_nearest_category_first_among_ties(value, expected):
    assert make().convert_from_numeric(np.array([[1.0, value, 2.0, 0.0]]))[1] == expected


def test_decoding_keeps_numbers_and_leaves_unknown_positions_empty():
    p = make(base=(0.0, "red", 0.0, "red"))
    decoded = p.convert_from_numeric(np.array([[2.5, 0.4, 7.0, 0.9]]))
    assert decoded == [2.5, "green", 7.0, "blue"] and type(decoded[2]) is float
    assert make(counts={1: {"a": 3, "b": 1}}, base=(0, "a"), d=2).convert_from_numeric(
        np.array([1.0, 0.9, 4.0])
    ) == [1.0, "b", None]


# ---------------------------------------------------------------------------------------
# Construction


def test_constructor_defaults_and_conversions():
    sd = np.ones(4)
    base = [0.0, "red", 0.0, "green"]
    p = Pertinence(
        TableModel(),
        base,
        {1: dict(COLOURS), 3: dict(COLOURS)},
        sd,
        "LB",
        "UB",
        4,
        kappa=2,
        max_iter=20,
    )
    assert (p.max_iter, p.init_const, p.q, p.kappa, p.beta, p.lr, p.debug) == (
        20,
        100,
        50,
        2.0,
        0.1,
        0.01,
        True,
    )
    assert type(p.kappa) is float and type(p.max_iter) is int and p.mu == 0.25
    assert p.original_base_value is base and p.sd is sd and p.LB == "LB" and p.UB == "UB"
    assert sd[1] == pytest.approx(5 / 9) and sd[0] == 1.0
    assert p.base_value.tolist() == [[0.0, 0.0, 0.0, 0.5]]
    assert (p.categorical_columns, p.numeric_columns) == ([1, 3], [0, 2])
    assert p.__RANDOM_SEED__ == 5 and isinstance(p.random_state, np.random.RandomState)
    assert make(debug=0, other=1).debug == 0


@pytest.mark.parametrize(
    "base, d, expected", [([1.0, 2.0], 5, [1, 2, 1, 2, 1]), ([1.0, 2.0, 3.0], 2, [1, 2])]
)
def test_base_values_resized_to_one_row(base, d, expected):
    assert make(base=base, counts={}, d=d).base_value.tolist() == [expected]


@pytest.mark.parametrize(
    "kw, error",
    [({"d": 0}, ZeroDivisionError), ({"kappa": "x"}, TypeError), ({"counts": [1]}, AttributeError)],
)
def test_constructor_errors(kw, error):
    with pytest.raises(error):
        make(**kw)


# ---------------------------------------------------------------------------------------
# Operators


def test_elasticnet_norm_is_numpy_norm_plus_beta_times_order_one_norm():
    assert make(beta=0.5).elasticnet_norm(np.array([[3.0, -4.0]])) == 7.0
    rs = np.random.RandomState(1)
    p = make(beta=0.3)
    for _ in range(200):
        x = rs.normal(0, 10, (1, rs.randint(1, 40)))
        assert p.elasticnet_norm(x) == np.linalg.norm(x) + 0.3 * np.linalg.norm(x, 1)


def test_ista_thresholds_at_beta_and_keeps_its_input():
    p = make(beta=0.5, base=(9.0, 8.0, 7.0, 6.0, 5.0), counts={}, d=5)
    x = np.array([[2.0, -1.25, 0.5, -0.5, 0.25]])
    assert p.ISTA(x).tolist() == [[1.5, -0.75, 7.0, 6.0, 5.0]]
    assert x.tolist() == [[2.0, -1.25, 0.5, -0.5, 0.25]]


@pytest.mark.parametrize(
    "mode, x, base, delta, expected",
    [
        ("pp", [2, 2, 2, 5, 5, 4], [5, 5, 5, 2, 2, 4], [7, 1, 3, 1, 7, 9], [5, 2, 3, 2, 5, 4]),
        (
            "pn",
            [2, 2, 2, 5, 5, -1],
            [5, 5, 5, 2, 2, 5],
            [3, -5, -1, -1, 4, 3],
            [0, -2, -1, 0, 1, 1],
        ),
        (
            "both",
            [2, 2, 2, 5, 5, -1],
            [5, 5, 5, 2, 2, 5],
            [3, -5, -1, -1, 4, 3],
            [3, -5, -1, -1, 4, 3],
        ),
    ],
)
def test_projection_in_place(mode, x, base, delta, expected):
    p = make(base=base, counts={}, d=6)
    p.LB, p.UB = np.zeros((1, 6)), np.full((1, 6), 6.0)
    delta = np.array([delta], dtype=float)
    assert p.projection_operator(np.array([x], dtype=float), delta, mode) is delta
    assert delta.tolist() == [expected]


def test_negative_projection_skips_a_missing_bound():
    p = make(base=[5.0], counts={}, d=1)
    del p.LB
    assert p.projection_operator(np.array([[2.0]]), np.array([[-50.0]]), "pn").tolist() == [[-50.0]]


@pytest.mark.parametrize(
    "x, ref, sd, imp, ranks",
    [
        ([3, 5, 7], [1, 5, 4], [2, 0, 1.5], [1, 0, 2], [2, 3, 1]),
        ([2, 2, 0], [1, 1, 0], [1, 1, 1], [1, 1, 0], [1, 1, 2]),
        ([3, 5, 7], [1, 5, 7], [0, 1, 1], [0, 0, 0], None),
    ],
)
def test_feature_importance(x, ref, sd, imp, ranks):
    p = make(counts={}, base=[0, 0, 0], d=3, sd=np.array(sd, dtype=float))
    got_imp, got_ranks = p.feature_importance(np.array([x], float), np.array([ref], float))
    assert got_imp.tolist() == imp
    assert (got_ranks is None) if ranks is None else got_ranks.tolist() == ranks


def test_predict_points_scores_decoded_points_in_one_call():
    model = TableModel(fn=lambda row: [row[0], 1 - row[0], 0.0])
    p = make(model)
    probs = p.predict_points(
        [np.array([[0.1, 0.0, 1, 1]]), np.array([[0.2, 1, 2, 0.5]]), np.array([[0.3, 0, 3, 0]])]
    )
    assert len(model.calls) == 1 and model.calls[0][1].tolist() == [0.2, "blue", 2.0, "green"]
    assert probs[:, 0].tolist() == [0.1, 0.2, 0.3]


# ---------------------------------------------------------------------------------------
# Loss and gradient estimate


@pytest.mark.parametrize("mode, expected", [("pp", -100.0), ("pn", 125.2763), ("PP", 125.2763)])
def test_margin_loss_examples(mode, expected):
    p = make()
    x = p.base_value
    probs = np.array([[0.7, 0.2, 0.1]])
    loss = p.model_evaluation(x, probs, mode, 0, 100, x)
    assert loss.shape == (1,) and loss[0] == pytest.approx(expected, abs=1e-4)
    assert probs.tolist() == [[0.7, 0.2, 0.1]]


def numpy_losses(p, x, probs, mode, target, const, orig):
    tmp = probs.copy()
    tmp[:, target] = 0
    if mode == "pp":
        margin = np.log(np.max(tmp, axis=1) + 1e-10) - np.log(probs[:, target] + 1e-10)
        ref = p.base_value
    else:
        margin = np.log(probs[:, target] + 1e-10) - np.log(np.max(tmp, axis=1) + 1e-10)
        ref = orig
    return const * np.maximum(margin, -p.kappa) + np.array([np.sum(np.square(c - ref)) for c in x])


@pytest.mark.parametrize("mode", ["pp", "pn"])
def test_losses_equal_the_numpy_form_bit_for_bit(mode):
    rs = np.random.RandomState(7)
    p = make(counts={}, base=list(rs.normal(0, 1, 12)), d=12)
    for _ in range(20):
        x = [rs.normal(0, 3, (1, 12)) for _ in range(9)]
        probs = rs.dirichlet(np.ones(4), 9)
        probs[0, 1] = 0.0
        orig = rs.normal(0, 3, (1, 12))
        got = p.model_evaluation(x, probs, mode, 2, 100, orig)
        assert got.tolist() == numpy_losses(p, x, probs, mode, 2, 100, orig).tolist()


def test_loss_target_outside_the_classes_is_numpy_index_error():
    p = make()
    with pytest.raises(IndexError):
        p.model_evaluation(p.base_value, np.array([[0.5, 0.5]]), "pp", 2, 100, p.base_value)


def numpy_gradient(p, rs, mu, x, d, mode, target, const, orig):
    perturbed, dirs = [], []
    for _ in range(p.q):
        u = rs.normal(0, 10, d)
        u = u / np.linalg.norm(u)
        dirs.append(u)
        perturbed.append(x + mu * np.resize(u, x.shape))
    probs = p.predict_points([x] + perturbed)
    f_tmp = numpy_losses(p, perturbed, probs[1:], mode, target, const, orig)
    f_0 = numpy_losses(p, x, probs[0:1], mode, target, const, orig)
    grad = ((f_tmp - f_0) * np.array(dirs).T).T
    grad /= mu
    return d * np.sum(grad.reshape(p.q, d), axis=0) / p.q


@pytest.mark.parametrize("q, d", [(50, 6), (3, 1), (1, 4)])
def test_gradient_estimate_equals_the_numpy_form_bit_for_bit(q, d):
    model = TableModel(
        fn=lambda row: [1 / (1 + np.exp(-sum(row))), 1 - 1 / (1 + np.exp(-sum(row)))]
    )
    p = make(model, counts={}, base=[0.5] * d, d=d, q=q)
    rs = np.random.RandomState(5)
    x = np.linspace(-1, 1, d).reshape(1, d)
    for mode in ("pp", "pn", "pp"):
        got = p.gradient_estimation(
            mu=p.mu, x=x, d=d, mode=mode, target_label=0, const=100, orig_data=x + 1
        )
        want = numpy_gradient(p, rs, p.mu, x, d, mode, 0, 100, x + 1)
        assert got.tolist() == want.tolist()
    assert len(model.calls) == 6 and all(len(c) == q + 1 for c in model.calls)
    assert model.calls[0][0].tolist() == x[0].tolist()


def test_gradient_is_zero_where_the_loss_is_flat():
    p = make(counts={}, base=[0.0] * 3, d=3, q=4)
    p.model_evaluation = lambda x, *rest: np.ones(len(x))
    x = np.zeros((1, 3))
    assert p.gradient_estimation(p.mu, x, 3, "pn", 0, 100, x).tolist() == [0.0, 0.0, 0.0]


# ---------------------------------------------------------------------------------------
# Searches


def test_no_iterations_no_model_calls():
    model = TableModel()
    p = make(model, max_iter=0, debug=False)
    record = np.array([[1.0, 0.5, 2.0, 1.0]])
    pp = p.get_pp(record, 0)
    assert pp == {
        "pp": [1.0, "green", 2.0, "blue"],
        "pp-feature-importance": [0.0, 0.0, 0.0, 0.0],
        "closest-point-to-pp-with-different-class": None,
        "different-class": None,
        "feature-imp-closest-point": None,
        "different-class-probability": None,
    }
    assert p.get_pn(record, 0) == dict.fromkeys(
        ["pn", "pn-class", "pn-probability", "pn-feature-importance"]
    )
    assert model.calls == []


def test_mode_is_checked_before_the_model_is_called():
    model = TableModel()
    p = make(model, debug=False)
    for mode in ("PP", "", None):
        with pytest.raises(ValueError) as info:
            p.explain([1.0, "red", 2.0, "blue"], mode)
        assert (
            str(info.value)
            == f"The mode value {mode} is invalid. Valid values are ['pp', 'pn', 'both']"
        )
    assert model.calls == []


def test_explain_resizes_the_record_and_returns_the_search_map():
    model = TableModel()
    counts = {1: dict(COLOURS), 4: dict(COLOURS)}
    p = make(model, counts=counts, base=[0.0, "red", 0.0, 0.0, "red"], d=5, max_iter=0, debug=False)
    sentinel = {"x": 1}
    p.get_pp = lambda data, target: sentinel
    assert p.explain([1, "green", 3], "pp") is sentinel
    assert model.calls[0].tolist() == [[1, "green", 3, 1, "green"]]


def test_progress_display_follows_debug(capsys):
    make(max_iter=2, q=1).explain([1.0, "red", 2.0, "blue"], "pp")
    assert "2/2" in capsys.readouterr().err
    make(max_iter=2, q=1, debug=None).explain([1.0, "red", 2.0, "blue"], "pn")
    assert capsys.readouterr().err == ""


def test_model_errors_pass_unchanged():
    class Boom(ModelBase):
        def predict(self, data):
            raise KeyError("scoring failed")

    with pytest.raises(KeyError, match="scoring failed"):
        make(Boom(), debug=False).explain([1.0, "red", 2.0, "blue"])

    class Three(ModelBase):
        def predict(self, data):
            return np.ones((len(data), 2)), None, None

    with pytest.raises(ValueError, match="too many values to unpack"):
        make(Three(), debug=False).explain([1.0, "red", 2.0, "blue"])


def test_patched_collaborators_are_used(monkeypatch):
    monkeypatch.setattr(mod, "get_arg_max", lambda probs: [1])
    p = make(debug=False, max_iter=0)
    seen = []
    p.get_pn = lambda data, target: seen.append(target) or {}
    p.explain([1.0, "red", 2.0, "blue"], "pn")
    assert seen == [1]


# ---------------------------------------------------------------------------------------
# End to end, over a fitted scikit-learn classifier


@pytest.mark.parametrize(
    "cells, finds",
    [
        (["green", 3.5, 40, 0.6], "a pertinent negative"),
        (["blue", 3.0, 60, 3.0], "a pertinent positive"),
    ],
)
def test_both_searches_over_a_real_classifier(classifier_model, cells, finds):
    model, stats = classifier_model

    def build():
        return Pertinence(
            model=model,
            base_value=stats["base_values"],
            categorical_counts=stats["categorical_counts"],
            sd=stats["stds"].copy(),
            lb=stats["lb"].astype(float),
            ub=stats["ub"].astype(float),
            data_size=4,
            debug=False,
        )

    record = np.array(cells, dtype=object)
    model.calls.clear()
    both = build().explain(record)
    assert len(model.calls) == 201

    base = build().base_value[0]
    numeric_record = build().convert_to_numeric(record.copy())
    pp_numeric = build().convert_to_numeric(np.array(both["pp"], dtype=object))
    low, high = np.minimum(base, numeric_record), np.maximum(base, numeric_record)
    assert np.all((low <= pp_numeric) & (pp_numeric <= high))
    if finds == "a pertinent positive":
        assert both["pp"] != record.tolist() and both["pn"] is None
    else:
        probs = model.classifier.predict_proba(model.encode([both["pn"]]))
        record_class = int(model.classifier.predict_proba(model.encode([record])).argmax())
        assert int(probs.argmax()) == both["pn-class"] != record_class
        assert both["pn-probability"] == probs.max()

    again = build().explain(record, "both")
    one = build()
    assert again == both == {**one.explain(record, "pp"), **one.explain(record, "pn")}
    assert list(both) == [
        "pp",
        "pp-feature-importance",
        "closest-point-to-pp-with-different-class",
        "different-class",
        "feature-imp-closest-point",
        "different-class-probability",
        "pn",
        "pn-class",
        "pn-probability",
        "pn-feature-importance",
    ]


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.get_pp(np.zeros((1, 3)), 0),
        lambda p: p.get_pn(np.zeros((1, 5)), 0),
        lambda p: p.model_evaluation([np.zeros(3)], np.ones((1, 2)), "pp", 0, 1, np.zeros((1, 4))),
        lambda p: p.model_evaluation([np.zeros(4)], np.ones((1, 2)), "pn", 0, 1, np.zeros((1, 6))),
        lambda p: p.model_evaluation([np.zeros(4)], np.ones((2, 2)), "pp", 0, 1, np.zeros((1, 4))),
        lambda p: p.ISTA(np.zeros((1, 7))),
        lambda p: p.projection_operator(np.zeros((1, 4)), np.zeros((1, 2)), "pn"),
        lambda p: p.feature_importance(np.zeros((1, 4)), np.zeros((1, 3))),
    ],
)
def test_arrays_that_do_not_fit_are_value_errors(call):
    with pytest.raises(ValueError):
        call(make(debug=False, max_iter=1, q=2))
