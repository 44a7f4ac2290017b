"""MetricManager: a configuration no family evaluates; fit_transformer: definition checks,
conversion and the call into the transformer; the package without its platform layer."""

import json
import os
import re
import subprocess
import sys
import types
from unittest import mock

import pandas as pd
import pytest
from vantel_metrics_plugin.common.utils.request_errors import ArgumentsError
from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

from vantel_metrics_plugin.core import metric_orchestrator

MODULE = "vantel_metrics_plugin.core.metric_orchestrator"


@pytest.fixture
def factory():
    fitted = object()
    transformer = mock.Mock()
    transformer.fit.return_value = fitted
    factory = mock.Mock()
    factory.create.return_value = transformer
    definition = mock.Mock(
        return_value=("KEPFairScoreTransformer", {"epsilon": 0.1}, {"label": "y"})
    )
    with (
        mock.patch(MODULE + ".TransformerFactory", factory, create=True),
        mock.patch(MODULE + ".get_transfomer_definition", definition, create=True),
    ):
        yield {
            "factory": factory,
            "transformer": transformer,
            "fitted": fitted,
            "definition": definition,
        }


def test_fit_creates_and_fits_the_defined_transformer(factory):
    configuration = {"configuration": {"fairness": {}}}
    spark = mock.Mock()
    result = MetricManager().fit_transformer(spark, configuration, "frame", checkpoint_dir="/tmp/x")
    assert result is factory["fitted"]
    factory["definition"].assert_called_once_with(configuration["configuration"])
    factory["factory"].create.assert_called_once_with("KEPFairScoreTransformer", epsilon=0.1)
    factory["transformer"].fit.assert_called_once_with(
        spark, "frame", {"label": "y"}, checkpoint_dir="/tmp/x"
    )
    spark.createDataFrame.assert_not_called()


def test_pandas_frame_is_converted(factory):
    spark = mock.Mock()
    spark.conf.get.return_value = None
    spark.createDataFrame.return_value.schema.fields = []  # no column to retype
    frame = pd.DataFrame({"a": [1]})
    MetricManager().fit_transformer(spark, {"configuration": {}}, frame)
    spark.createDataFrame.assert_called_once_with(frame)
    assert factory["transformer"].fit.call_args.args[1] is spark.createDataFrame.return_value


@pytest.mark.parametrize(
    "configuration, definition, message",
    [
        ({}, None, "There is no valid configuration found"),
        ({"configuration": None}, None, "There is no valid configuration found"),
        ({"configuration": ["x"]}, None, "There is no valid configuration found"),
        ({"configuration": "x"}, None, "There is no valid configuration found"),
        (
            {"configuration": {}},
            (None, None, None),
            "There is no valid transformer definition found",
        ),
        ({"configuration": {}}, ("T", {}, None), "There is no valid transformer definition found"),
    ],
)
def test_invalid_definitions(factory, configuration, definition, message):
    if definition is not None:
        factory["definition"].return_value = definition
    with pytest.raises(ArgumentsError) as info:
        MetricManager().fit_transformer(None, configuration)
    assert str(info.value) == message
    factory["factory"].create.assert_not_called()


@pytest.mark.parametrize(
    "params, created_with",
    [
        (types.MappingProxyType({"epsilon": 0.2}), {"epsilon": 0.2}),
        ([("epsilon", 0.1)], "argument after ** must be a mapping, not list"),
        ("epsilon", "argument after ** must be a mapping, not str"),
        ({1: 0.1}, "keywords must be strings"),
    ],
)
def test_parameters_reach_the_factory_as_named_arguments(factory, params, created_with):
    factory["definition"].return_value = ("T", params, {})
    if isinstance(created_with, dict):
        MetricManager().fit_transformer(None, {"configuration": {}})
        factory["factory"].create.assert_called_once_with("T", **created_with)
        return
    with pytest.raises(TypeError, match=re.escape(created_with)):
        MetricManager().fit_transformer(None, {"configuration": {}})
    factory["factory"].create.assert_not_called()


@pytest.mark.parametrize("configuration, error", [(None, AttributeError), ([], TypeError)])
def test_configuration_type(factory, configuration, error):
    with pytest.raises(error):
        MetricManager().fit_transformer(None, configuration)


def test_manager_module_exposes_its_collaborators():
    for name in ("MetricLogger", "discover_group_metrics", "ArgumentsError", "AuthorizationError"):
        assert hasattr(metric_orchestrator, name)


@pytest.mark.parametrize(
    "inner, named",
    [
        # A misspelt family: the map-valued entries are named, run-wide settings are not.
        ({"problem_type": "binary", "fairnes": {"metrics_configuration": {}}}, '"fairnes"'),
        # Nothing map-valued: every entry is named.
        ({"label_column": "label"}, '"label_column"'),
    ],
)
def test_configuration_no_family_evaluates_logs_a_warning(caplog, inner, named):
    with caplog.at_level("WARNING", logger=MODULE):
        result = MetricManager().evaluate(None, {"configuration": inner}, None)
    assert result == {"metrics_result": {}}
    warnings = [
        json.loads(r.getMessage())
        for r in caplog.records
        if r.levelname == "WARNING" and r.name == MODULE
    ]
    (warning,) = [w["message_details"] for w in warnings]
    assert warning.startswith(
        "No installed metric family evaluates the configuration entries {}: no metric was "
        "evaluated (installed families: ".format(named)
    )
    assert '"fairness"' in warning  # what could have been meant


def test_known_family_logs_no_warning(caplog):
    with caplog.at_level("WARNING", logger=MODULE):
        result = MetricManager().evaluate(
            None, {"configuration": {"drift": {"metrics_configuration": {}}}}, None
        )
    assert list(result["metrics_result"]) == ["drift"]
    assert [r for r in caplog.records if r.levelname == "WARNING"] == []


@pytest.mark.parametrize(
    "module, missing",
    [
        (MODULE, "servicelocator"),
        ("vantel_metrics_plugin.core.metrics_run_job", "vantel_kep_utils"),
    ],
)
def test_import_without_platform_layer_names_the_missing_module(module, missing):
    import site

    root = os.path.dirname(os.path.dirname(os.path.dirname(metric_orchestrator.__file__)))
    # Without site's .pth files: the project's .venv has one that adds the platform layer.
    path = os.pathsep.join([root] + site.getsitepackages())
    done = subprocess.run(
        [sys.executable, "-S", "-c", "import " + module],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONPATH=path),
        timeout=120,
    )
    assert done.returncode == 1
    error = done.stderr.strip().splitlines()[-1]
    assert error.startswith("ImportError: No module named {!r} (imported by ".format(missing))
    assert "initialization failed" not in done.stderr


def test_in_process_sample_evaluates_fairness_and_drift(spark):
    """samples/evaluate_sample.py, the README's in-process example, on the shared session."""
    import importlib.util

    from paths import ROOT

    path = os.path.join(ROOT, "samples", "evaluate_sample.py")
    spec = importlib.util.spec_from_file_location("evaluate_sample", path)
    sample = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(sample)
    frame = spark.read.csv(
        os.path.join(sample.SAMPLES, "credit_scoring.csv"), header=True, inferSchema=True
    )
    with open(os.path.join(sample.SAMPLES, "drift_constraints.json"), encoding="utf-8") as handle:
        constraints = json.load(handle)
    result = MetricManager().evaluate(
        spark, sample.run_configuration, frame, data_drift_constraints=constraints
    )["metrics_result"]
    assert list(result) == ["fairness", "drift"]
    parity = result["fairness"]["statistical_parity_difference"]
    assert [list(entry) for entry in parity] == [["sex"], ["age"]]
    assert all(-1 <= value <= 1 for entry in parity for value in entry.values())
    # Learned from this very table: only the sparse category-numeric buckets drift.
    drift = result["drift"]["drift"]["metrics"]["data_drift"]
    assert drift["count"] == drift["constraints"]["cat_num_bounds_constraint"] > 0
