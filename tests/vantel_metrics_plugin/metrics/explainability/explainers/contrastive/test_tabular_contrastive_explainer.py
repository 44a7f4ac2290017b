"""Tabular contrastive explainer: settings, training statistics, record preparation, the
per-record transaction, the scoring model, the searches in their order, the response, and a
real classifier with the real searches on records from Spark."""

import json
from typing import ClassVar
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive.model_base import ModelBase
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive.tabular_contrastive_explainer import (
    PertinenceModel,
    TabularContrastiveExplainer,
    Transaction,
)

MODULE = "vantel_metrics_plugin.metrics.explainability.explainers.contrastive.tabular_contrastive_explainer"
ERROR_PREFIX = "There was an error while computing the contrasive explanation. "


def private(explainer, name):
    return getattr(explainer, "_TabularContrastiveExplainer__" + name)


def stats_for(n, **overrides):
    stats = {
        "base_values": {i: float(i) for i in range(n)},
        "stds": {i: 1.0 for i in range(n)},
        "mins": {i: -5.0 for i in range(n)},
        "maxs": {i: 5.0 for i in range(n)},
        "categorical_counts": {},
    }
    stats.update(overrides)
    return stats


def make_explainer(
    features=("a", "b", "c"),
    categorical=(),
    training_stats=None,
    schema=None,
    parameters=None,
    meta_fields=None,
    problem_type="binary",
    input_data_type="structured",
    metric_types=("contrastive",),
):
    config = ExplainConfig(
        input_data_type=input_data_type,
        problem_type=problem_type,
        features=list(features),
        categorical_features=list(categorical),
        training_stats=stats_for(len(features)) if training_stats is None else training_stats,
        metric_types=list(metric_types),
        parameters=parameters,
        features_schema=schema,
        meta_fields=meta_fields,
    )
    return TabularContrastiveExplainer(config)


# ---------------------------------------------------------------------------------------
# Settings and support


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, True),
        (False, False),
        (0, False),
        ("", False),
        ([], False),
        ({}, False),
        (True, True),
        (1, True),
        ("false", True),
    ],
)
@pytest.mark.parametrize("setting", ["single_feature_pn_default", "enable_single_feature_pn"])
def test_settings_from_the_contrastive_parameters(setting, value, expected):
    explainer = make_explainer(parameters={"contrastive": {setting: value}})
    explainer.initialize()
    assert getattr(explainer, setting) is expected


@pytest.mark.parametrize("parameters", [None, {}, {"contrastive": None}, {"contrastive": {}}])
def test_settings_default_to_true_and_statistics_are_validated(parameters):
    explainer = make_explainer(parameters=parameters)
    explainer.initialize()
    assert (
        explainer.single_feature_pn_default is True and explainer.enable_single_feature_pn is True
    )
    assert set(explainer.pertinence_stats) == {
        "base_values",
        "stds",
        "mins",
        "maxs",
        "categorical_counts",
    }


@pytest.mark.parametrize(
    "input_data_type, metric_types, problem_type, supported",
    [
        ("structured", ["lime", "contrastive"], "binary", True),
        ("structured", ["contrastive"], "multiclass", True),
        ("structured", ["contrastive"], None, True),
        ("structured", ["contrastive"], "regression", False),
        ("structured", ["lime"], "binary", False),
        ("unstructured_text", ["contrastive"], "binary", False),
        ("unstructured_image", ["contrastive"], "binary", False),
    ],
)
def test_support(input_data_type, metric_types, problem_type, supported):
    explainer = make_explainer(
        input_data_type=input_data_type, metric_types=metric_types, problem_type=problem_type
    )
    assert explainer.is_supported() is supported


# ---------------------------------------------------------------------------------------
# Training statistics


def test_statistics_layout():
    explainer = make_explainer()
    explainer.initialize()
    stats = explainer.pertinence_stats
    assert stats["base_values"].dtype == object and stats["base_values"].tolist() == [0.0, 1.0, 2.0]
    assert stats["stds"].shape == (3,) and stats["stds"].dtype == np.float64
    assert stats["mins"].shape == (1, 3) and stats["maxs"].shape == (1, 3)


def test_missing_statistics():
    stats = stats_for(3)
    del stats["maxs"]
    with pytest.raises(ValueError) as info:
        make_explainer(training_stats=stats).initialize()
    assert str(info.value) == (
        "The training statistics does not have the mandatory attributes. Missing attributes are ['maxs']. "
        "Provided attributes: ['base_values', 'stds', 'mins', 'categorical_counts']"
    )
    explainer = make_explainer()
    explainer.config.training_stats = None
    with pytest.raises(ValueError) as info:
        explainer.initialize()
    assert str(info.value).startswith(
        "The training statistics does not have the mandatory attributes."
    )


@pytest.mark.parametrize("nulls, named", [(("stds", "mins"), "stds"), (("mins", "maxs"), "maxs")])
def test_null_statistic_names_the_first_in_required_order(nulls, named):
    explainer = make_explainer(
        training_stats=stats_for(3, **{k: None for k in nulls}),
        parameters={"contrastive": {"enable_single_feature_pn": 0}},
    )
    with pytest.raises(ValueError) as info:
        explainer.initialize()
    assert str(info.value) == f"The value of attribute {named} in training stats is invalid."
    # The settings were read before the statistics failed; no statistics were kept.
    assert explainer.enable_single_feature_pn is False
    assert not hasattr(explainer, "pertinence_stats")


def test_statistics_defaults_and_sizes():
    explainer = make_explainer(
        training_stats=stats_for(
            3, base_values={0: 1, 2: 3}, stds={}, mins={0: 0, 1: 4, 2: 9}, maxs={0: 0, 2: 7}
        )
    )
    explainer.initialize()
    stats = explainer.pertinence_stats
    # Two base values (positions 0 and 2): n is 2, position 1 has none, position 2 is not read.
    assert stats["base_values"].tolist() == [1, None]
    assert stats["stds"].tolist() == [0.0, 0.0]
    assert stats["mins"].tolist() == [[0.0, 4.0]]
    assert stats["maxs"].tolist() == [[1.0, 1.0]]  # a maximum of 0 and a missing one become 1


@pytest.mark.parametrize(
    "type_word, counts, converted",
    [
        ("integer", {"1": 4, "2": 6}, {1: 4, 2: 6}),
        ("double", {"1.5": 4, "2": 6}, {1.5: 4, 2.0: 6}),
        ("double", {"2": 4, "3": 6}, {2: 4, 3: 6}),
        ("boolean", {"True": 7, "false": 2}, {True: 7, False: 2}),
        ("boolean", {"yes": 3, "no": 4}, {False: 4}),
        ("String", {"1": 4, "2": 6}, {1: 4, 2: 6}),
        ("string", {"1": 4, "2": 6}, {"1": 4, "2": 6}),
        ("str", {"x": 4, "y": 6}, {"x": 4, "y": 6}),
        (None, {"1": 4, "2": 6}, {"1": 4, "2": 6}),
    ],
)
def test_category_keys_follow_the_feature_type(type_word, counts, converted):
    schema = {"c": type_word} if type_word else {}
    explainer = make_explainer(
        categorical=["c"],
        schema=schema,
        training_stats=stats_for(3, categorical_counts={2: counts}),
    )
    explainer.initialize()
    result = explainer.pertinence_stats["categorical_counts"][2]
    assert result == converted
    assert [type(k) for k in result] == [type(k) for k in converted]


@pytest.mark.parametrize("counts, fails", [({"x": 1, "y": 1}, True), ({"x": 1, "y": 2}, False)])
def test_all_unique_categories_fail_initialize(counts, fails):
    explainer = make_explainer(
        categorical=["b"], training_stats=stats_for(3, categorical_counts={1: counts})
    )
    if not fails:
        explainer.initialize()
        return
    with pytest.raises(ValueError) as info:
        explainer.initialize()
    assert str(info.value) == (
        "Categorical column b contains all unique values. Contrastive Explanation can not be computed."
    )


def test_typed_categorical_feature_without_counts_fails_initialize():
    explainer = make_explainer(
        categorical=["b", "c"],
        schema={"c": "integer"},
        training_stats=stats_for(3, categorical_counts={1: {"x": 2}}),
    )
    with pytest.raises(AttributeError):  # the entry of c became none
        explainer.initialize()


# ---------------------------------------------------------------------------------------
# Record preparation


def prepared(explainer, frame):
    explainer.initialize()
    return private(explainer, "prepare_data")(data=frame)


def test_prepared_columns():
    frame = pd.DataFrame(
        {
            "x": [1],
            "a": [1.0],
            "pred": ["p"],
            "prob": [[1.0]],
            "b": [2.0],
            "m2": [3],
            "m1": [4],
            "controllable_features": [["a"]],
        }
    )
    config_kwargs = {"features": ["a", "b"]}
    explainer = make_explainer(**config_kwargs)
    explainer.config.prediction_column, explainer.config.probability_column = "pred", "prob"
    assert list(prepared(explainer, frame).columns) == [
        "a",
        "b",
        "pred",
        "prob",
        "controllable_features",
    ]
    explainer = make_explainer(meta_fields=["m1", "m2"], **config_kwargs)
    explainer.config.prediction_column, explainer.config.probability_column = "pred", "prob"
    assert list(prepared(explainer, frame.drop(columns="controllable_features")).columns) == [
        "a",
        "b",
        "pred",
        "prob",
        "m1",
        "m2",
    ]
    meta = private(explainer, "get_meta_values")(data_row={"m1": 4, "m2": 3})
    assert meta.to_dict(orient="records") == [{"m1": 4, "m2": 3}]
    assert private(make_explainer(), "get_meta_values")(data_row={}) is None


@pytest.mark.parametrize("cells", [[30, np.nan, None], [30.0, np.nan, np.nan]])
def test_missing_numeric_cells_take_the_base_value(cells, recwarn):
    explainer = make_explainer(training_stats=stats_for(3, base_values={0: 0, 1: 1, 2: 40.0}))
    frame = pd.DataFrame(
        {
            "a": [1, 2, 3],
            "b": [1, 2, 3],
            "c": pd.Series(cells, dtype=object if None in cells else float),
            "prediction": ["x"] * 3,
            "probability": [[1.0]] * 3,
        }
    )
    result = prepared(explainer, frame)
    assert result["c"].tolist() == [30, 40.0, 40.0]
    assert result["c"].dtype == frame["c"].dtype
    assert frame["c"].isna().sum() == 2  # the caller's frame is untouched
    assert [w for w in recwarn if issubclass(w.category, (FutureWarning, UserWarning))] == []


def test_unseen_categories_join_the_statistics():
    stats = stats_for(3, categorical_counts={1: {"a": 10, "b": 5}, 2: {"1": 4, "2": 6}})
    explainer = make_explainer(
        categorical=["b", "c"], schema={"c": "integer"}, training_stats=stats
    )
    frame = pd.DataFrame(
        {
            "a": [1.0, 2.0, 3.0],
            "b": ["a", "c", None],
            "c": [1, 2.0, 3],
            "prediction": ["x"] * 3,
            "probability": [[1.0]] * 3,
        }
    )
    result = prepared(explainer, frame)
    counts = explainer.pertinence_stats["categorical_counts"]
    assert counts[1] == {"a": 10, "b": 5, "c": 1, None: 1}
    assert counts[2] == {1: 4, 2: 6, 3: 1}
    assert result["b"].tolist() == ["a", "c", None]


@pytest.mark.parametrize("drop", ["probability", "c"])
def test_missing_columns_fail_before_any_record(drop):
    explainer = make_explainer()
    explainer.initialize()
    frame = pd.DataFrame(
        {"a": [1.0], "b": [1.0], "c": [1.0], "prediction": ["x"], "probability": [[1.0]]}
    )
    scoring = mock.Mock()
    with pytest.raises(KeyError):
        explainer.explain_data(frame.drop(columns=drop), scoring)
    assert explainer.scoring_fn is scoring and not scoring.called


def test_text_categorical_feature_without_counts_fails_before_any_record():
    explainer = make_explainer(categorical=["c"])
    frame = pd.DataFrame(
        {"a": [1.0], "b": [1.0], "c": ["x"], "prediction": ["x"], "probability": [[1.0]]}
    )
    with pytest.raises(KeyError):
        explainer.explain(frame, scoring_fn=mock.Mock())


# ---------------------------------------------------------------------------------------
# Transaction


def transaction_for(features, categorical, controllable, counts=None):
    explainer = make_explainer(
        features=features,
        categorical=categorical,
        training_stats=stats_for(len(features), categorical_counts=counts or {}),
    )
    explainer.initialize()
    row = {f: i for i, f in enumerate(features)}
    if not isinstance(controllable, str):
        row["controllable_features"] = controllable
    return Transaction(
        config=explainer.config, pertinence_stats=explainer.pertinence_stats, data_row=row
    ), explainer


@pytest.mark.parametrize(
    "controllable", ["absent", None, [], ["a", "b", "c"], np.array(["c", "a", "b"])]
)
def test_every_feature_controllable(controllable):
    transaction, explainer = transaction_for(
        ["a", "b", "c"], ["b"], controllable, {1: {"x": 2, "y": 3}}
    )
    stats = explainer.pertinence_stats
    assert transaction.const_features_indexes_dict == {}
    assert transaction.controllable_features.tolist() == ["a", "b", "c"]
    assert transaction.categorical_counts is stats["categorical_counts"]
    np.testing.assert_array_equal(transaction.lb, stats["mins"])
    assert transaction.data_size == 3


def test_constant_features_are_removed_in_configuration_order():
    counts = {1: {"x": 2, "y": 3}, 2: {"u": 2, "v": 3}}
    transaction, explainer = transaction_for(["a", "b", "c"], ["b", "c"], ["b", "a", "zzz"], counts)
    assert transaction.const_features_indexes_dict == {"c": 2}
    assert transaction.controllable_features.tolist() == ["a", "b"]
    assert transaction.base_values.tolist() == [0.0, 1.0]
    assert (
        transaction.stds.shape == (2,)
        and transaction.lb.shape == (1, 2)
        and transaction.ub.shape == (1, 2)
    )
    assert transaction.categorical_counts == {1: counts[1]}
    assert transaction.categorical_counts[1] is explainer.pertinence_stats["categorical_counts"][1]
    assert transaction.data_size == 2


def test_categorical_positions_count_numeric_controllable_features():
    transaction, _ = transaction_for(["x", "y", "z"], ["z"], ["y", "z"], {2: {"p": 2, "q": 3}})
    assert transaction.categorical_counts == {1: {"p": 2, "q": 3}}


def test_nothing_controllable():
    transaction, _ = transaction_for(["a", "b", "c"], [], ["nope"])
    assert (
        transaction.data_size == 0
        and transaction.lb.shape == (1, 0)
        and transaction.categorical_counts == {}
    )
    assert transaction.const_features_indexes_dict == {"a": 0, "b": 1, "c": 2}


# ---------------------------------------------------------------------------------------
# Pertinence model


def model_for(scoring, controllable=("a", "b", "c"), schema=None, meta_values=None):
    explainer = make_explainer(schema=schema or {})
    explainer.initialize()
    row = {"a": 10, "b": 20, "c": 30, "controllable_features": list(controllable)}
    transaction = Transaction(
        config=explainer.config, pertinence_stats=explainer.pertinence_stats, data_row=row
    )
    return PertinenceModel(transaction=transaction, scoring_fn=scoring, meta_values=meta_values)


def test_model_is_a_scoring_model_and_rebuilds_complete_records():
    frames = []

    def scoring(frame, meta):
        frames.append((frame.copy(), meta))
        return None, np.tile([0.2, 0.8], (len(frame), 1))

    model = model_for(scoring, controllable=["b", "a"], schema={"a": "INTEGER", "b": "double"})
    assert isinstance(model, ModelBase)
    probabilities, predictions = model.predict(
        np.array([[2.7, 1.5], [-2.7, 2.5], [0.2, 3.5], [1.0, 4.5]], dtype=object)
    )
    assert predictions is None and probabilities.shape == (4, 2) and model.label_map == {}
    assert len(frames) == 1 and frames[0][1] is None
    frame = frames[0][0]
    assert list(frame.columns) == ["a", "b", "c"]
    assert frame["a"].tolist() == [2, -2, 0, 1] and frame["b"].tolist() == [1.5, 2.5, 3.5, 4.5]
    assert frame["c"].tolist() == [30] * 4


@pytest.mark.parametrize(
    "batches, label_map",
    [
        ([([[0.2, 0.5, 0.3]], ["B"])], {1: "B"}),
        ([([[0.4, 0.4, 0.2]], ["B"])], {}),
        ([([[0.1, 0.9]], ["P"]), ([[0.2, 0.8]], ["Q"])], {1: "Q"}),
        ([([[0.1, 0.9], [0.2, 0.8]], ["P", "Q"])], {1: "Q"}),
        ([([[0.1, 0.9], [0.2, 0.8], [0.3, 0.7]], ["P", "Q"])], {}),
        ([(np.array([None, [], [0.7, 0.3]], dtype=object), ["A", "B", "C"])], {0: "C"}),
    ],
)
def test_label_map(batches, label_map):
    results = iter(batches)

    def scoring(frame, meta):
        probabilities, predictions = next(results)
        return predictions, probabilities

    model = model_for(scoring)
    for probabilities, _ in batches:
        model.predict(np.zeros((len(probabilities), 3), dtype=object))
    assert model.label_map == label_map


def test_model_fails_on_a_result_that_is_no_pair():
    with pytest.raises(ValueError):
        model_for(lambda frame, meta: (1, 2, 3)).predict(np.zeros((1, 3), dtype=object))


# ---------------------------------------------------------------------------------------
# Searches, with stand-ins recording what they receive


class FakePertinence:
    """Stands in for the pertinence search: answers given maps, scores once through the model."""

    pp: ClassVar[dict] = {}
    pn: ClassVar[dict] = {}
    calls: ClassVar[list] = []

    def __init__(self, model, **kwargs):
        self.model, self.kwargs = model, kwargs

    def explain(self, test_data, mode):
        FakePertinence.calls.append((mode, list(test_data)))
        self.model.predict(np.array([list(test_data)], dtype=object))
        return dict(FakePertinence.pp if mode == "pp" else FakePertinence.pn)


class FakeCounterfactual:
    result: ClassVar[dict] = {}
    calls: ClassVar[list] = []

    def __init__(self, model, **kwargs):
        self.model, self.kwargs = model, kwargs

    def explain(self, data, explanation_features, prediction):
        FakeCounterfactual.calls.append(
            (list(data), list(explanation_features), prediction, self.kwargs)
        )
        return dict(FakeCounterfactual.result)


FIVE = ["a", "b", "c", "d", "e"]
PP = {
    "pp": [1, 3, 5],
    "pp-feature-importance": np.array([0.1, 0.3, 0.5]),
    "closest-point-to-pp-with-different-class": [7, 8, 9],
    "feature-imp-closest-point": np.array([1.0, 2.0, 3.0]),
    "different-class": 0,
    "different-class-probability": 0.6,
}
PN = {
    "pn": [2, 4, 6],
    "pn-feature-importance": np.array([0.2, 0.4, 0.6]),
    "pn-class": 1,
    "pn-probability": 0.7,
}
CF = {
    "counterfactual": ["A", "B", "C", "D", "E"],
    "feature_importance": [0, 1.0, 0, 0, 0],
    "outcome": "no",
    "probability": 0.9,
}


def run_searches(
    pp=PP, pn=PN, cf=CF, parameters=None, controllable=("a", "c", "e"), scoring=None, features=FIVE
):
    FakePertinence.pp, FakePertinence.pn, FakePertinence.calls = pp, pn, []
    FakeCounterfactual.result, FakeCounterfactual.calls = cf, []
    explainer = make_explainer(features=features, parameters=parameters)
    row = {f: f + "0" for f in features}
    row.update(prediction="yes", probability=[0.1, 0.9])
    if controllable is not None:
        row["controllable_features"] = list(controllable)
    frame = pd.DataFrame([row])
    scoring = scoring or (
        lambda frame, meta: (np.array(["no"] * len(frame)), np.tile([0.9, 0.1], (len(frame), 1)))
    )
    with (
        mock.patch(MODULE + ".Pertinence", FakePertinence),
        mock.patch(MODULE + ".LoneFeatureCounterfactual", FakeCounterfactual),
        mock.patch.object(
            TabularContrastiveExplainer,
            "_TabularContrastiveExplainer__get_pertinence_exp",
            lambda self, resp: captured.append(dict(resp)) or mock.sentinel.exp,
        ),
        mock.patch(MODULE + ".ContrastiveExplanationSchema") as schema,
    ):
        captured = []
        schema.return_value.dump.side_effect = lambda exp: exp
        answers = explainer.explain(frame, scoring_fn=scoring)
    assert answers == [mock.sentinel.exp], answers
    return captured[0]


def test_constant_features_are_put_back_at_their_positions():
    resp = run_searches(parameters={"contrastive": {"enable_single_feature_pn": False}})
    assert FakePertinence.calls == [("pp", ["a0", "c0", "e0"]), ("pn", ["a0", "c0", "e0"])]
    assert resp["pp"] == [1, "b0", 3, "d0", 5]
    assert resp["pp-feature-importance"] == [0.1, 0.0, 0.3, 0.0, 0.5]
    assert resp["closest-point-to-pp-with-different-class"] == [7, "b0", 8, "d0", 9]
    assert resp["feature-imp-closest-point"] == [1.0, 0.0, 2.0, 0.0, 3.0]
    assert resp["pn"] == [2, "b0", 4, "d0", 6] and resp["pn-feature-importance"] == [
        0.2,
        0.0,
        0.4,
        0.0,
        0.6,
    ]
    # Class indexes become labels through the record's label map (its rows put "no" at index 0).
    assert (resp["different-class"], resp["pn-class"]) == ("no", None)
    assert (resp["different-class-probability"], resp["pn-probability"]) == (0.6, 0.7)


@pytest.mark.parametrize("controllable", [None, FIVE])
def test_all_controllable_points_are_stored_as_the_search_gives_them(controllable):
    resp = run_searches(
        controllable=controllable,
        parameters={"contrastive": {"enable_single_feature_pn": 0}},
        pp=dict(PP, pp=[1, 2, 3, 4, 5], **{"pp-feature-importance": np.zeros(5)}),
    )
    assert resp["pp"] == [1, 2, 3, 4, 5]


def test_no_point_of_another_class():
    pp = dict(
        PP,
        **{
            "closest-point-to-pp-with-different-class": None,
            "feature-imp-closest-point": None,
            "different-class": None,
            "different-class-probability": None,
        },
    )
    resp = run_searches(pp=pp, parameters={"contrastive": {"enable_single_feature_pn": False}})
    assert [
        resp[k]
        for k in [
            "closest-point-to-pp-with-different-class",
            "feature-imp-closest-point",
            "different-class",
            "different-class-probability",
        ]
    ] == [None] * 4
    assert resp["pp"] == [1, "b0", 3, "d0", 5]


NO_PN = {"pn": None, "pn-feature-importance": None, "pn-class": None, "pn-probability": None}


@pytest.mark.parametrize(
    "contrastive, pn, cf, modes, single_runs, stored",
    [
        ({}, PN, CF, ["pp"], True, "cf"),
        ({}, PN, {}, ["pp", "pn"], True, "pn"),
        ({}, NO_PN, {}, ["pp", "pn"], True, None),
        ({"single_feature_pn_default": False}, PN, CF, ["pp", "pn"], False, "pn"),
        ({"single_feature_pn_default": False}, NO_PN, CF, ["pp", "pn"], True, "cf"),
        ({"enable_single_feature_pn": False}, NO_PN, CF, ["pp", "pn"], False, None),
    ],
)
def test_order_of_the_pertinent_negative_searches(contrastive, pn, cf, modes, single_runs, stored):
    resp = run_searches(pn=pn, cf=cf, parameters={"contrastive": contrastive})
    assert [mode for mode, _ in FakePertinence.calls] == modes
    assert bool(FakeCounterfactual.calls) is single_runs
    expected = {"cf": ["A", "B", "C", "D", "E"], "pn": [2, "b0", 4, "d0", 6], None: None}[stored]
    assert resp["pn"] == expected
    if stored == "cf":
        assert (resp["pn-feature-importance"], resp["pn-class"], resp["pn-probability"]) == (
            [0, 1.0, 0, 0, 0],
            "no",
            0.9,
        )


def test_single_feature_search_changes_controllable_features_of_whole_records():
    run_searches(pn=NO_PN)
    data, explanation_features, prediction, kwargs = FakeCounterfactual.calls[0]
    assert data == ["a0", "b0", "c0", "d0", "e0"]
    assert explanation_features == ["a", "c", "e"]
    assert prediction == "yes"  # the record's own prediction cell
    assert kwargs["lower_bounds"].shape == (1, 5)


# ---------------------------------------------------------------------------------------
# Response


def explanation(resp, features=("a", " b ", "c")):
    explainer = make_explainer(features=features)
    return private(explainer, "get_pertinence_exp")(resp)


BASE = {"pp": [1, 2, 3], "pp-feature-importance": [0.1, 0.0, 0.3]}


def test_response_with_a_pertinent_negative():
    exp = explanation(
        dict(
            BASE,
            pn=[4, 2, 6],
            **{
                "pn-feature-importance": [0.4, 0.0, 0.6],
                "pn-class": "no",
                "pn-probability": np.float64(0.7),
            },
        )
    )
    assert [
        (f.feature_name, f.feature_value, f.importance) for f in exp.pertinent_positive.features
    ] == [("a", 1, 0.1), ("b", 2, 0.0), ("c", 3, 0.3)]
    negative = exp.pertinent_negative
    assert [f.feature_name for f in negative.features] == ["a", "b", "c"]
    assert (negative.prediction, negative.is_pn_closest_point_to_pp) == ("no", False)
    assert type(negative.probability) is np.float64


@pytest.mark.parametrize("pn", [None, []])
def test_response_with_the_closest_point_keeps_names_untrimmed(pn):
    exp = explanation(
        dict(
            BASE,
            pn=pn,
            **{
                "closest-point-to-pp-with-different-class": [3.14159, 2, 1],
                "feature-imp-closest-point": [1, 0.0, 1],
                "different-class": "maybe",
                "different-class-probability": 0.55,
            },
        )
    )
    negative = exp.pertinent_negative
    assert [(f.feature_name, f.feature_value) for f in negative.features] == [
        ("a", 3.14159),
        (" b ", 2),
        ("c", 1),
    ]
    assert (negative.prediction, negative.probability, negative.is_pn_closest_point_to_pp) == (
        "maybe",
        0.55,
        True,
    )


def test_response_without_any_negative_point():
    exp = explanation(dict(BASE, pp=[], **{"pp-feature-importance": []}))
    assert exp.pertinent_positive.features == []
    negative = exp.pertinent_negative
    assert (
        negative.features,
        negative.prediction,
        negative.probability,
        negative.is_pn_closest_point_to_pp,
    ) == ([], None, None, None)


# ---------------------------------------------------------------------------------------
# Records and errors


def test_a_failing_record_answers_its_error_entry_and_the_others_go_on():
    FakePertinence.pp, FakePertinence.pn = PP, PN
    explainer = make_explainer(features=FIVE)
    rows = [
        dict({f: f + str(i) for f in FIVE}, prediction="yes", probability=[0.1, 0.9])
        for i in range(3)
    ]

    def scoring(frame, meta):
        if (frame["a"] == "a1").any():
            raise RuntimeError("boom")
        return np.array(["no"] * len(frame)), np.tile([0.9, 0.1], (len(frame), 1))

    with (
        mock.patch(MODULE + ".Pertinence", FakePertinence),
        mock.patch(MODULE + ".LoneFeatureCounterfactual", FakeCounterfactual),
    ):
        FakeCounterfactual.result = CF
        answers = explainer.explain(pd.DataFrame(rows), scoring_fn=scoring)
    assert [("error" in a) for a in answers] == [False, True, False]
    assert answers[1] == {
        "error": {
            "code": "KRVES1001E",
            "message": ERROR_PREFIX + "boom",
            "target": {"type": "field", "name": "contrastive"},
            "vals": ["boom"],
        }
    }
    assert explainer.explain(pd.DataFrame(rows).iloc[:0], scoring_fn=scoring) == []


def test_explain_row_before_any_explain_data_answers_an_error_entry():
    explainer = make_explainer()
    explainer.initialize()
    answer = explainer.explain_row(
        {"a": 1.0, "b": 2.0, "c": 3.0, "prediction": "x", "probability": [1.0]}
    )
    assert answer["error"]["code"] == "KRVES1001E" and "scoring_fn" in answer["error"]["message"]


# ---------------------------------------------------------------------------------------
# A real classifier and the real searches, records from Spark

FEATURES = ["income", "age", "colour", "debt"]
COLOURS = ["red", "green", "blue"]


def encode(frame):
    return np.column_stack(
        [
            frame["income"].astype(float),
            frame["age"].astype(float),
            *[(frame["colour"] == c).astype(float) for c in COLOURS],
            frame["debt"].astype(float),
        ]
    )


@pytest.fixture(scope="module")
def credit_model():
    rs = np.random.RandomState(0)
    n = 500
    train = pd.DataFrame(
        {
            "income": rs.uniform(0, 10, n).round(2),
            "age": rs.randint(18, 80, n),
            "colour": rs.choice(COLOURS, n),
            "debt": rs.uniform(0, 5, n).round(2),
        }
    )
    labels = np.where(
        train["income"] - 2 * train["debt"] + 2 * (train["colour"] == "blue") > 2,
        "approved",
        "denied",
    )
    model = LogisticRegression(max_iter=2000).fit(encode(train), labels)
    numeric = ["income", "age", "debt"]
    stats = {
        "base_values": {
            i: (float(train[c].median()) if c in numeric else "red") for i, c in enumerate(FEATURES)
        },
        "stds": {i: float(train[c].std()) for i, c in enumerate(FEATURES) if c in numeric},
        "mins": {i: float(train[c].min()) for i, c in enumerate(FEATURES) if c in numeric},
        "maxs": {i: float(train[c].max()) for i, c in enumerate(FEATURES) if c in numeric},
        "categorical_counts": {2: {c: int(k) for c, k in train["colour"].value_counts().items()}},
    }
    return train, model, json.loads(json.dumps(stats))


@pytest.mark.spark
def test_contrastive_explanations_of_spark_records(spark_conversion, credit_model, capfd):
    spark = spark_conversion
    train, model, stats = credit_model

    def scoring_fn(frame, meta_values):
        assert list(frame.columns) == FEATURES
        probabilities = model.predict_proba(encode(frame))
        return model.classes_[probabilities.argmax(axis=1)], probabilities

    records = train.iloc[[3, 10, 42, 77]].copy()
    predictions, probabilities = scoring_fn(records[FEATURES], None)
    records["prediction"] = predictions
    records["probability"] = probabilities.tolist()
    records["controllable_features"] = [
        ["income", "debt"],
        ["income", "colour", "debt"],
        FEATURES,
        ["age", "debt"],
    ]
    frame = spark.createDataFrame(records).toPandas()

    config = ExplainConfig.load(
        {
            "configuration": {
                "input_data_type": "structured",
                "problem_type": "binary",
                "feature_columns": FEATURES,
                "categorical_columns": ["colour"],
                "features_schema": {
                    "income": "double",
                    "age": "integer",
                    "colour": "string",
                    "debt": "double",
                },
                "explainability": {
                    "training_statistics": stats,
                    "metrics_configuration": {"contrastive": {}},
                },
            }
        }
    )
    explainer = TabularContrastiveExplainer(config)
    assert explainer.is_supported()
    capfd.readouterr()
    answers = explainer.explain(frame, scoring_fn=scoring_fn)
    assert capfd.readouterr().err == ""
    json.dumps(answers)
    assert len(answers) == 4
    for answer, (_, record) in zip(answers, records.iterrows()):
        assert "error" not in answer, answer
        positive = answer["pertinent_positive"]["features"]
        assert [f["feature_name"] for f in positive] == FEATURES
        negative = answer["pertinent_negative"]
        assert negative["is_pn_closest_point_to_pp"] is False
        assert [f["feature_name"] for f in negative["features"]] == FEATURES
        point = pd.DataFrame([[f["feature_value"] for f in negative["features"]]], columns=FEATURES)
        assert scoring_fn(point, None)[0][0] != record["prediction"]
        assert negative["prediction"] != record["prediction"]
        constant = [f for f in FEATURES if f not in record["controllable_features"]]
        for f in negative["features"] + positive:
            if f["feature_name"] in constant:
                assert f["feature_value"] == record[f["feature_name"]]


def test_scoring_without_predictions_leaves_the_pertinence_search_to_answer(credit_model):
    from vantel_metrics_plugin.metrics.explainability.explainers.contrastive import (
        lone_feature_counterfactual,
    )

    train, model, stats = credit_model

    def scoring_fn(frame, meta_values):
        return None, model.predict_proba(encode(frame))

    records = train.iloc[[3, 10]].copy()
    records["prediction"] = model.predict(encode(records))
    records["probability"] = model.predict_proba(encode(records)).tolist()
    config = ExplainConfig(
        input_data_type="structured",
        problem_type="binary",
        features=FEATURES,
        categorical_features=["colour"],
        training_stats=stats,
        metric_types=["contrastive"],
    )
    single = mock.Mock(side_effect=lone_feature_counterfactual.LoneFeatureCounterfactual)
    with mock.patch(MODULE + ".LoneFeatureCounterfactual", single):
        answers = TabularContrastiveExplainer(config).explain(records, scoring_fn=scoring_fn)
    assert single.call_count == 2
    for answer in answers:
        assert "error" not in answer, answer
        assert [f["feature_name"] for f in answer["pertinent_positive"]["features"]] == FEATURES
        negative = answer["pertinent_negative"]
        # Without predictions the label map stays empty, so no class label is known.
        assert negative.get("prediction") is None
