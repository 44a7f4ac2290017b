"""Kernel SHAP explainer, and the settings both SHAP explainers share."""

import pickle
from unittest import mock

import numpy as np
import pandas as pd
import pytest
import shap
from vantel_metrics_plugin.metrics.explainability.entity.constants import ShapAggregationMethod as M
from vantel_metrics_plugin.metrics.explainability.explainers.shap.kernel_shap_explainer import (
    KernelShapExplainer,
)
from vantel_metrics_plugin.metrics.explainability.explainers.shap.tree_shap_explainer import (
    TreeShapExplainer,
)

FEATURES = ["age", "income", "debt"]
KERNEL = "vantel_metrics_plugin.metrics.explainability.explainers.shap.kernel_shap_explainer"
INVALID = (
    "The metric types ['max_abs', 'median'] are invalid. "
    "Valid types are ['mean_abs', 'max_abs', 'mean_sq']"
)

# ---------------------------------------------------------------------------------------
# Settings shared by both explainers


@pytest.mark.parametrize(
    "cls,prop,given,kept",
    [
        (KernelShapExplainer, "link", "logit", "logit"),
        (KernelShapExplainer, "link", "Logit", "identity"),
        (KernelShapExplainer, "link", 3, "identity"),
        (KernelShapExplainer, "link", None, "identity"),
        (KernelShapExplainer, "link", "", "identity"),
        (KernelShapExplainer, "nsamples", None, "auto"),
        (KernelShapExplainer, "nsamples", 0, "auto"),
        (KernelShapExplainer, "nsamples", False, "auto"),
        (KernelShapExplainer, "nsamples", 50, 50),
        (KernelShapExplainer, "l1_reg", 0, "auto"),
        (KernelShapExplainer, "l1_reg", "num_features(2)", "num_features(2)"),
        (TreeShapExplainer, "model_output", "", "raw"),
        (TreeShapExplainer, "model_output", "probability", "probability"),
        (TreeShapExplainer, "feature_perturbation", None, "interventional"),
        (TreeShapExplainer, "approximate", None, False),
        (TreeShapExplainer, "approximate", 1, True),
        (TreeShapExplainer, "check_additivity", None, True),
        (TreeShapExplainer, "check_additivity", 0, False),
    ],
)
def test_setting_fallbacks(shap_config, cls, prop, given, kept):
    explainer = cls(explain_config=shap_config())
    setattr(explainer, prop, given)
    assert getattr(explainer, prop) == kept and type(getattr(explainer, prop)) is type(kept)
    assert explainer.__dict__["_" + prop] is getattr(explainer, prop)


@pytest.mark.parametrize("cls", [KernelShapExplainer, TreeShapExplainer])
def test_aggregation_methods(shap_config, cls):
    explainer = cls(shap_config())
    with pytest.raises(AttributeError):
        _ = explainer.aggregation_methods  # nothing is kept before the first assignment
    for empty in (None, []):
        explainer.aggregation_methods = empty
        assert explainer.aggregation_methods == [M.MEAN_ABS]
    given = ["max_abs", "mean_abs", "max_abs"]
    explainer.aggregation_methods = given
    assert explainer.aggregation_methods == [M.MAX_ABS, M.MEAN_ABS, M.MAX_ABS]
    assert given == ["max_abs", "mean_abs", "max_abs"]
    with pytest.raises(ValueError) as error:
        explainer.aggregation_methods = ["max_abs", "median"]
    assert str(error.value) == INVALID
    assert explainer.aggregation_methods == [M.MAX_ABS, M.MEAN_ABS, M.MAX_ABS]
    with pytest.raises(ValueError):
        explainer.aggregation_methods = "mean_abs"  # a text is a collection of its characters
    with pytest.raises(TypeError):
        explainer.aggregation_methods = 5


@pytest.mark.parametrize("cls", [KernelShapExplainer, TreeShapExplainer])
@pytest.mark.parametrize(
    "setting, text", [("aggregation_methods", "mean_abs"), ("class_names", "no")]
)
def test_a_text_where_a_list_belongs_shows_the_list_form(shap_config, cls, setting, text):
    explainer = cls(shap_config(parameters={setting: text}))
    with pytest.raises(ValueError, match=f'"{setting}" must be a list.*\\["{text}"\\]'):
        explainer.initialize()


@pytest.mark.parametrize(
    "cls, arguments, missing",
    [
        (KernelShapExplainer, {"scoring_fn": lambda frame: (None, None)}, "pass training_data"),
        (TreeShapExplainer, {"model": None}, "pass model"),
    ],
)
def test_a_missing_background_or_model_is_named(shap_config, shap_frame, cls, arguments, missing):
    # SHAP itself would speak of an unknown data object or an unsupported model type.
    explainer = cls(shap_config(training_data=None))
    with pytest.raises(TypeError, match=missing):
        explainer.explain(data=shap_frame.head(2), **arguments)


@pytest.mark.parametrize("cls", [KernelShapExplainer, TreeShapExplainer])
@pytest.mark.parametrize(
    "input_type,metric_types,supported",
    [
        ("structured", ["lime", "shap"], True),
        ("structured", ["lime"], False),
        ("unstructured_text", ["shap"], False),
        ("unstructured_image", ["shap"], False),
    ],
)
def test_is_supported(shap_config, cls, input_type, metric_types, supported):
    config = shap_config(input_data_type=input_type, metric_types=metric_types)
    assert cls(config).is_supported() is supported


@pytest.mark.parametrize("cls", [KernelShapExplainer, TreeShapExplainer])
def test_data_to_accumulate_is_the_global_map(shap_config, cls):
    glob = {"total_records": 1}
    assert cls(shap_config()).get_data_to_accumulate({"global_explanation": glob}) is glob
    assert cls(shap_config()).get_data_to_accumulate(response={}) is None


# ---------------------------------------------------------------------------------------
# Kernel settings and background


def test_initialize_defaults(shap_config, shap_frame):
    explainer = KernelShapExplainer(shap_config(training_data=None))
    explainer.initialize()
    assert (explainer.link, explainer.nsamples, explainer.l1_reg, explainer.silent) == (
        "identity",
        "auto",
        "auto",
        True,
    )
    assert explainer.aggregation_methods == [M.MEAN_ABS]
    assert explainer.algorithm is None and explainer.class_names is None
    assert explainer.training_data is None


@pytest.mark.parametrize("silent", [False, None])
def test_silent_passes_unchanged(shap_config, silent):
    explainer = KernelShapExplainer(shap_config(parameters={"silent": silent}))
    explainer.initialize()
    assert explainer.silent is silent


@pytest.mark.parametrize("rows,sampled", [(100, False), (101, True)])
def test_background_is_cut_to_the_features(shap_config, shap_frame, rows, sampled):
    training = shap_frame.head(rows)[
        ["label", "debt", "age", "income"]
    ]  # other order, extra column
    explainer = KernelShapExplainer(shap_config())
    explainer.training_data = training
    background = explainer.training_data
    assert list(background.columns) == FEATURES and len(background) == 100
    expected = shap.sample(training, 100) if sampled else training
    pd.testing.assert_frame_equal(background, expected[FEATURES])


def test_other_backgrounds_are_kept(shap_config):
    explainer = KernelShapExplainer(shap_config())
    matrix = np.zeros((500, 3))
    explainer.training_data = matrix
    assert explainer.training_data is matrix


def test_initialize_stops_at_an_invalid_method(shap_config):
    config = shap_config(parameters={"aggregation_methods": ["median"], "link": "logit"})
    explainer = KernelShapExplainer(config)
    with pytest.raises(ValueError):
        explainer.initialize()
    assert not hasattr(explainer, "class_names") and not hasattr(explainer, "link")


# ---------------------------------------------------------------------------------------
# Explanations


def scoring_of(model):
    calls = []

    def scoring_fn(frame):
        calls.append(list(frame.columns))
        return model.predict(frame), model.predict_proba(frame) if hasattr(
            model, "predict_proba"
        ) else None

    scoring_fn.calls = calls
    return scoring_fn


def reference_values(model_fn, background, rows, nsamples):
    np.random.seed(13)
    explainer = shap.KernelExplainer(
        lambda data: model_fn(pd.DataFrame(data, columns=FEATURES)), background
    )
    return explainer.shap_values(rows, nsamples=nsamples, silent=True), explainer.expected_value


def test_classifier_equals_shap(shap_config, shap_frame, shap_models):
    model = shap_models["logistic"]
    data = shap_frame.head(4).assign(prediction=lambda f: model.predict(f[FEATURES]))
    before = data.copy()
    scoring_fn = scoring_of(model)
    config = shap_config(
        parameters={"nsamples": 40, "aggregation_methods": ["mean_abs", "max_abs"]},
        training_data=shap_frame,
        record_id_column="record_id",
    )
    result = KernelShapExplainer(config).explain(data=data, scoring_fn=scoring_fn)
    values, expected = reference_values(
        model.predict_proba, shap.sample(shap_frame[FEATURES], 100), data[FEATURES], 40
    )
    by_class = np.moveaxis(values, -1, 0)
    for i, record in enumerate(result["explanations"]):
        np.testing.assert_allclose(record["shap_values"], by_class[:, i, :])
        assert record["base_values"] == pytest.approx(list(expected))
        assert all(type(v) is float for v in record["base_values"])
        assert record["prediction"] == data["prediction"].iloc[i]
    np.testing.assert_allclose(
        result["global_explanation"]["mean_abs"], np.abs(by_class).mean(axis=1)
    )
    assert result["record_ids"] == [0, 1, 2, 3]
    assert set(map(tuple, scoring_fn.calls)) == {tuple(FEATURES)}
    pd.testing.assert_frame_equal(data, before)


def test_regression_equals_shap(shap_config, shap_frame, shap_models):
    model = shap_models["linear"]
    background = shap_frame.head(30)
    data = shap_frame.iloc[50:53]
    config = shap_config("regression", parameters={"nsamples": 30}, training_data=background)
    result = KernelShapExplainer(config).explain(data=data, scoring_fn=scoring_of(model))
    values, expected = reference_values(model.predict, background[FEATURES], data[FEATURES], 30)
    np.testing.assert_allclose([r["shap_values"] for r in result["explanations"]], values)
    assert type(result["explanations"][0]["base_values"]) is float
    assert result["explanations"][0]["base_values"] == pytest.approx(float(expected))


def test_scoring_function_must_give_two_values(shap_config, shap_frame):
    config = shap_config(parameters={"nsamples": 10}, training_data=shap_frame.head(5))
    explainer = KernelShapExplainer(config)
    with pytest.raises(ValueError):
        explainer.explain(data=shap_frame.head(2), scoring_fn=lambda frame: (1, 2, 3))


def test_explainer_survives_pickling(shap_config, shap_frame, shap_models):
    config = shap_config(parameters={"nsamples": 20}, training_data=shap_frame.head(10))
    explainer = KernelShapExplainer(config)
    first = explainer.explain(
        data=shap_frame.head(2), scoring_fn=scoring_of(shap_models["logistic"])
    )
    del explainer.scoring_fn  # the scoring function here is a local closure
    copy = pickle.loads(pickle.dumps(explainer))
    again = copy.explain(data=shap_frame.head(2), scoring_fn=scoring_of(shap_models["logistic"]))
    assert again == first


def test_library_receives_settings(shap_config, shap_frame):
    config = shap_config(
        parameters={"link": "logit", "nsamples": 7, "l1_reg": "aic", "silent": False},
        training_data=shap_frame.head(3),
    )
    with mock.patch(KERNEL + ".KernelExplainer") as library:
        library.return_value.shap_values.return_value = np.zeros((2, 3, 2))
        library.return_value.expected_value = np.array([0.5, 0.5])
        KernelShapExplainer(config).explain(data=shap_frame.head(2), scoring_fn=None)
    kwargs = library.call_args.kwargs
    assert kwargs["link"] == "logit" and list(kwargs["data"].columns) == FEATURES
    call = library.return_value.shap_values.call_args.kwargs
    assert (call["nsamples"], call["l1_reg"], call["silent"]) == (7, "aic", False)
    assert list(call["X"].columns) == FEATURES
