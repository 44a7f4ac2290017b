"""Single-feature counterfactual search: candidate grids, the one scoring call, refinement."""

from types import SimpleNamespace

import numpy as np
import pytest
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive.lone_feature_counterfactual import (
    LoneFeatureCounterfactual,
)
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive.model_base import ModelBase

NUM = "_LoneFeatureCounterfactual__get_num_feature_perturbs"
REFINE = "_LoneFeatureCounterfactual__get_optimized_num_cf"


class RuleModel(ModelBase):
    """Labels each row with `rule(row)`; the probabilities favour class 1 of three."""

    def __init__(self, rule, features, categorical):
        self.rule, self.calls = rule, []
        self.transaction = SimpleNamespace(
            config=SimpleNamespace(features=features, categorical_features=categorical)
        )

    def predict(self, data):
        self.calls.append(np.array(data, dtype=object, copy=True))
        return np.tile([0.2, 0.7, 0.1], (len(data), 1)), [self.rule(row) for row in data]


def search(rule, lb=(0, 0, 0), ub=(9, 9, 9), features=("c", "x", "y"), counts=None):
    counts = {0: {"a": 3, "b": 2, "c": 1}} if counts is None else counts
    model = RuleModel(rule, list(features), ["c"])
    return LoneFeatureCounterfactual(model, "base", counts, "sd", [list(lb)], [list(ub)]), model


# ---------------------------------------------------------------------------------------
# Grids


@pytest.mark.parametrize(
    "value, lb, ub, ascending, nearest",
    [
        (5, 0, 9, list(range(10)), [5, 4, 6, 3, 7, 2, 8, 1, 9, 0]),
        (0, 0, 3, [0, 1, 2, 3], [0, 1, 2, 3]),
        (0, 0, 20, [0, 2, 4, 6, 8, 11, 13, 15, 17, 20], [0, 2, 4, 6, 8, 11, 13, 15, 17, 20]),
        (
            0,
            -20,
            0,
            [-20, -18, -16, -14, -12, -9, -7, -5, -3, 0],
            [0, -3, -5, -7, -9, -12, -14, -16, -18, -20],
        ),
        (4, 2, 2, [2], [2]),
        (
            0.5,
            0,
            1,
            [0.0, 0.111, 0.222, 0.333, 0.444, 0.556, 0.667, 0.778, 0.889, 1.0],
            [0.444, 0.556, 0.333, 0.667, 0.222, 0.778, 0.111, 0.889, 0.0, 1.0],
        ),
        (
            3.0,
            0,
            9,
            [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0],
            [3.0, 2.0, 4.0, 1.0, 5.0, 0.0, 6.0, 7.0, 8.0, 9.0],
        ),
        (
            True,
            0,
            1,
            [0.0, 0.111, 0.222, 0.333, 0.444, 0.556, 0.667, 0.778, 0.889, 1.0],
            [1.0, 0.889, 0.778, 0.667, 0.556, 0.444, 0.333, 0.222, 0.111, 0.0],
        ),
        (
            np.int64(1),
            0,
            2,
            [0.0, 0.222, 0.444, 0.667, 0.889, 1.111, 1.333, 1.556, 1.778, 2.0],
            [0.889, 1.111, 0.667, 1.333, 0.444, 1.556, 0.222, 1.778, 0.0, 2.0],
        ),
    ],
)
def test_numeric_candidates(value, lb, ub, ascending, nearest):
    lfc, _ = search(lambda row: 0, lb=(0, lb, 0), ub=(0, ub, 0))
    grids = {}
    frame = getattr(lfc, NUM)(input_data=["a", value, 7], feature="x", num_feature_perturbs=grids)
    assert list(grids) == [1] and grids[1].tolist() == ascending
    assert frame["x"].tolist() == nearest and list(frame.columns) == ["c", "x", "y"]
    assert frame["x"].dtype == (np.int64 if type(value) is int else np.float64)
    assert frame["y"].tolist() == [7] * len(nearest)


@pytest.mark.parametrize("lb, ub", [(-7.3, 12.9), (-1e6, -3.5), (0.1, 0.1004), (-123456, 987654)])
def test_grids_equal_numpy_linspace_bit_for_bit(lb, ub):
    lfc, _ = search(lambda row: 0, lb=(0, lb, 0), ub=(0, ub, 0))
    grids = {}
    getattr(lfc, NUM)(input_data=["a", 1, 0], feature="x", num_feature_perturbs=grids)
    assert grids[1].tolist() == np.unique(np.linspace(lb, ub, 10, dtype=int)).tolist()
    getattr(lfc, NUM)(input_data=["a", 1.5, 0], feature="x", num_feature_perturbs=grids)
    assert grids[1].tolist() == np.unique(np.round(np.linspace(lb, ub, 10), 3)).tolist()


def test_numeric_feature_holding_text_is_type_error():
    lfc, _ = search(lambda row: 0)
    with pytest.raises(TypeError):
        lfc.explain(["a", "text", 1], 0, ["x"])


# ---------------------------------------------------------------------------------------
# explain


@pytest.mark.parametrize(
    "features, counts",
    [([], None), (["c"], {0: {"a": 4}}), (["c", "c"], {0: {"a": 4}})],
)
def test_no_candidates_no_scoring(features, counts):
    lfc, model = search(lambda row: 1, counts=counts)
    assert lfc.explain(["a", 1, 2], 0, features) == {} and model.calls == []


def test_no_label_change_gives_empty_map():
    lfc, model = search(lambda row: 0)
    assert lfc.explain(["a", 1, 2], 0, ["c", "x"]) == {} and len(model.calls) == 1


def test_categorical_winner_in_key_order_and_first_feature_first():
    lfc, model = search(lambda row: int(row[0] == "c" or row[2] == 3))
    data = np.array(["a", 1, 2], dtype=object)
    result = lfc.explain(data, 0, ["c", "x", "y"])
    assert result == {
        "counterfactual": ["c", 1, 2],
        "feature_importance": [1.0, 0, 0],
        "outcome": 1,
        "probability": 0.7,
    }
    assert type(result["feature_importance"][1]) is int
    assert len(model.calls) == 1 and model.calls[0][:, 0].tolist()[:2] == ["b", "c"]
    assert len(model.calls[0]) == 2 + 10 + 10
    assert data.tolist() == ["a", 1, 2]


def test_category_outside_the_keys_offers_every_key():
    lfc, model = search(lambda row: 0)
    lfc.explain(["z", 1, 2], 0, ["c"])
    assert model.calls[0][:, 0].tolist() == ["a", "b", "c"]


def test_unknown_feature_is_value_error():
    lfc, _ = search(lambda row: 0)
    with pytest.raises(ValueError):
        lfc.explain(["a", 1, 2], 0, ["nope"])


def test_worked_integer_example():
    lfc, model = search(lambda row: int(row[1] <= 2))
    result = lfc.explain(["a", 5, 0], 0, ["x"])
    assert result["counterfactual"] == ["a", 2, 0]
    assert [c[:, 1].tolist() for c in model.calls] == [[5, 4, 6, 3, 7, 2, 8, 1, 9, 0], [3, 2]]


def test_floating_refinement_reaches_the_boundary_at_three_decimals():
    lfc, model = search(lambda row: int(row[1] <= 0.237), lb=(0, 0.0, 0), ub=(0, 1.0, 0))
    result = lfc.explain(["a", 0.5, 0], 0, ["x"])
    assert result["counterfactual"] == ["a", 0.237, 0]
    assert len(model.calls) == 3


def test_refined_row_follows_pandas_row_types():
    # All-numeric rows come back in the frame's common type (floats).
    model = RuleModel(lambda row: int(row[0] <= 2), ["x", "y"], [])
    lfc = LoneFeatureCounterfactual(model, None, {}, None, [[0, 0.0]], [[9, 1.0]])
    result = lfc.explain([5, 0.5], 0, ["x"])
    assert result["counterfactual"] == [2.0, 0.5] and type(result["counterfactual"][0]) is float


@pytest.mark.parametrize(
    "value, winner_rule, interval",
    [
        (5.0, lambda v: v >= 9, (8.0, 9.0)),  # above the row: from the next smaller grid value
        (9.4567, lambda v: v <= 8.0, (8.0, 9.0)),  # next larger grid value 9.0 is below the row
        (8.5, lambda v: v <= 8.0, (8.0, 8.5)),  # next larger grid value 9.0 exceeds the row
        (8.0625, lambda v: v <= 8.0, (8.0, 8.062)),  # the row rounded half to even
        (9.6, lambda v: v <= 9.0, (9.0, 9.6)),  # largest grid value: up to the rounded row value
        (-0.3, lambda v: v >= 0.0, (-0.3, 0.0)),  # smallest grid value above the row
    ],
)
def test_initial_refinement_interval(value, winner_rule, interval):
    lfc, _ = search(lambda row: int(winner_rule(row[1])), ub=(0, 9, 0))
    seen = []
    setattr(lfc, REFINE, lambda *args: seen.append(args[3:]))
    result = lfc.explain(["a", value, 0], 0, ["x"])
    assert seen == [interval + (0,)] and result["counterfactual"][1] in lfc_grid(lfc, value)


def lfc_grid(lfc, value):
    grids = {}
    getattr(lfc, NUM)(input_data=["a", value, 0], feature="x", num_feature_perturbs=grids)
    return grids[1].tolist()


def test_refinement_without_a_candidate_keeps_the_coarse_row():
    calls = []

    def rule(row):
        calls.append(1)
        return int(row[1] == 2) if len(calls) <= 10 else 0

    lfc, model = search(rule)
    result = lfc.explain(["a", 5, 0], 0, ["x"])
    assert result["counterfactual"] == ["a", 2, 0] and len(model.calls) == 2


def scoring_only(pick, model):
    """Labels 1 only the candidate whose value of feature x is `pick` of all; records the calls."""
    levels = []

    def predict(data):
        levels.append(np.array(data, dtype=object))
        column = np.array([row[1] for row in data], dtype=float)
        return np.ones((len(data), 2)), [int(v == pick(column)) for v in column]

    model.predict = predict
    return levels


def test_depth_limit_prints_once_and_returns_the_last_row(capsys):
    # Each level keeps 0.0 and its second smallest value, a ninth of the interval: from 1e15
    # the interval is still wider than 0.001 after 16 levels.
    lfc, model = search(lambda row: 0)
    levels = scoring_only(np.min, model)
    row = getattr(lfc, REFINE)(["a", 2e15, 0], 1, 0, 0.0, 1e15, 0)
    assert len(levels) == 16
    assert capsys.readouterr().out == "Exiting optimization as max recursion limit reached.\n"
    assert row == ["a", 0.0, 0]


@pytest.mark.parametrize("lb, ub, levels", [(999.92, 1000.01, 1), (0.084, 0.102, 2)])
def test_closeness_allowance_scales_with_the_lower_bound(lb, ub, levels):
    # The first level narrows to its two largest values: 1000.0 and 1000.01 are close
    # (allowance 0.011), 0.1 and 0.102 are not (allowance 0.001001).
    lfc, model = search(lambda row: 0)
    calls = scoring_only(np.max, model)
    assert getattr(lfc, REFINE)(["a", 0.0, 0], 1, 0, lb, ub, 0) == ["a", ub, 0]
    assert len(calls) == levels


def test_the_explained_row_itself_never_wins():
    # The model re-labels even the unchanged row: the next candidate wins, at every level.
    lfc, model = search(lambda row: 1)
    result = lfc.explain(["a", 5, 0], 0, ["x"])
    assert result["counterfactual"] == ["a", 4, 0] and result["feature_importance"] == [0, 1.0, 0]
    assert [c[:, 1].tolist() for c in model.calls] == [[5, 4, 6, 3, 7, 2, 8, 1, 9, 0], [5, 4]]


def test_a_level_whose_only_other_label_is_the_row_returns_none():
    lfc, _ = search(lambda row: int(row[1] == 5))
    assert getattr(lfc, REFINE)(["a", 5, 0], 1, 0, 4, 5, 0) is None


def test_model_errors_pass_unchanged():
    lfc, model = search(lambda row: 0)

    def boom(data):
        raise RuntimeError("model down")

    model.predict = boom
    with pytest.raises(RuntimeError, match="model down"):
        lfc.explain(["a", 5, 0], 0, ["x"])


def test_constructor_reads_the_feature_lists_once():
    features = ["c", "x"]
    model = RuleModel(lambda row: 0, features, ["c"])
    lfc = LoneFeatureCounterfactual(model, 1, 2, 3, 4, 5)
    assert lfc.feature_columns is features and lfc.categorical_columns == ["c"]
    assert (
        lfc.base_values,
        lfc.categorical_counts,
        lfc.standard_devs,
        lfc.lower_bounds,
        lfc.upper_bounds,
    ) == (1, 2, 3, 4, 5)
    assert (lfc.INTERVALS, lfc.DECIMALS, lfc.MAX_RECURSION) == (10, 3, 15)
    with pytest.raises(AttributeError):
        LoneFeatureCounterfactual(object(), 1, 2, 3, 4, 5)


# ---------------------------------------------------------------------------------------
# End to end, over a fitted scikit-learn classifier


def test_single_feature_search_over_a_real_classifier(classifier_model):
    model, stats = classifier_model
    lfc = LoneFeatureCounterfactual(
        model,
        stats["base_values"],
        stats["categorical_counts"],
        stats["stds"],
        stats["lb"],
        stats["ub"],
    )
    record = np.array(["red", 4.0, 40, 0.5], dtype=object)
    prediction = model.classifier.predict(model.encode([record]))[0]
    model.calls.clear()
    result = lfc.explain(record, prediction, ["debt", "income"])
    assert model.calls[0] == 20  # every coarse candidate in the first call
    cf = result["counterfactual"]
    changed = [i for i in range(4) if cf[i] != record[i]]
    assert len(changed) == 1 and result["feature_importance"][changed[0]] == 1.0
    assert model.classifier.predict(model.encode([cf]))[0] != prediction
    # One step of 0.001 back towards the record keeps the record's label.
    back = list(cf)
    back[changed[0]] += 0.001 if record[changed[0]] > cf[changed[0]] else -0.001
    assert model.classifier.predict(model.encode([back]))[0] == prediction
    assert result["outcome"] != prediction and 0.5 <= result["probability"] <= 1.0


def test_boolean_value_is_refined_on_the_floating_grid():
    # NumPy cannot round a boolean to 3 places; the row value is rounded as the real it stands for.
    lfc, _ = search(lambda row: int(row[1] <= 0.4), lb=(0, 0.0, 0), ub=(0, 1.0, 0))
    result = lfc.explain(["a", True, 0], 0, ["x"])
    assert result["counterfactual"] == ["a", 0.4, 0] and result["feature_importance"] == [0, 1.0, 0]
