"""Discovery and MetricManager through a package tree of Python plugins in an "impl" folder."""

import json
import uuid
from unittest import mock

import pytest
from vantel_metrics_plugin.core.metric import Metric
from vantel_metrics_plugin.core.metric_family import MetricFamily
from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

import vantel_metrics_plugin
from vantel_metrics_plugin.common.utils import plugin_discovery

PLUGINS = '''
from servicelocator.lookup import service_provider
from vantel_metrics_plugin.core.metric import Metric
from vantel_metrics_plugin.core.metric_family import MetricFamily
from vantel_metrics_plugin.common.utils.plugin_discovery import discover_metrics

CALLS = []


@service_provider(MetricFamily)
class ToyFamily(MetricFamily):
    def get_metric_family_type(self):
        return "{fam}"

    def evaluate(self, spark, configuration, data_frame=None, evaluation_request={{}}, **kwargs):
        CALLS.append(("family", kwargs))
        out = {{}}
        for metric in discover_metrics(configuration, "{fam}"):
            out.update(metric.compute_metrics(spark, configuration, data_frame, evaluation_request, **kwargs))
        return out


@service_provider(MetricFamily)
class OtherFamily(MetricFamily):
    def get_metric_family_type(self):
        return "{fam}_other"

    def evaluate(self, spark, configuration, data_frame=None, evaluation_request={{}}, **kwargs):
        if kwargs.get("fail"):
            raise RuntimeError("family failed")
        return None


@service_provider(MetricFamily)
class ShadowFamily(ToyFamily):
    """Registered after ToyFamily with the same family type: never chosen."""

    def evaluate(self, *args, **kwargs):
        raise AssertionError("shadowed family must not run")


@service_provider(Metric)
class SecondMetric(Metric):
    def get_metric_family_type(self):
        return "{fam}"

    def get_metric_type(self):
        return "second"

    def evaluate(self, spark, configuration, data_frame=None, evaluation_request={{}}, sources=[], **kwargs):
        return {{"second": sorted(kwargs)}}


@service_provider(Metric)
class FirstMetric(Metric):
    def get_metric_family_type(self):
        return "{fam}"

    def get_metric_type(self):
        return "first"

    def evaluate(self, spark, configuration, data_frame=None, evaluation_request={{}}, sources=[], **kwargs):
        return {{"first": data_frame}}


@service_provider(Metric)
class ForeignMetric(Metric):
    def get_metric_family_type(self):
        return "{fam}_other"

    def get_metric_type(self):
        return "first"

    def evaluate(self, *args, **kwargs):
        raise AssertionError("a metric of another family must not run")
'''


@pytest.fixture
def plugin_tree(tmp_path):
    """A package tree whose only implementation module is ours; discovery walks it."""
    pkg = "toy_" + uuid.uuid4().hex[:8]
    fam = pkg + "_family"
    root = tmp_path / "vantel_metrics_plugin"
    impl = root / pkg / "impl"
    (impl / "deeper").mkdir(parents=True)
    (root / pkg / "__init__.py").write_text("")
    (impl / "__init__.py").write_text("")
    (impl / "toy_plugins.py").write_text(PLUGINS.format(fam=fam))
    (impl / "notes.txt").write_text("not a module")
    (impl / "deeper" / "hidden.py").write_text("raise RuntimeError('subfolders are not loaded')\n")
    fake_file = root / "common" / "utils" / "plugin_discovery.so"
    with (
        mock.patch.object(plugin_discovery, "__file__", str(fake_file)),
        mock.patch.object(
            vantel_metrics_plugin, "__path__", vantel_metrics_plugin.__path__ + [str(root)]
        ),
    ):
        yield {"root": root, "pkg": pkg, "fam": fam, "impl": impl}


def config_for(fam, *families):
    inner = {"problem_type": "binary"}
    for name in families:
        inner[name] = {"metrics_configuration": {"second": {}, "first": {}, "missing": {}}}
    return {"configuration": inner}


def test_evaluate_runs_discovered_family_and_its_metrics(plugin_tree, caplog):
    fam = plugin_tree["fam"]
    configuration = config_for(fam, fam)
    aggregator = mock.Mock()
    caplog.set_level("INFO")
    result = MetricManager().evaluate(None, configuration, "frame", {}, aggregator, is_job=True)
    # Metrics run in the locator's (registration) order; unknown types are skipped.
    assert result == {"metrics_result": {fam: {"second": ["is_job"], "first": "frame"}}}
    assert list(result["metrics_result"][fam]) == ["second", "first"]
    aggregator.add.assert_called_once()
    assert aggregator.add.call_args.args[0] is result
    lines = [
        r.getMessage()
        for r in caplog.records
        if r.name == "vantel_metrics_plugin.core.metric_orchestrator"
    ]
    # Evaluators are named by class, not by their object reprs.
    assert len(lines) == 1
    assert json.loads(lines[0])["message_details"] == "Discovered groups : ['ToyFamily']"


def test_family_order_follows_configuration_keys(plugin_tree):
    fam = plugin_tree["fam"]
    for order in ([fam, fam + "_other"], [fam + "_other", fam]):
        result = MetricManager().evaluate(None, config_for(fam, *order))
        assert list(result["metrics_result"]) == order
        assert result["metrics_result"][fam + "_other"] is None


def test_no_known_family_and_failing_family(plugin_tree):
    fam = plugin_tree["fam"]
    aggregator = mock.Mock()
    assert MetricManager().evaluate(
        None, {"configuration": {"drift_x": {}}}, None, {}, aggregator
    ) == {"metrics_result": {}}
    aggregator.add.assert_called_once_with({"metrics_result": {}})
    aggregator.reset_mock()
    with pytest.raises(RuntimeError, match="family failed"):
        MetricManager().evaluate(
            None, config_for(fam, fam + "_other", fam), None, {}, aggregator, fail=True
        )
    aggregator.add.assert_not_called()


def test_metric_aggregator_is_not_passed_to_families(plugin_tree):
    import importlib

    fam = plugin_tree["fam"]
    MetricManager().evaluate(None, config_for(fam, fam), None, {}, mock.Mock(), scoring_fn=len)
    mod = importlib.import_module(f"vantel_metrics_plugin.{plugin_tree['pkg']}.impl.toy_plugins")
    assert mod.CALLS[-1] == ("family", {"scoring_fn": len})


def test_discover_metrics_filters_by_family_and_type(plugin_tree):
    fam = plugin_tree["fam"]
    metrics = plugin_discovery.discover_metrics(config_for(fam, fam), fam)
    assert [m.get_metric_type() for m in metrics] == ["second", "first"]
    assert (
        plugin_discovery.discover_metrics(
            {"configuration": {fam: {"metrics_configuration": {}}}}, fam
        )
        == []
    )


def discovery_warnings(caplog):
    return [
        json.loads(r.getMessage())["message_details"]
        for r in caplog.records
        if r.name == plugin_discovery.__name__ and r.levelname == "WARNING"
    ]


def test_unknown_family_and_metric_beside_valid_ones_are_named(plugin_tree, caplog):
    fam = plugin_tree["fam"]
    inner = {
        "problem_type": "binary",
        "features_schema": {"age": "integer"},  # a run-wide setting that is a map
        fam: {"metrics_configuration": {"first": {}, "frist": {}}},
        fam + "_othr": {"metrics_configuration": {}},
        "prediction": "prediction",
    }
    caplog.set_level("WARNING")
    result = MetricManager().evaluate(None, {"configuration": inner}, "frame")
    assert result == {"metrics_result": {fam: {"first": "frame"}}}
    family, metric = discovery_warnings(caplog)
    assert family.startswith(
        'Unknown metric family "{0}_othr" in the configuration: no installed family evaluator '
        'has this type, so the entry is ignored. Did you mean "{0}_other"? Installed families: '.format(
            fam
        )
    )
    assert '"{}"'.format(fam) in family
    assert metric == (
        'Unknown metric "frist" in the "{0}" metrics_configuration: no installed metric of this '
        'family has this type, so it is not evaluated. Did you mean "first"? Installed {0} '
        'metrics: "first", "second".'.format(fam)
    )


def test_transformer_definition_is_no_unknown_metric(plugin_tree, caplog):
    caplog.set_level("WARNING")
    metrics = {"kepFairScoreTransformer": {"params": {}}, "statistical_parity_diference": {}}
    plugin_discovery.discover_metrics(
        {"configuration": {"fairness": {"metrics_configuration": metrics}}}, "fairness"
    )
    (warning,) = discovery_warnings(caplog)
    assert warning.startswith('Unknown metric "statistical_parity_diference" in the "fairness"')


@pytest.mark.parametrize(
    "call, error, text",
    [
        (
            lambda: plugin_discovery.discover_group_metrics(None),
            TypeError,
            "'NoneType' object is not subscriptable",
        ),
        (lambda: plugin_discovery.discover_group_metrics({}), KeyError, "configuration"),
        (lambda: plugin_discovery.discover_metrics({"configuration": {}}, "x"), KeyError, "x"),
        (
            lambda: plugin_discovery.discover_metrics({"configuration": {"x": {}}}, "x"),
            AttributeError,
            "keys",
        ),
        (
            lambda: plugin_discovery.discover_group_metrics([]),
            TypeError,
            "Argument 'configuration' has incorrect type (expected dict, got list)",
        ),
        (
            lambda: plugin_discovery.discover_metrics({}, 3),
            TypeError,
            "Argument 'group_name' has incorrect type (expected str, got int)",
        ),
        (
            lambda: MetricManager().evaluate(None, {"configuration": {}}, None, []),
            TypeError,
            "Argument 'evaluation_request' has incorrect type (expected dict, got list)",
        ),
    ],
)
def test_discovery_and_manager_errors(plugin_tree, call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)


def test_failed_module_is_reported_and_retried(plugin_tree, capsys):
    broken = plugin_tree["impl"] / "broken.py"
    broken.write_text(
        "from servicelocator.lookup import service_provider\n"
        "from vantel_metrics_plugin.core.metric import Metric\n"
        "@service_provider(Metric)\n"
        "class Retried(Metric):\n"
        "    get_metric_family_type = get_metric_type = evaluate = lambda *a, **k: 'r'\n"
        "raise ValueError('body failed')\n"
    )
    for _ in range(2):
        with pytest.raises(ValueError, match="body failed"):
            plugin_discovery.load_modules()
        err = capsys.readouterr().err
        assert err.startswith("Traceback") and "ValueError: body failed" in err
    broken.unlink()
    plugin_discovery.load_modules()
    # The class registered on each failed load is one provider, not three.
    from servicelocator.lookup import global_lookup

    assert sum(type(m).__name__ == "Retried" for m in global_lookup.lookup_all(Metric)) == 1


def test_module_names_of_shared_objects_and_sources(plugin_tree):
    impl = plugin_tree["impl"]
    pkg = plugin_tree["pkg"]
    (impl / "two.parts.py").write_text("")
    with pytest.raises(ModuleNotFoundError, match=f"vantel_metrics_plugin.{pkg}.impl.two"):
        plugin_discovery.load_modules()
    (impl / "two.parts.py").unlink()
    # A shared object without a tag loses two parts: the impl package itself is imported.
    (impl / "untagged.so").write_text("")
    plugin_discovery.load_modules()


def test_abstract_bases_refuse_instantiation():
    for base in (Metric, MetricFamily):
        with pytest.raises(TypeError, match="Can't instantiate abstract class"):
            base()

    class Partial(Metric):
        def get_metric_type(self):
            return "x"

    with pytest.raises(TypeError, match="abstract methods evaluate, get_metric_family_type"):
        Partial()


class ListMetric(Metric):
    get_metric_family_type = get_metric_type = lambda self: "x"

    def evaluate(
        self, spark, configuration, data_frame=None, evaluation_request={}, sources=[], **kwargs
    ):
        super().evaluate(spark, configuration, data_frame, evaluation_request, sources)
        return kwargs.get("result")


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"result": None}, None),
        ({"result": {"x": 1}}, {"x": 1}),
    ],
)
def test_compute_metrics_passes_maps_and_none(kwargs, expected):
    assert ListMetric().compute_metrics(None, {}, **kwargs) == expected


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((None, {}), {"result": [1]}, "Expected dict, got list"),
        (
            (None, {}, None, {}, ()),
            {},
            "Argument 'sources' has incorrect type (expected list, got tuple)",
        ),
        (
            (None, type("D", (dict,), {})()),
            {},
            "Argument 'configuration' has incorrect type (expected dict, got D)",
        ),
    ],
)
def test_compute_metrics_type_errors(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        ListMetric().compute_metrics(*args, **kwargs)
    assert str(info.value) == text
