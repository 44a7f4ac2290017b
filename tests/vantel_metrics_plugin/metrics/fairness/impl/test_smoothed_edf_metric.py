"""The smoothed empirical differential fairness metric, driven as the fairness family drives it."""

import copy
import json
import logging
import math
import pickle
from unittest import mock

import pandas as pd
import pytest
from vantel_metrics_plugin.core.metric import Metric
from vantel_metrics_plugin.metrics.fairness.impl.smoothed_edf_metric import (
    SmoothedEmpiricalEvaluator,
)

from brevic_spark_toolkit.fairness.metrics import metrics as toolkit
from vantel_metrics_plugin.metrics.fairness.impl import smoothed_edf_metric

MODULE = "vantel_metrics_plugin.metrics.fairness.impl.smoothed_edf_metric"
SED = "smoothed_empirical_differential_fairness"


def make_config(features=(["sex"], ["sex", "race"]), **fairness_overrides):
    fairness = {
        "protected_attributes": [{"feature": "sex", "reference_group": ["m"]}, {"feature": "race"}],
        "favourable_label": ["good"],
        "metrics_configuration": {SED: {"features": [list(f) for f in features]}},
    }
    fairness.update(fairness_overrides)
    return {
        "configuration": {"problem_type": "binary", "label_column": "label", "fairness": fairness}
    }


@pytest.fixture(scope="module")
def frame(spark):
    rows = [
        ("m", "a", "good", 1.0),
        ("m", "a", "good", None),
        ("m", "b", "bad", 3.0),
        ("f", "a", "bad", 4.0),
        ("f", "b", "good", 5.0),
        ("f", "b", "bad", 6.0),
        # Dropped: a null label or a null protected attribute.
        ("f", "a", None, 7.0),
        (None, "a", "good", 8.0),
    ]
    return spark.createDataFrame(rows, "sex string, race string, label string, score double")


@pytest.fixture
def logger():
    with mock.patch(f"{MODULE}.MetricLogger") as cls:
        yield cls.return_value


def expected_value(spark, rows, attributes):
    """exp(-epsilon) of already cleaned and recoded rows, through the toolkit."""
    df = spark.createDataFrame(rows, ["sex", "race", "label"])
    return math.exp(-toolkit.smoothed_empirical_differential_fairness(df, attributes, "label", 1))


CLEAN = [("m", "a", 1), ("m", "a", 1), ("m", "b", 0), ("f", "a", 0), ("f", "b", 1), ("f", "b", 0)]


def test_registered_metric_of_the_fairness_family():
    from servicelocator.lookup import global_lookup

    found = [
        m for m in global_lookup.lookup_all(Metric) if isinstance(m, SmoothedEmpiricalEvaluator)
    ]
    assert len(found) == 1
    metric = found[0]
    assert metric.get_metric_family_type() == "fairness"
    assert metric.get_metric_type() == SED
    assert isinstance(pickle.loads(pickle.dumps(metric)), SmoothedEmpiricalEvaluator)


def test_reports_each_combination_in_order(spark, frame, logger):
    result = SmoothedEmpiricalEvaluator().compute_metrics(
        spark, make_config(), frame, {}, [], is_job=True
    )
    assert list(result) == [SED]
    entries = result[SED]
    assert [list(e) for e in entries] == [["sex"], ["sex,race"]]
    assert entries[0]["sex"] == pytest.approx(expected_value(spark, CLEAN, ["sex"]))
    assert entries[1]["sex,race"] == pytest.approx(expected_value(spark, CLEAN, ["sex", "race"]))
    assert all(type(e[k]) is float for e in entries for k in e)
    infos = [c.args[0] for c in logger.log_info.call_args_list]
    assert infos[0] == "Smoothed empirical differential fairness evaluation started."
    assert infos[1].startswith("Smoothed empirical differential fairness for ['sex'] is 0.")
    assert infos[-1] == "Smoothed empirical differential fairness evaluation finished."
    logger.log_error.assert_not_called()


def test_nulls_only_in_other_columns_still_count(spark, frame, logger):
    # "score" is null on one kept row; the two rows with a null label or attribute are dropped.
    result = SmoothedEmpiricalEvaluator().evaluate(spark, make_config([["race"]]), frame)
    assert result[SED][0]["race"] == pytest.approx(expected_value(spark, CLEAN, ["race"]))


def test_equal_rates_give_exactly_one(spark, logger):
    df = spark.createDataFrame(
        [("m", "a", "good"), ("m", "a", "bad"), ("f", "a", "good"), ("f", "a", "bad")],
        ["sex", "race", "label"],
    )
    assert SmoothedEmpiricalEvaluator().evaluate(spark, make_config([["sex"]]), df) == {
        SED: [{"sex": 1.0}]
    }


def test_failed_combination_is_nan_and_the_rest_go_on(spark, frame, logger):
    # Race is "a" on every record of this frame: one group, no pair.
    one_race = frame.filter("race = 'a'")
    config = make_config([["race"], ["sex"], ["race"]])
    result = SmoothedEmpiricalEvaluator().evaluate(spark, config, one_race)[SED]
    assert math.isnan(result[0]["race"]) and math.isnan(result[2]["race"])
    assert 0 < result[1]["sex"] <= 1
    errors = [c.args[0] for c in logger.log_error.call_args_list]
    assert len(errors) == 2
    assert errors[0].startswith(
        "Compute smoothed empirical differential fairness for ['race'] failed since "
    )
    assert "Smoothed empirical differential fairness for ['race'] is nan" in [
        c.args[0] for c in logger.log_info.call_args_list
    ]
    assert (
        logger.log_info.call_args_list[-1].args[0]
        == "Smoothed empirical differential fairness evaluation finished."
    )


def without(config, *path):
    config = copy.deepcopy(config)
    node = config
    for key in path[:-1]:
        node = node[key]
    del node[path[-1]]
    return config


def with_value(config, value, *path):
    config = copy.deepcopy(config)
    node = config
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value
    return config


BASE = make_config()
FAIR = ("configuration", "fairness")


@pytest.mark.parametrize(
    "config, message",
    [
        (
            without(BASE, "configuration", "problem_type"),
            (
                "Configuration has empty value: problem_type: None; label_column: label; "
                "label_favorable: ['good']; protected_attributes: "
                "[{'feature': 'sex', 'reference_group': ['m']}, {'feature': 'race'}]"
            ),
        ),
        (
            without(BASE, *FAIR, "favourable_label"),
            (
                "Configuration has empty value: problem_type: binary; label_column: label; "
                "label_favorable: None; protected_attributes: "
                "[{'feature': 'sex', 'reference_group': ['m']}, {'feature': 'race'}]"
            ),
        ),
        (
            with_value(BASE, "outcome", "configuration", "label_column"),
            "the input dataframe does not has label_column: outcome",
        ),
        (
            with_value(BASE, {"feature": "sex"}, *FAIR, "protected_attributes"),
            "Protected attributes should be a list",
        ),
        (
            with_value(BASE, ({"feature": "sex"},), *FAIR, "protected_attributes"),
            "Protected attributes should be a list",
        ),
        (
            with_value(BASE, {}, *FAIR, "metrics_configuration", SED),
            "Features for computing metrics is missing in configuration ",
        ),
        (
            with_value(BASE, [], *FAIR, "metrics_configuration", SED, "features"),
            "Features for computing metrics is missing in configuration ",
        ),
        (
            with_value(BASE, {}, *FAIR, "metrics_configuration"),
            "Features for computing metrics is missing in configuration ",
        ),
        (
            make_config([["sex"], ["age", "zip"]]),
            "Attribute age in not in available protected attribute list",
        ),
        # A combination written as a text is tested letter by letter.
        (
            with_value(BASE, ["sex"], *FAIR, "metrics_configuration", SED, "features"),
            "Attribute s in not in available protected attribute list",
        ),
        (
            with_value(
                make_config([["sex", "region"]]),
                [{"feature": "sex"}, {"feature": "region"}],
                *FAIR,
                "protected_attributes",
            ),
            "the input dataframe does not has attribute: region",
        ),
        # A regression problem type passes: only its presence counts.
        (with_value(BASE, "regression", "configuration", "problem_type"), None),
    ],
)
def test_configuration_checks(spark, frame, logger, config, message):
    metric = SmoothedEmpiricalEvaluator()
    if message is None:
        assert len(metric.evaluate(spark, config, frame)[SED]) == 2
        return
    with pytest.raises(ValueError) as err:
        metric.evaluate(spark, config, frame)
    assert str(err.value) == message
    assert [c.args[0] for c in logger.log_error.call_args_list] == [message]
    assert "Smoothed empirical differential fairness evaluation finished." not in [
        c.args[0] for c in logger.log_info.call_args_list
    ]


@pytest.mark.parametrize(
    "args, error, message",
    [
        (
            lambda s, f: (None, BASE, f),
            ValueError,
            "Parameters invalid: spark, configuration or dataframe is None.",
        ),
        (
            lambda s, f: (s, None, f),
            ValueError,
            "Parameters invalid: spark, configuration or dataframe is None.",
        ),
        (lambda s, f: (s, {}, f), ValueError, "Parameters configuration is empty."),
        (
            lambda s, f: (s, BASE, pd.DataFrame({"label": ["good"]})),
            ValueError,
            "Parameters invalid: dataframe is not a spark dataframe.",
        ),
        (
            lambda s, f: (s, {"other": {}}, f),
            AttributeError,
            "'NoneType' object has no attribute 'get'",
        ),
        (
            lambda s, f: (s, without(BASE, *FAIR), f),
            AttributeError,
            "'NoneType' object has no attribute 'get'",
        ),
        # Errors other than invalid values and attributes leave as plain exceptions with their text.
        (
            lambda s, f: (s, with_value(BASE, [{"name": "sex"}], *FAIR, "protected_attributes"), f),
            Exception,
            "'feature'",
        ),
        (
            lambda s, f: (s, with_value(BASE, None, *FAIR, "metrics_configuration", SED), f),
            Exception,
            "argument of type 'NoneType' is not iterable",
        ),
        (
            lambda s, f: (
                s,
                with_value(BASE, None, *FAIR, "metrics_configuration", SED, "features"),
                f,
            ),
            Exception,
            "object of type 'NoneType' has no len()",
        ),
        # An attribute no combination uses, missing from the frame, fails in the null removal.
        (
            lambda s, f: (
                s,
                with_value(
                    make_config([["sex"]]),
                    [{"feature": "sex"}, {"feature": "zip"}],
                    *FAIR,
                    "protected_attributes",
                ),
                f,
            ),
            Exception,
            None,
        ),
    ],
)
def test_argument_failures(spark, frame, logger, args, error, message):
    with pytest.raises(Exception) as err:
        SmoothedEmpiricalEvaluator().evaluate(*args(spark, frame))
    assert type(err.value) is error
    if message is not None:
        assert str(err.value) == message
    assert [c.args[0] for c in logger.log_error.call_args_list] == [str(err.value)]


@pytest.mark.parametrize(
    "kwargs, text",
    [
        (
            {"configuration": type("Config", (dict,), {})(BASE)},
            "Argument 'configuration' has incorrect type (expected dict, got Config)",
        ),
        (
            {"evaluation_request": []},
            "Argument 'evaluation_request' has incorrect type (expected dict, got list)",
        ),
        ({"sources": ()}, "Argument 'sources' has incorrect type (expected list, got tuple)"),
    ],
)
def test_typed_arguments_are_checked_before_logging(spark, frame, logger, kwargs, text):
    call = {"spark": spark, "configuration": BASE, "data_frame": frame, **kwargs}
    with pytest.raises(TypeError) as err:
        SmoothedEmpiricalEvaluator().evaluate(**call)
    assert str(err.value) == text
    logger.log_info.assert_not_called()


def test_error_line_carries_the_traceback(spark, frame, caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    with pytest.raises(ValueError):
        SmoothedEmpiricalEvaluator().evaluate(spark, make_config([["age"]]), frame)
    lines = [json.loads(r.getMessage()) for r in caplog.records if r.name == MODULE]
    error = [line for line in lines if line["loglevel"] == "ERROR"]
    assert len(error) == 1
    assert (
        error[0]["message_details"] == "Attribute age in not in available protected attribute list"
    )
    assert "ValueError: Attribute age" in error[0]["exception"]


def test_caller_frame_and_configuration_unchanged(spark, frame, logger):
    config = make_config()
    before = copy.deepcopy(config)
    SmoothedEmpiricalEvaluator().evaluate(spark, config, frame)
    assert config == before
    assert frame.columns == ["sex", "race", "label", "score"]
    assert frame.count() == 8


def test_collaborators_are_looked_up_at_call_time(spark, frame, logger):
    with mock.patch.object(
        smoothed_edf_metric.sed_metric, "smoothed_empirical_differential_fairness", return_value=0.0
    ) as compute:
        result = SmoothedEmpiricalEvaluator().evaluate(spark, make_config([["sex"]]), frame)
    assert result == {SED: [{"sex": 1.0}]}
    (working, combination, label, favourable), kwargs = compute.call_args
    assert (combination, label, favourable, kwargs) == (["sex"], "label", 1, {"concentration": 1.0})
    assert sorted(r.label for r in working.collect()) == [0, 0, 0, 1, 1, 1]
