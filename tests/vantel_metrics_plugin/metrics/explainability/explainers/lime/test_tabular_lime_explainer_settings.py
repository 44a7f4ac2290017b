"""Tabular LIME settings and the validation and conversion of its training statistics."""

import pytest
from vantel_metrics_plugin.metrics.explainability.entity.constants import LimeFeatureSelection
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.lime.tabular_lime_explainer import (
    TabularLimeExplainer,
)

REQUIRED = [
    "d_means",
    "d_maxs",
    "d_mins",
    "d_stds",
    "d_bins",
    "feature_values",
    "feature_frequencies",
    "class_labels",
    "stds",
    "maxs",
    "categorical_counts",
    "categorical_columns_encoding_mapping",
]


def stats(**overrides):
    base = {k: {} for k in REQUIRED}
    base["class_labels"] = []
    base.update(overrides)
    return base


_DEFAULT = object()


def explainer(n_features=8, lime=None, training_stats=_DEFAULT, parameters=None, **kwargs):
    features = ["f%d" % i for i in range(n_features)]
    params = parameters if parameters is not None else {"lime": lime}
    config = ExplainConfig(
        input_data_type="structured",
        problem_type="binary",
        features=features,
        training_stats=stats() if training_stats is _DEFAULT else training_stats,
        metric_types=["lime"],
        parameters=params,
        **kwargs,
    )
    return TabularLimeExplainer(config)


@pytest.mark.parametrize("parameters", [{}, {"lime": None}, {"lime": {}}, None])
def test_defaults(parameters):
    e = explainer(n_features=12, parameters=parameters)
    e.initialize()
    assert (e.features_count, e.perturbations_count) == (10, 5000)
    assert (e.sample_around_instance, e.discretize_continuous, e.is_scoring_available) == (
        False,
        True,
        True,
    )
    assert e.kernel_width is None and e.feature_selection is LimeFeatureSelection.LASSO_PATH


@pytest.mark.parametrize(
    "key, value, expected",
    [
        ("features_count", 25, 8),
        ("features_count", -4, 4),
        ("features_count", 0, 8),
        ("features_count", 7.9, 7),
        ("features_count", "6", 6),
        ("perturbations_count", -300, 300),
        ("perturbations_count", 0, 5000),
        ("perturbations_count", 9000, 9000),
        ("sample_around_instance", 1, True),
        ("sample_around_instance", 0, False),
        ("discretize_continuous", False, False),
        ("discretize_continuous", None, True),
        ("is_scoring_available", "", False),
        ("kernel_width", 2.5, 2.5),
        ("feature_selection", "auto", LimeFeatureSelection.AUTO),
        ("feature_selection", "none", LimeFeatureSelection.NONE),
    ],
)
def test_settings_are_normalised(key, value, expected):
    e = explainer(lime={key: value})
    e.initialize()
    assert getattr(e, key) == expected
    assert type(getattr(e, key)) is type(expected)


def test_small_feature_count_and_invalid_settings():
    e = explainer(n_features=3)
    e.initialize()
    assert e.features_count == 3
    with pytest.raises(
        ValueError,
        match=r"The feature selection value Lasso_Path is invalid\. Valid types are "
        r"\['forward_selection', 'highest_weights', 'lasso_path', 'none', 'auto'\]",
    ):
        explainer(lime={"feature_selection": "Lasso_Path"}).initialize()
    with pytest.raises(ValueError):
        explainer(lime={"features_count": "many"}).initialize()


def test_missing_and_invalid_statistics():
    partial = stats()
    del partial["d_bins"], partial["stds"]
    partial["class_labels"] = None
    with pytest.raises(ValueError) as info:
        explainer(training_stats=partial).initialize()
    message = str(info.value)
    assert message.startswith(
        "The training statistics does not have mandatory attributes. Missing attributes are "
    )
    assert "'d_bins'" in message and "'stds'" in message and "Required attributes: " in message
    with pytest.raises(ValueError, match="Missing attributes are"):
        explainer(training_stats=None).initialize()
    with pytest.raises(
        ValueError, match=r"^The value of attribute class_labels in training stats is invalid\.$"
    ):
        explainer(training_stats=stats(class_labels=None, stds=None)).initialize()


def test_statistics_conversion():
    mapping = {"0": ["True", "FALSE", "yes", " true"], "1": ["True", "no"], "2": ["b", "a"]}
    e = explainer(
        n_features=3,
        features_schema={"f0": "bool", "f1": "Boolean"},
        categorical_features=["f2", "f0"],
        training_stats=stats(
            categorical_columns_encoding_mapping=mapping,
            class_labels=[" yes", "no", "yes"],
            maxs={"0": 1.0},
        ),
    )
    e.initialize()
    assert list(e.cat_cols_encoding_map) == [0, 1, 2]
    assert e.cat_cols_encoding_map[0].tolist() == [True, False, False, False]
    assert e.cat_cols_encoding_map[1].tolist() == ["True", "no"]
    assert e.class_labels == {"yes", "no"}
    assert e.cat_col_indexes == [2, 0]
    assert e.maxs == {0: 1.0}
    assert list(e.lime_stats) == [
        "means",
        "stds",
        "mins",
        "maxs",
        "bins",
        "feature_values",
        "feature_frequencies",
        "class_labels",
    ]
    assert e.feature_names.tolist() == ["f0", "f1", "f2"]
    e.possible_predictions, e.label_map = ["x"], {"x": 1}
    e.initialize()
    assert (e.possible_predictions, e.label_map) == ([], {})
    numbers = explainer(training_stats=stats(class_labels=[0, 1]))
    numbers.initialize()
    assert numbers.class_labels == {0, 1}
    empty = explainer()
    empty.initialize()
    assert empty.class_labels == [] and empty.cat_cols_encoding_map == {}
