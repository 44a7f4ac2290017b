"""Custom quality measures: the base class, the two sample measures and the family run
through MetricManager.evaluate."""

from collections import OrderedDict
from unittest import mock

import pandas as pd
import pytest
from servicelocator.lookup import global_lookup
from vantel_metrics_plugin.core.metric import Metric
from vantel_metrics_plugin.metrics.custom_quality_metric.impl.user_accuracy import (
    UserAccuracyEvaluator,
)
from vantel_metrics_plugin.metrics.custom_quality_metric.impl.user_quality_metrics import (
    CustomQualityMetric,
)
from vantel_metrics_plugin.metrics.custom_quality_metric.impl.user_roc_area import (
    UserRocAreaEvaluator,
)

PACKAGE = "vantel_metrics_plugin.metrics.custom_quality_metric.impl."
TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"
SAMPLES = [
    (UserAccuracyEvaluator, "user_accuracy", 0.95386, "User Accuracy evaluated"),
    (UserRocAreaEvaluator, "user_roc_area", 0.96496, "User ROC Area evaluated"),
]


class OwnMeasure(CustomQualityMetric):
    def get_metric_type(self):
        return "own"

    def evaluate(
        self, spark, configuration, data_frame=None, evaluation_request={}, sources=[], **kwargs
    ):  # noqa: B006
        return {"own": 1.0}


def test_base_fixes_only_the_family():
    assert OwnMeasure().get_metric_family_type() == "custom_quality_metric"
    assert OwnMeasure().compute_metrics(None, {}) == {"own": 1.0}
    with pytest.raises(TypeError):
        CustomQualityMetric()

    class Half(CustomQualityMetric):
        def get_metric_type(self):
            return "half"

    with pytest.raises(TypeError):
        Half()

    class OtherFamily(OwnMeasure):
        def get_metric_family_type(self):
            return "elsewhere"

    assert OtherFamily().get_metric_family_type() == "elsewhere"


def test_base_is_not_registered_but_the_samples_are():
    classes = [type(m) for m in global_lookup.lookup_all(Metric)]
    assert CustomQualityMetric not in classes and OwnMeasure not in classes
    assert UserAccuracyEvaluator in classes and UserRocAreaEvaluator in classes


@pytest.mark.parametrize("cls, metric_type, value, line", SAMPLES)
def test_sample_measures_report_their_fixed_value(cls, metric_type, value, line):
    measure = cls()
    assert measure.TYPE == metric_type and measure.get_metric_type() == metric_type
    assert measure.get_metric_family_type() == "custom_quality_metric"
    with mock.patch(PACKAGE + metric_type + ".MetricLogger") as logger_cls:
        first = measure.evaluate(None, {})
        second = measure.compute_metrics(
            None, None, pd.DataFrame({"x": [1]}), None, None, model=object()
        )
    assert first == second == {metric_type: value} and first is not second
    assert type(first[metric_type]) is float
    logger_cls.assert_called_with(PACKAGE + metric_type)
    assert logger_cls.return_value.log_info.call_args_list == [mock.call(line)] * 2


@pytest.mark.parametrize("cls", [c for c, *_ in SAMPLES])
@pytest.mark.parametrize(
    "args, message",
    [
        ((OrderedDict(),), TYPE_ERROR.format("configuration", "dict", "collections.OrderedDict")),
        (({}, None, []), TYPE_ERROR.format("evaluation_request", "dict", "list")),
        (([], None, []), TYPE_ERROR.format("configuration", "dict", "list")),
        (({}, None, {}, ()), TYPE_ERROR.format("sources", "list", "tuple")),
    ],
)
def test_sample_argument_types(cls, args, message):
    with pytest.raises(TypeError) as info:
        cls().evaluate(None, *args)
    assert str(info.value) == message


def test_type_comes_from_the_instance_and_must_be_text():
    class Renamed(UserAccuracyEvaluator):
        TYPE = "renamed"

    assert Renamed().evaluate(None, {}) == {"renamed": 0.95386}
    measure = UserRocAreaEvaluator()
    measure.TYPE = 3
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        measure.evaluate(None, {})


@pytest.mark.spark
def test_family_reports_both_measures_through_the_manager(spark):
    from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

    frame = spark.createDataFrame([(1, 0.5)], "label int, prediction double")
    configuration = {
        "configuration": {
            "problem_type": "binary",
            "label_column": "label",
            "custom_quality_metric": {
                "metrics_configuration": {"user_accuracy": {}, "user_roc_area": {}}
            },
        }
    }
    family = MetricManager().evaluate(spark, configuration, frame)["metrics_result"][
        "custom_quality_metric"
    ]
    # The family answers under its own type, which the manager places under the family type.
    assert family == {
        "custom_quality_metric": {
            "metrics": {"user_accuracy": 0.95386, "user_roc_area": 0.96496},
            "sources": [],
        }
    }
    only_one = {
        "configuration": {"custom_quality_metric": {"metrics_configuration": {"user_roc_area": {}}}}
    }
    family = MetricManager().evaluate(spark, only_one, frame)["metrics_result"][
        "custom_quality_metric"
    ]
    assert family["custom_quality_metric"]["metrics"] == {"user_roc_area": 0.96496}
