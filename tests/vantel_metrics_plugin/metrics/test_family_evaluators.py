"""The four family evaluators: alone (metrics injected) and through MetricManager.evaluate."""

import importlib
import math
from unittest import mock

import fake_metrics
import pandas as pd
import pytest
from servicelocator.lookup import service_provider
from vantel_metrics_plugin.core.metric import Metric

FAIRNESS = "vantel_metrics_plugin.metrics.fairness.impl.fairness_family_evaluator"
EXPLAIN = "vantel_metrics_plugin.metrics.explainability.impl.explainability_family_evaluator"
DRIFT = "vantel_metrics_plugin.metrics.drift.impl.drift_family_evaluator"
QUALITY = "vantel_metrics_plugin.metrics.custom_quality_metric.impl.quality_family_evaluator"
DISCOVERY = "vantel_metrics_plugin.common.utils.plugin_discovery"

CLASSES = {
    FAIRNESS: "FairnessMetricsEvaluator",
    EXPLAIN: "ExplainabilityFamilyEvaluator",
    DRIFT: "DriftEvaluator",
    QUALITY: "CustomQualityMetricEvaluator",
}
TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


def family(module):
    return getattr(importlib.import_module(module), CLASSES[module])()


class FakeMetric(Metric):
    """Records each call; answers `result` (a value, or a function of the call)."""

    def __init__(self, family_type, metric_type, result):
        self.family_type, self.metric_type, self.result = family_type, metric_type, result
        self.calls = []

    def get_metric_family_type(self):
        return self.family_type

    def get_metric_type(self):
        return self.metric_type

    def evaluate(
        self, spark, configuration, data_frame=None, evaluation_request={}, sources=[], **kwargs
    ):
        self.calls.append(
            {
                "args": (spark, configuration, data_frame, evaluation_request, sources),
                "kwargs": dict(kwargs),
            }
        )
        kwargs["changed_by_metric"] = True  # must not leak into the next metric's arguments
        sources.append(self.metric_type)
        return self.result


@pytest.fixture
def discovered():
    """Patches a family module's discover_metrics to answer the given metrics."""
    patches = []

    def inject(module, metrics):
        patcher = mock.patch(module + ".discover_metrics", return_value=metrics)
        patches.append(patcher)
        return patcher.start()

    yield inject
    for patcher in patches:
        patcher.stop()


CONFIG = {"configuration": {"problem_type": "binary"}}


# --- fairness -----------------------------------------------------------------------------


def test_fairness_result_shape_order_and_arguments(discovered):
    first = FakeMetric("fairness", "a", {"a": 0.5, "ignored": 1})
    empty = FakeMetric("fairness", "empty", {})
    nothing = FakeMetric("fairness", "none", None)
    again = FakeMetric("fairness", "a", {"a": 0.75})
    last = FakeMetric("fairness", "b", {"b": [{"sex": float("nan")}]})
    discover = discovered(FAIRNESS, [first, empty, nothing, again, last])
    evaluator = family(FAIRNESS)
    evaluator.logger = mock.Mock()

    result = evaluator.evaluate("spark", CONFIG, None, {"req": 1}, scoring_fn=len)

    discover.assert_called_once_with(CONFIG, "fairness")
    # Empty and none results add nothing; a repeated type keeps its first place, later value.
    assert list(result) == ["a", "b", "sources"]
    assert result["a"] == 0.75 and math.isnan(result["b"][0]["sex"])
    # One sources list, shared by every metric and reported as it stands.
    assert result["sources"] == ["a", "empty", "none", "a", "b"]
    for metric in (first, empty, nothing, again, last):
        call = metric.calls[0]
        assert call["args"][:4] == ("spark", CONFIG, None, {"req": 1})
        assert call["args"][4] is result["sources"]
        assert call["kwargs"] == {"scoring_fn": len}
    logged = [c.args[0] for c in evaluator.logger.log_info.call_args_list]
    # Metrics are named by class, not by their object reprs.
    assert logged[0] == (
        "Fairness Metric - Evaluating individual fairness metrics. Evaluators "
        + str(["FakeMetric"] * 5)
    )
    assert logged[1:] == [
        "Evaluating Fairness Metric 'a'",
        "Evaluating Fairness Metric 'empty'",
        "Evaluating Fairness Metric 'none'",
        "Evaluating Fairness Metric 'a'",
        "Evaluating Fairness Metric 'b'",
    ]


def test_fairness_converts_pandas_once(spark, discovered):
    metrics = [FakeMetric("fairness", "a", {"a": 1}), FakeMetric("fairness", "b", {"b": 2})]
    discovered(FAIRNESS, metrics)
    evaluator = family(FAIRNESS)
    evaluator.logger = mock.Mock()
    frame = pd.DataFrame({"x": [1, 2, 3]})
    spy = mock.Mock(wraps=spark)
    seen = []
    with mock.patch.object(
        type(evaluator),
        "_FairnessMetricsEvaluator__compute_sources",
        lambda self, production_df: seen.append(production_df) or [],
    ):
        evaluator.evaluate(spy, CONFIG, frame)
    assert len(seen) == 1 and seen[0] is frame
    spy.createDataFrame.assert_called_once_with(frame)
    converted = metrics[0].calls[0]["args"][2]
    assert converted is metrics[1].calls[0]["args"][2]
    assert converted.count() == 3
    assert (
        evaluator.logger.log_info.call_args_list[0].args[0]
        == "DataFrame is pandas dataframe, convert it to spark dataframe."
    )


def test_fairness_no_metric_gives_sources_only(discovered):
    discovered(FAIRNESS, [])
    evaluator = family(FAIRNESS)
    evaluator.logger = mock.Mock()
    assert evaluator.evaluate(None, CONFIG) == {"sources": []}
    evaluator.logger.log_info.assert_called_once_with(
        "Fairness Metric - Evaluating individual fairness metrics. Evaluators []"
    )


@pytest.mark.parametrize(
    "module,expected",
    [
        (FAIRNESS, None),
        (DRIFT, {"drift": {"metrics": {}, "sources": []}}),
        (QUALITY, {"custom_quality_metric": {"metrics": {}, "sources": []}}),
    ],
)
def test_transform_metric_results_checks_and_shapes(module, expected):
    evaluator = family(module)
    transform = getattr(evaluator, "_{}__transform_metric_results".format(CLASSES[module]))
    with pytest.raises(
        TypeError,
        match=r"^"
        + TYPE_ERROR.format("metric_results", "dict", "list")
        .replace("(", r"\(")
        .replace(")", r"\)")
        + "$",
    ):
        transform([], [])
    with pytest.raises(TypeError, match=r"expected list, got tuple"):
        transform({}, ())
    metrics, sources = {}, []
    result = transform(metrics, sources)
    if expected is None:
        assert result is metrics and result == {"sources": []} and result["sources"] is sources
    else:
        assert result == expected
        inner = result[evaluator.get_metric_family_type()]
        assert inner["metrics"] is metrics and inner["sources"] is sources


# --- argument checks of the families that check ----------------------------------------------


class SubDict(dict):
    pass


@pytest.mark.parametrize("module", [FAIRNESS, DRIFT, QUALITY])
@pytest.mark.parametrize(
    "kwargs,name,expected,got",
    [
        ({"configuration": SubDict()}, "configuration", "dict", "SubDict"),
        ({"configuration": [1]}, "configuration", "dict", "list"),
        ({"configuration": {}, "evaluation_request": "body"}, "evaluation_request", "dict", "str"),
    ],
)
def test_argument_types_checked_before_anything(module, kwargs, name, expected, got, discovered):
    discover = discovered(module, [])
    evaluator = family(module)
    evaluator.logger = mock.Mock()
    with pytest.raises(TypeError) as caught:
        evaluator.evaluate("spark", **kwargs)
    assert str(caught.value) == TYPE_ERROR.format(name, expected, got)
    discover.assert_not_called()
    evaluator.logger.log_info.assert_not_called()


@pytest.mark.parametrize("module", [FAIRNESS, EXPLAIN, DRIFT, QUALITY])
def test_omitted_evaluation_request_is_one_shared_map(module, discovered):
    metric = FakeMetric(family(module).get_metric_family_type(), "m", {"m": 1})
    discovered(module, [metric])
    evaluator = family(module)
    evaluator.logger = mock.Mock()
    with mock.patch(EXPLAIN + ".logger"):
        evaluator.evaluate("spark", CONFIG, None)
        evaluator.evaluate("spark", CONFIG, None)
    assert metric.calls[0]["args"][3] == {}
    assert metric.calls[0]["args"][3] is metric.calls[1]["args"][3]


# --- explainability -------------------------------------------------------------------------


def test_explainability_entries_and_logs(discovered):
    frame = pd.DataFrame({"x": [1]})
    shap = FakeMetric("explainability", "shap", {"shap": {"explanations": []}, "extra": 1})
    proto = FakeMetric("explainability", "protodash", {"protodash": [1, 2]})
    discover = discovered(EXPLAIN, [shap, proto])
    with mock.patch(EXPLAIN + ".logger") as logger:
        result = family(EXPLAIN).evaluate("spark", CONFIG, frame, scoring_fn=len, is_job=True)
    discover.assert_called_once_with(CONFIG, "explainability")
    assert result == {"shap": {"explanations": []}, "protodash": [1, 2]}
    assert result["shap"] is shap.result["shap"]
    assert [c.args[0] for c in logger.log_info.call_args_list] == [
        "Evaluating explainability metrics..",
        "Evaluating Explainer: 'shap'...",
        "Evaluating Explainer: 'protodash'...",
    ]
    for metric in (shap, proto):
        assert metric.calls[0]["args"][:3] == ("spark", CONFIG, frame)
        assert metric.calls[0]["kwargs"] == {"scoring_fn": len, "is_job": True}


@pytest.mark.parametrize(
    "response,error,text",
    [
        ({}, KeyError, "'m'"),
        ({"other": 1}, KeyError, "'m'"),
        (None, TypeError, "'NoneType' object is not subscriptable"),
    ],
)
def test_explainability_metric_without_own_entry_ends_the_call(response, error, text, discovered):
    discovered(EXPLAIN, [FakeMetric("explainability", "m", response)])
    with mock.patch(EXPLAIN + ".logger"), pytest.raises(error) as caught:
        family(EXPLAIN).evaluate("spark", CONFIG, None)
    assert str(caught.value) == text


def test_explainability_needs_a_data_frame(discovered):
    discover = discovered(EXPLAIN, [])
    with mock.patch(EXPLAIN + ".logger") as logger, pytest.raises(TypeError):
        family(EXPLAIN).evaluate("spark", CONFIG)
    discover.assert_not_called()
    logger.log_info.assert_not_called()


# --- drift and custom quality ----------------------------------------------------------------


def test_drift_merges_result_maps(discovered):
    first = FakeMetric("drift", "data_drift", {"data_drift": {"n": 1}, "shared": "first"})
    nothing = FakeMetric("drift", "quiet", None)
    second = FakeMetric("drift", "other", {"other": 2, "shared": "second"})
    discovered(DRIFT, [first, nothing, second])
    evaluator = family(DRIFT)
    evaluator.logger = mock.Mock()
    frame = pd.DataFrame({"x": [1]})
    result = evaluator.evaluate("spark", CONFIG, frame, data_drift_constraints={"id": "c"})
    metrics = result["drift"]["metrics"]
    assert list(result) == ["drift"] and list(result["drift"]) == ["metrics", "sources"]
    assert list(metrics) == ["data_drift", "shared", "other"] and metrics["shared"] == "second"
    assert result["drift"]["sources"] == ["data_drift", "quiet", "other"]
    for metric in (first, nothing, second):
        assert metric.calls[0]["args"][2] is frame
        assert metric.calls[0]["kwargs"] == {"data_drift_constraints": {"id": "c"}}
    evaluator.logger.log_info.assert_called_once_with(
        "Drift Metric - Evaluating individual drift metrics"
    )


def test_quality_takes_each_metric_own_entry(discovered):
    roc = FakeMetric("custom_quality_metric", "user_roc_area", {"user_roc_area": 0.8, "x": 1})
    acc = FakeMetric("custom_quality_metric", "user_accuracy", {"user_accuracy": 0.9})
    discovered(QUALITY, [roc, acc])
    evaluator = family(QUALITY)
    evaluator.logger = mock.Mock()
    result = evaluator.evaluate("spark", CONFIG)
    assert result == {
        "custom_quality_metric": {
            "metrics": {"user_roc_area": 0.8, "user_accuracy": 0.9},
            "sources": ["user_roc_area", "user_accuracy"],
        }
    }
    evaluator.logger.log_info.assert_called_once_with(
        "Custom Quality Metric - Evaluating individual user quality metrics"
    )


@pytest.mark.parametrize(
    "response,error", [({}, KeyError), ({"x": 1}, KeyError), (None, TypeError)]
)
def test_quality_metric_without_own_entry_ends_the_call(response, error, discovered):
    discovered(QUALITY, [FakeMetric("custom_quality_metric", "user_accuracy", response)])
    evaluator = family(QUALITY)
    evaluator.logger = mock.Mock()
    with pytest.raises(error):
        evaluator.evaluate("spark", CONFIG)


@pytest.mark.parametrize(
    "module,text",
    [
        (DRIFT, "Drift Metric Family - Initializing"),
        (QUALITY, "Custom Quality Metric - Initializing"),
    ],
)
def test_constructor_logs_with_module_named_logger(module, text):
    with mock.patch(module + ".MetricLogger") as logger_class:
        evaluator = family(module)
    logger_class.assert_called_once_with(module)
    evaluator.logger.log_info.assert_called_once_with(text)


# --- through MetricManager.evaluate ----------------------------------------------------------


def _registered(family_type, metric_type, result):
    cls = type(
        "Jobs_" + metric_type,
        (FakeMetric,),
        {
            "__init__": lambda self: FakeMetric.__init__(self, family_type, metric_type, result),
            "__module__": __name__,
        },
    )
    return service_provider(Metric)(cls)


_registered("fairness", "jobs_fair_a", {"jobs_fair_a": [{"sex": 0.5}]})
_registered("fairness", "jobs_fair_none", None)
_registered("drift", "jobs_drift", {"jobs_drift": {"drifted": 3}, "jobs_drift_extra": 1})
_registered("custom_quality_metric", "jobs_quality", {"jobs_quality": 0.9, "ignored": 0})
_registered("explainability", "jobs_explain", {"jobs_explain": {"explanations": ["e"]}})


@pytest.fixture
def family_discovery():
    """Discovery limited to the family evaluators and the metrics registered here."""
    with mock.patch(DISCOVERY + ".load_modules", fake_metrics.load_family_modules):
        yield


def test_all_four_families_through_metric_manager(spark, family_discovery):
    from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

    config = {
        "configuration": {
            "problem_type": "binary",
            "custom_quality_metric": {"metrics_configuration": {"jobs_quality": {}}},
            "fairness": {"metrics_configuration": {"jobs_fair_a": {}, "jobs_fair_none": {}}},
            "explainability": {"metrics_configuration": {"jobs_explain": {}}},
            "drift": {"metrics_configuration": {"jobs_drift": {}}},
        }
    }
    aggregator = mock.Mock()
    frame = pd.DataFrame({"x": [1, 2]})
    result = MetricManager().evaluate(
        spark, config, frame, metric_aggregator=aggregator, data_drift_constraints={"id": "c"}
    )
    families = result["metrics_result"]
    # Every configured family answers, in configuration order (drift and quality included).
    assert list(families) == ["custom_quality_metric", "fairness", "explainability", "drift"]
    assert families["custom_quality_metric"] == {
        "custom_quality_metric": {"metrics": {"jobs_quality": 0.9}, "sources": ["jobs_quality"]}
    }
    assert families["fairness"] == {
        "jobs_fair_a": [{"sex": 0.5}],
        "sources": ["jobs_fair_a", "jobs_fair_none"],
    }
    assert families["explainability"] == {"jobs_explain": {"explanations": ["e"]}}
    assert families["drift"] == {
        "drift": {
            "metrics": {"jobs_drift": {"drifted": 3}, "jobs_drift_extra": 1},
            "sources": ["jobs_drift"],
        }
    }
    aggregator.add.assert_called_once_with(result)


def test_metric_error_reaches_the_caller(spark, family_discovery):
    from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

    config = {"configuration": {"fairness": {"metrics_configuration": {"jobs_row_count": {}}}}}
    with pytest.raises(AttributeError):  # the row-count metric calls .count() on none
        MetricManager().evaluate(spark, config, None)
