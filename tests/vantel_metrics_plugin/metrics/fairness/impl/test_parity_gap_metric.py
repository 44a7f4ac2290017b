"""The statistical parity difference metric, driven as the fairness family drives it."""

import importlib
import json
import logging
import math
import pickle
from unittest import mock

import pytest
from pyspark.sql import functions as F

MODULE = "vantel_metrics_plugin.metrics.fairness.impl.parity_gap_metric"
pgm = importlib.import_module(MODULE)
StatisticalParityEvaluator = pgm.StatisticalParityEvaluator
SPD = "statistical_parity_difference"


def make_config(features=(["sex"],), protected=None, **fairness_overrides):
    fairness = {
        "protected_attributes": protected
        if protected is not None
        else [
            {"feature": "sex", "reference_group": ["M"]},
            {"feature": "age", "reference_group": [[18, 30]]},
        ],
        "favourable_label": ["yes"],
        "metrics_configuration": {SPD: {"features": [list(f) for f in features]}},
    }
    fairness.update(fairness_overrides)
    inner = {"problem_type": "binary", "label_column": "label", "fairness": fairness}
    return {"configuration": inner}


@pytest.fixture(scope="module")
def frame(spark):
    rows = [
        ("M", 20, "yes"),
        ("M", 40, "no"),
        ("F", 25, "yes"),
        ("F", 50, "yes"),
        # Dropped: a null label, or a null in a configured protected attribute.
        ("M", 20, None),
        ("F", None, "no"),
    ]
    return spark.createDataFrame(rows, "sex string, age int, label string")


@pytest.fixture
def logger():
    with mock.patch(f"{MODULE}.MetricLogger") as cls:
        yield cls.return_value


def messages(logger, level):
    return [c.args[0] for c in getattr(logger, level).call_args_list]


def evaluate(spark, config, frame, **kwargs):
    return StatisticalParityEvaluator().compute_metrics(spark, config, frame, **kwargs)


def test_registered_metric_of_the_fairness_family():
    from servicelocator.lookup import global_lookup
    from vantel_metrics_plugin.core.metric import Metric

    found = [
        m for m in global_lookup.lookup_all(Metric) if isinstance(m, StatisticalParityEvaluator)
    ]
    assert len(found) == 1
    assert found[0].get_metric_family_type() == "fairness"
    assert found[0].get_metric_type() == SPD
    assert isinstance(pickle.loads(pickle.dumps(found[0])), StatisticalParityEvaluator)


def test_reports_each_attribute_in_order(spark, frame, logger):
    # sex: reference M rate 1/2 (the null-label row dropped), others 2/2 (the null-age row dropped).
    # age: reference [18, 30] holds 20 and 25, both yes; others 40 no, 50 yes.
    result = evaluate(spark, make_config(features=(["sex"], ["age"], ["sex"])), frame)
    assert result == {SPD: [{"sex": 0.5}, {"age": -0.5}, {"sex": 0.5}]}
    assert messages(logger, "log_info") == [
        "Statistical parity difference evaluation started",
        "Statistical parity differential fairness for sex is 0.5",
        "Statistical parity differential fairness for age is -0.5",
        "Statistical parity differential fairness for sex is 0.5",
        "Statistical parity differential fairness evaluation finished",
    ]
    assert messages(logger, "log_debug") == [
        "parsed protected_attributes: {'sex': ['M'], 'age': [[18, 30]]}",
        "parsed features_to_evaluate: ['sex', 'age', 'sex']",
    ]
    logger.log_error.assert_not_called()


def test_a_zero_difference_is_reported(spark, logger):
    rows = [("M", "yes"), ("M", "no"), ("F", "yes"), ("F", "no")]
    df = spark.createDataFrame(rows, ["sex", "label"])
    config = make_config(protected=[{"feature": "sex", "reference_group": ["M"]}])
    assert evaluate(spark, config, df) == {SPD: [{"sex": 0.0}]}


def test_a_failed_attribute_yields_nan_and_the_others_go_on(spark, frame, logger):
    real = pgm.spd_metric.statistical_parity_difference
    calls = []

    def flaky(*args, **kwargs):
        calls.append(args)
        if len(calls) == 2:
            raise RuntimeError("spark down")
        return real(*args, **kwargs)

    fake = mock.Mock(statistical_parity_difference=flaky)
    with mock.patch(f"{MODULE}.spd_metric", fake):
        result = evaluate(spark, make_config(features=(["sex"], ["age"])), frame)
    assert result[SPD][0] == {"sex": 0.5}
    assert list(result[SPD][1]) == ["age"] and math.isnan(result[SPD][1]["age"])
    assert messages(logger, "log_error") == [
        "Compute Statistical parity differential fairness for age failed since spark down"
    ]
    assert "Statistical parity differential fairness for age is nan" in messages(logger, "log_info")
    args = calls[0]
    assert args[1:] == (["sex"], "label", 1, [{"sex": "0"}], [{"sex": "1"}])


@pytest.mark.parametrize(
    "config, df_kind, message",
    [
        ({}, "spark", "Parameters configuration is empty."),
        (make_config(), None, "Parameters invalid: spark, configuration or dataframe is None."),
        (make_config(), "pandas", "Parameters invalid: dataframe is not a spark dataframe."),
        (
            {
                "configuration": {
                    "label_column": "label",
                    "fairness": make_config()["configuration"]["fairness"],
                }
            },
            "spark",
            "Configuration has empty value: problem_type: None; label_column: label; "
            "label_favorable: ['yes']; protected_attributes_body: [{'feature': 'sex', "
            "'reference_group': ['M']}, {'feature': 'age', 'reference_group': [[18, 30]]}]",
        ),
        (
            {"configuration": {**make_config()["configuration"], "label_column": "y"}},
            "spark",
            "the input dataframe does not has label_column: y",
        ),
        (
            make_config(protected={"feature": "sex"}),
            "spark",
            "Protected attributes should be a list",
        ),
        (
            make_config(features=()),
            "spark",
            "Features for computing metrics is missing in configuration",
        ),
        (
            make_config(metrics_configuration=None),
            "spark",
            "Features for computing metrics is missing in configuration",
        ),
        (
            make_config(metrics_configuration={SPD: {}}),
            "spark",
            "Features for computing metrics is missing in configuration",
        ),
        (
            make_config(features=(["sex", "age"],)),
            "spark",
            "Feature combination is not supported for SPD",
        ),
        (
            make_config(features=(["race"],)),
            "spark",
            "Feature race is not in protected_attributes dict_keys(['sex', 'age'])",
        ),
    ],
)
def test_configuration_errors(spark, frame, logger, config, df_kind, message):
    df = {"spark": frame, "pandas": frame.toPandas(), None: None}[df_kind]
    with pytest.raises(ValueError) as err:
        evaluate(spark, config, df)
    assert str(err.value) == message
    assert messages(logger, "log_error") == [message]
    assert messages(logger, "log_info") == ["Statistical parity difference evaluation started"]


@pytest.mark.parametrize(
    "entry, ending",
    [
        ({"feature": None, "reference_group": ["M"]}, "feature in protected attribute {} is None."),
        (
            {"feature": 3, "reference_group": ["M"]},
            "feature in protected attribute {} is not a string.",
        ),
        ({"feature": "sex"}, "reference_group in protected attribute {} is None."),
        (
            {"feature": "sex", "reference_group": "M"},
            "reference_group in protected attribute {} is not a list.",
        ),
        (
            {"feature": "sex", "reference_group": []},
            "reference_group in protected attribute {} is empty.",
        ),
        (
            {"feature": "race", "reference_group": ["x"]},
            "feature in protected attribute {} is not exist in dataframe",
        ),
    ],
)
def test_protected_attribute_errors_name_the_entry(spark, frame, logger, entry, ending):
    protected = [{"feature": "age", "reference_group": [[18, 30]]}, entry]
    with pytest.raises(ValueError) as err:
        evaluate(spark, make_config(features=(["age"],), protected=protected), frame)
    assert str(err.value) == ending.format(entry)


def test_a_failing_features_entry_replaces_the_protected_attribute_message(spark, frame, logger):
    protected = [
        {"feature": "sex", "reference_group": []},
        {"feature": "age", "reference_group": [[1, 2]]},
    ]
    with pytest.raises(ValueError, match="^Feature age is not in protected_attributes dict_keys"):
        evaluate(spark, make_config(features=(["age"],), protected=protected), frame)


@pytest.mark.parametrize(
    "config, error, text",
    [
        ({"x": 1}, AttributeError, None),
        ({"configuration": {"problem_type": "binary"}}, AttributeError, None),
        (
            make_config(metrics_configuration={"smoothed_empirical_differential_fairness": {}}),
            Exception,
            "'statistical_parity_difference'",
        ),
        (make_config(features=([],)), Exception, "list index out of range"),
        (
            make_config(
                protected=[{"feature": "age", "reference_group": [[1, 2, 3]]}], features=(["age"],)
            ),
            Exception,
            "attribution in wrong type.",
        ),
    ],
)
def test_other_errors_are_logged_and_raised(spark, frame, logger, config, error, text):
    with pytest.raises(error) as err:
        evaluate(spark, config, frame)
    if error is Exception:
        assert type(err.value) is Exception and str(err.value) == text
    assert len(messages(logger, "log_error")) == 1


def test_argument_types_are_checked_before_logging(spark, frame, logger):
    with pytest.raises(TypeError, match="Argument 'sources' has incorrect type"):
        StatisticalParityEvaluator().evaluate(spark, make_config(), frame, sources={})
    with pytest.raises(TypeError, match="Argument 'evaluation_request' has incorrect type"):
        StatisticalParityEvaluator().evaluate(spark, make_config(), frame, [], [])
    logger.log_info.assert_not_called()


def test_error_line_carries_the_traceback(spark, frame, caplog):
    with caplog.at_level(logging.ERROR, logger=MODULE):
        with pytest.raises(ValueError):
            evaluate(spark, {}, frame)
    record = json.loads(caplog.records[-1].getMessage())
    assert record["loglevel"] == "ERROR" and "ValueError" in record["exception"]


@pytest.mark.parametrize(
    "maj, marked",
    [
        ([3], [0, 1, 0, 0, 0, 0, 0]),
        ([[18, 30]], [0, 0, 1, 1, 1, 0, 0]),
        ([18, 30], [0, 0, 1, 0, 1, 0, 0]),
        ([[0, 10], 50], [0, 1, 0, 0, 0, 0, 1]),
        ([[30, 18]], [0] * 7),
        ([], [0] * 7),
    ],
)
def test_process_data_marks_the_reference_group(spark, maj, marked):
    df = spark.createDataFrame(
        [(None, "a"), (3, "b"), (18, "c"), (25, "d"), (30, "e"), (31, "f"), (50, "g")],
        "x int, other string",
    )
    df = df.withColumn("_fixed_majorities", F.lit(9))
    out = StatisticalParityEvaluator._process_data(df, "x", maj)
    assert out.columns == ["other", "x"] and dict(out.dtypes)["x"] == "int"
    assert [r.x for r in out.collect()] == marked


@pytest.mark.parametrize("maj", [[[1, 2, 3]], [[5]], [[]], [3, [1]]])
def test_process_data_refuses_other_lists(spark, maj):
    df = spark.createDataFrame([(1,)], ["x"])
    with pytest.raises(Exception, match="^attribution in wrong type.$"):
        StatisticalParityEvaluator._process_data(df, "x", maj)


def test_features_to_evaluate():
    metric = StatisticalParityEvaluator()
    features = [["a"], ["b"]]
    assert metric._get_features_to_evaluate(None) == []
    assert metric._get_features_to_evaluate({}) == []
    assert metric._get_features_to_evaluate({SPD: {}}) == []
    assert metric._get_features_to_evaluate({SPD: {"features": features}}) is features
    with pytest.raises(KeyError):
        metric._get_features_to_evaluate({"smoothed_empirical_differential_fairness": {}})
