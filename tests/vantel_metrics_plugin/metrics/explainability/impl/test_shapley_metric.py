"""Shapley metric: the accumulator's merge, the algorithm and job-file checks, and kernel and
tree SHAP end to end through MetricManager, in-process and in job mode."""

import base64
import json
import os
import pickle
from unittest import mock

import numpy as np
import pandas as pd
import pytest
import shap
from vantel_metrics_plugin.core.metric_orchestrator import MetricManager
from vantel_metrics_plugin.metrics.explainability.entity.constants import ShapAlgorithm
from vantel_metrics_plugin.metrics.explainability.impl.shapley_metric import (
    ShapleyMetric,
    ShapleyMetricAccumulator,
)

FEATURES = ["age", "income", "debt"]
MODULE = "vantel_metrics_plugin.metrics.explainability.impl.shapley_metric"
KERNEL = "vantel_metrics_plugin.metrics.explainability.explainers.shap.kernel_shap_explainer"
INVALID_MODULE = (
    "The model_class value {} is invalid. It must be a Python file name such as model.py"
)
MODEL_MODULE = """import pickle


class Model:
    def __init__(self, path):
        with open(path, "rb") as handle:
            self.model = pickle.load(handle)

    def scoring_fn(self, frame):
        probabilities = self.model.predict_proba(frame)
        return self.model.predict(frame), probabilities{flip}
"""


# ---------------------------------------------------------------------------------------
# Accumulator


def add(first, second):
    return ShapleyMetricAccumulator().addInPlace(first, second)


def initial(*methods):
    return dict({"total_records": 0}, **{m: [] for m in methods})


@pytest.mark.parametrize(
    "first,second,expected",
    [
        (
            initial("mean_abs"),
            {"total_records": 2, "mean_abs": [1.0, 2.0], "feature_names": ["a", "b"]},
            {"total_records": 2, "mean_abs": [1.0, 2.0]},
        ),
        (
            {"total_records": 2, "mean_abs": [1.0, 2.0], "feature_names": ["a", "b"]},
            initial("mean_abs"),
            {"total_records": 2, "mean_abs": [1.0, 2.0], "feature_names": ["a", "b"]},
        ),
        (
            initial("mean_abs", "max_abs"),
            initial("mean_abs", "max_abs"),
            initial("mean_abs", "max_abs"),
        ),
        (
            {"total_records": 2, "mean_abs": [1, 2]},
            {"total_records": 3, "mean_abs": [2, 4]},
            {"total_records": 5, "mean_abs": [1.6, 3.2]},
        ),
        (
            {"total_records": 2, "mean_sq": [1, 2]},
            {"total_records": 3, "mean_sq": [2, 4]},
            {"total_records": 5, "mean_sq": [1.6, 3.2]},
        ),
        (
            {"total_records": 1, "max_abs": [1, 5]},
            {"total_records": 1, "max_abs": [3, 2]},
            {"total_records": 2, "max_abs": [3.0, 5.0]},
        ),
        (
            {"total_records": 1, "max_abs": [[1, 5], [0, 2]]},
            {"total_records": 1, "max_abs": [[3, 2], [1, 1]]},
            {"total_records": 2, "max_abs": [[3.0, 5.0], [1.0, 2.0]]},
        ),
        (
            {"total_records": 0, "mean_abs": [9.0], "max_abs": [9.0]},
            {"total_records": 4, "mean_abs": [1.0], "max_abs": [1.0]},
            {"total_records": 4, "mean_abs": [1.0], "max_abs": [9.0]},
        ),
        (
            {"total_records": 1, "class_names": ["a"]},
            {"total_records": 1, "mean_sq": [1.0], "max_abs": [2.0], "class_names": ["b"]},
            {"total_records": 2, "class_names": ["a"], "max_abs": [2.0], "mean_sq": [1.0]},
        ),
        (
            {"total_records": 1, "max_abs": [float("nan"), 1.0]},
            {"total_records": 1, "max_abs": [0.0, 2.0]},
            {"total_records": 2, "max_abs": [float("nan"), 2.0]},
        ),
    ],
)
def test_accumulator_merge(first, second, expected):
    before = json.dumps([first, second])
    merged = add(first, second)
    assert json.dumps([first, second]) == before  # neither operand changes
    assert list(merged) == list(expected)
    for key, value in expected.items():
        if key in ("mean_abs", "max_abs", "mean_sq") and value:
            np.testing.assert_allclose(merged[key], value, rtol=1e-15)
        else:
            assert merged[key] == value


def test_accumulator_shares_one_sided_lists_and_zero():
    part = [1.0, 2.0]
    assert add({"total_records": 1, "mean_abs": part}, initial("mean_abs"))["mean_abs"] is part
    param = ShapleyMetricAccumulator()
    value = initial("mean_abs")
    assert param.zero(value) is value
    assert param.zero() is param.zero() and param.zero() == {}


@pytest.mark.parametrize(
    "first,second,error",
    [
        ({"mean_abs": [1.0]}, {"total_records": 1, "mean_abs": [1.0]}, KeyError),
        (
            {"total_records": 1, "mean_abs": [1.0, 2.0]},
            {"total_records": 1, "mean_abs": [1.0]},
            ValueError,
        ),
        (
            {"total_records": 1, "max_abs": [[1.0, 2.0]]},
            {"total_records": 1, "max_abs": [1.0, 2.0]},
            ValueError,
        ),
    ],
)
def test_accumulator_refuses(first, second, error):
    with pytest.raises(error):
        add(first, second)


def test_accumulator_merges_chunks_exactly(shap_config):
    from vantel_metrics_plugin.metrics.explainability.entity.constants import ShapAggregationMethod
    from vantel_metrics_plugin.metrics.explainability.explainers.shap.shapley_explanation import (
        ShapleyExplanation,
    )

    values = np.random.RandomState(1).normal(size=(2, 10, 3))
    methods = list(ShapAggregationMethod)
    config = shap_config("binary")

    def glob(lo, hi):
        rows = pd.DataFrame(np.zeros((hi - lo, 3)), columns=FEATURES)
        return ShapleyExplanation(
            rows, values[:, lo:hi], [0, 0], config, None, methods, None
        ).get_response()["global_explanation"]

    merged = initial("mean_abs", "max_abs", "mean_sq")
    for lo, hi in [(0, 3), (3, 4), (4, 10)]:
        merged = add(merged, glob(lo, hi))
    whole = glob(0, 10)
    assert merged["total_records"] == 10
    for method in ("mean_abs", "max_abs", "mean_sq"):
        np.testing.assert_allclose(merged[method], whole[method], rtol=1e-12)


# ---------------------------------------------------------------------------------------
# Algorithm, job files and chunk size


def run_configuration(shap_parameters, record_id_column="record_id", problem_type="binary"):
    metrics = {"shap": shap_parameters} if shap_parameters is not ... else {}
    return {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": problem_type,
            "feature_columns": list(FEATURES),
            "prediction": "prediction",
            "probability": "probability",
            "record_id_column": record_id_column,
            "label_column": "label",
            "explainability": {"metrics_configuration": metrics},
        }
    }


@pytest.mark.parametrize(
    "parameters,message",
    [
        ({}, "The shap algorithm value None is invalid. Valid values are ['kernel', 'tree']"),
        (
            {"algorithm": "Kernel"},
            "The shap algorithm value Kernel is invalid. Valid values are ['kernel', 'tree']",
        ),
    ],
)
def test_invalid_algorithm(parameters, message):
    with pytest.raises(ValueError) as error:
        ShapleyMetric().evaluate(None, run_configuration(parameters), None)
    assert str(error.value) == message


def test_metric_identity_and_argument_kinds():
    metric = ShapleyMetric()
    assert (metric.get_metric_family_type(), metric.get_metric_type()) == ("explainability", "shap")
    with pytest.raises(TypeError):
        metric.evaluate(None, run_configuration({"algorithm": "tree"}), None, sources=())
    with pytest.raises(AttributeError):  # no "shap" parameters at all
        metric.evaluate(None, run_configuration(None), None)


@pytest.fixture
def job_dir(tmp_path, shap_frame, shap_models):
    (tmp_path / "model.py").write_text(MODEL_MODULE.format(flip=""))
    with open(tmp_path / "model.pkl", "wb") as handle:
        pickle.dump(shap_models["logistic"], handle)
    shap_frame.head(20)[FEATURES].to_csv(tmp_path / "train.csv", index=False)
    return tmp_path


def job_files(job_dir, **changes):
    parameters = {
        "algorithm": "kernel",
        "background_samples": "train.csv",
        "model_class": "model.py",
        "model_file": "model.pkl",
        "nsamples": 30,
    }
    parameters.update(changes)
    return {k: v for k, v in parameters.items() if v is not ...}


def training_data_and_model(spark, parameters, data_file_path):
    return ShapleyMetric()._ShapleyMetric__get_training_data_and_model(
        spark=spark, parameters=parameters, data_file_path=data_file_path
    )


@pytest.mark.parametrize(
    "changes,data_file_path,message",
    [
        ({}, None, "data_file_path is required in job mode"),
        ({}, "", "data_file_path is required in job mode"),
        ({"model_class": "model"}, ".", INVALID_MODULE.format("model")),
        ({"model_class": "my.pyfile.py"}, ".", INVALID_MODULE.format("my.pyfile.py")),
        ({"model_class": "../model.py"}, ".", INVALID_MODULE.format("../model.py")),
        (
            {"background_samples": "../train.csv"},
            ".",
            "The file ../train.csv is not inside data_file_path",
        ),
        ({"model_file": "/etc/passwd"}, ".", "The file /etc/passwd is not inside data_file_path"),
        ({"model_file": "link.pkl"}, ".", "The file link.pkl is not inside data_file_path"),
    ],
)
def test_job_files_are_checked_before_shipping(job_dir, changes, data_file_path, message):
    os.symlink(job_dir.parent, job_dir / "link.pkl")
    spark = mock.Mock()
    path = str(job_dir) if data_file_path == "." else data_file_path
    with pytest.raises(ValueError) as error:
        training_data_and_model(spark, job_files(job_dir, **changes), path)
    assert str(error.value) == message
    assert spark.sparkContext.method_calls == []


@pytest.mark.parametrize("chunk_size", [0, -1, True, 1.5, "3"])
def test_invalid_chunk_size(shap_config, chunk_size):
    config = shap_config(parameters={"data_chunk_size": chunk_size})
    with pytest.raises(ValueError) as error:
        ShapleyMetric()._ShapleyMetric__get_compute_explanation(
            spark=mock.Mock(),
            shap_algo=ShapAlgorithm.KERNEL,
            config=config,
            df_columns=FEATURES,
            training_data=None,
            model=mock.Mock(),
        )
    assert str(error.value) == (
        f"The data_chunk_size value {chunk_size} is invalid. It must be a positive integer."
    )


@pytest.mark.parametrize(
    "algorithm,parameters,initial_value,chunk,extra",
    [
        (ShapAlgorithm.KERNEL, {}, {"total_records": 0, "mean_abs": []}, None, "scoring_fn"),
        (
            ShapAlgorithm.KERNEL,
            {"aggregation_methods": ["max_abs", "max_abs", "mean_sq"], "data_chunk_size": 5},
            {"total_records": 0, "max_abs": [], "mean_sq": []},
            5,
            "scoring_fn",
        ),
        (
            ShapAlgorithm.TREE,
            {"data_chunk_size": 5},
            {"total_records": 0, "mean_abs": []},
            10000,
            "model",
        ),
    ],
)
def test_builder_of_a_run(shap_config, algorithm, parameters, initial_value, chunk, extra):
    spark, model = mock.Mock(), mock.Mock()
    config = shap_config(parameters=parameters)
    builder = ShapleyMetric()._ShapleyMetric__get_compute_explanation(
        spark=spark,
        shap_algo=algorithm,
        config=config,
        df_columns=FEATURES,
        training_data="background",
        model=model,
    )
    (value, param), _ = spark.sparkContext.accumulator.call_args
    assert value == initial_value and list(value) == list(initial_value)
    assert isinstance(param, ShapleyMetricAccumulator)
    assert builder.accumulator is spark.sparkContext.accumulator.return_value
    assert builder.data_chunk_size == chunk and config.training_data == "background"
    assert builder.kwargs == {extra: getattr(model, extra)} and builder.columns == FEATURES


# ---------------------------------------------------------------------------------------
# End to end


def evaluate(spark, configuration, frame, **kwargs):
    result = MetricManager().evaluate(spark, configuration, frame, **kwargs)
    return result["metrics_result"]["explainability"]["shap"]


def scoring_of(model):
    return lambda frame: (model.predict(frame), model.predict_proba(frame))


@pytest.mark.spark
def test_kernel_in_process_equals_shap(spark, shap_frame, shap_models):
    model = shap_models["logistic"]
    # A background with another column order and extra columns is cut to the features.
    training = shap_frame[["label", "debt", "income", "age", "record_id"]]
    data = shap_frame.iloc[100:104].assign(prediction=lambda f: model.predict(f[FEATURES]))
    configuration = run_configuration({"algorithm": "kernel", "nsamples": 40})
    result = evaluate(
        spark, configuration, data, scoring_fn=scoring_of(model), training_data=training
    )
    np.random.seed(13)
    reference = shap.KernelExplainer(
        lambda a: model.predict_proba(pd.DataFrame(a, columns=FEATURES)),
        shap.sample(training, 100)[FEATURES],
    )
    values = np.moveaxis(reference.shap_values(data[FEATURES], nsamples=40, silent=True), -1, 0)
    for i, record in enumerate(result["explanations"]):
        np.testing.assert_allclose(record["shap_values"], values[:, i, :])
    assert result["record_ids"] == [100, 101, 102, 103]
    json.dumps(result)


@pytest.mark.spark
@pytest.mark.parametrize(
    "model_name,problem_type", [("forest", "binary"), ("boosted", "binary"), ("tree", "regression")]
)
def test_tree_in_process_equals_shap(spark, shap_frame, shap_models, model_name, problem_type):
    model = shap_models[model_name]
    data = spark.createDataFrame(shap_frame.head(8))
    configuration = run_configuration(
        {"algorithm": "tree", "aggregation_methods": ["mean_abs", "max_abs"]},
        problem_type=problem_type,
    )
    result = evaluate(spark, configuration, data, model=model)
    values = shap.TreeExplainer(model).shap_values(shap_frame.head(8)[FEATURES])
    if problem_type != "regression":
        values = np.moveaxis(values, -1, 0) if values.ndim == 3 else values[np.newaxis]
        axis = 1
    else:
        axis = 0
    np.testing.assert_allclose(
        result["global_explanation"]["max_abs"], np.abs(values).max(axis=axis)
    )
    np.testing.assert_allclose(
        result["global_explanation"]["mean_abs"], np.abs(values).mean(axis=axis)
    )


@pytest.mark.spark
def test_spark_background_is_collected_only_as_far_as_needed(spark, shap_frame, shap_models):
    model = shap_models["logistic"]
    configuration = run_configuration({"algorithm": "kernel", "nsamples": 20})
    with mock.patch(KERNEL + ".KernelExplainer", side_effect=shap.KernelExplainer) as library:
        evaluate(
            spark,
            configuration,
            shap_frame.head(2),
            scoring_fn=scoring_of(model),
            training_data=spark.createDataFrame(shap_frame),
        )
    background = library.call_args.kwargs["data"]
    assert len(background) == 100 and list(background.columns) == FEATURES


@pytest.mark.spark
def test_spark_background_keeps_feature_names_spark_would_read_as_paths(
    spark, shap_frame, shap_models
):
    # Spark reads a dot in a selected name as a field path and a backquote as quoting.
    names = {"age": "age.years", "income": "in`come", "debt": "debt total"}
    model = shap_models["logistic"]
    configuration = run_configuration({"algorithm": "kernel", "nsamples": 20})
    configuration["configuration"]["feature_columns"] = list(names.values())
    renamed = shap_frame.rename(columns=names)
    with mock.patch(KERNEL + ".KernelExplainer", side_effect=shap.KernelExplainer) as library:
        evaluate(
            spark,
            configuration,
            renamed.head(2),
            scoring_fn=lambda frame: scoring_of(model)(frame.set_axis(FEATURES, axis=1)),
            training_data=spark.createDataFrame(renamed),
        )
    assert list(library.call_args.kwargs["data"].columns) == list(names.values())


@pytest.mark.spark
def test_a_feature_name_spark_cannot_take_is_refused_before_spark(spark, shap_frame, shap_models):
    # Spark's bridge cannot encode a lone surrogate and retries without end.
    configuration = run_configuration({"algorithm": "kernel", "nsamples": 20})
    configuration["configuration"]["feature_columns"] = ["age", "inc\udcffome", "debt"]
    training = spark.createDataFrame(shap_frame)
    with (
        mock.patch.object(type(training), "select", side_effect=AssertionError) as select,
        pytest.raises(ValueError, match='The setting "feature_columns" holds the text'),
    ):
        evaluate(
            spark,
            configuration,
            shap_frame.head(2),
            scoring_fn=scoring_of(shap_models["logistic"]),
            training_data=training,
        )
    select.assert_not_called()


@pytest.mark.spark
@pytest.mark.parametrize("algorithm,extra", [("kernel", {"data_chunk_size": 7}), ("tree", {})])
def test_job_mode_equals_in_process(
    spark, shap_frame, shap_models, job_dir, algorithm, extra, caplog
):
    model = shap_models["logistic"] if algorithm == "kernel" else shap_models["forest"]
    with open(job_dir / "model.pkl", "wb") as handle:
        pickle.dump(model, handle)
    data = shap_frame.head(30).assign(prediction=lambda f: model.predict(f[FEATURES]))
    parameters = job_files(
        job_dir, algorithm=algorithm, aggregation_methods=["mean_abs", "max_abs"], **extra
    )
    configuration = run_configuration(parameters)
    frame = spark.createDataFrame(data).repartition(3)
    with caplog.at_level("INFO", logger=MODULE):
        job = evaluate(
            spark,
            configuration,
            frame,
            is_job=True,
            data_file_path=str(job_dir),
            scoring_fn="ignored",
        )
    chunks = "chunks of 7 rows" if algorithm == "kernel" else "chunks of 10000 rows"
    assert json.loads(caplog.records[-1].getMessage())["message_details"] == (
        f"Explaining 30 records in 3 partitions, {chunks}; each executor logs its progress "
        "per chunk"
    )
    assert list(job) == ["explanations", "global_explanation"]
    assert job["global_explanation"].value == {"total_records": 0, "mean_abs": [], "max_abs": []}
    rows = job["explanations"].collect()  # the one action that fills the accumulator
    merged = job["global_explanation"].value
    assert job["explanations"].schema["record_id"].dataType.simpleString() == "bigint"
    in_process = evaluate(
        spark,
        configuration,
        data,
        model=model,
        scoring_fn=scoring_of(model),
        training_data=pd.read_csv(job_dir / "train.csv"),
    )
    assert merged["total_records"] == 30 and list(merged) == [
        "total_records",
        "mean_abs",
        "max_abs",
    ]
    for method in ("mean_abs", "max_abs"):
        np.testing.assert_allclose(
            merged[method], in_process["global_explanation"][method], rtol=1e-9
        )
    by_id = {r["record_id"]: json.loads(base64.b64decode(r["explanation"])) for r in rows}
    assert sorted(by_id) == list(range(30))
    for rid, record in zip(in_process["record_ids"], in_process["explanations"]):
        assert list(by_id[rid]) == list(record)
        np.testing.assert_allclose(by_id[rid]["shap_values"], record["shap_values"], rtol=1e-9)
    assert {r["explanation_type"] for r in rows} == {"shap"}


@pytest.mark.spark
def test_job_mode_keeps_ids_and_takes_an_empty_id_name_as_none(spark, shap_frame, job_dir):
    data = shap_frame.head(4).astype({"record_id": "Int64"})
    data.loc[1, "record_id"] = None
    frame = spark.createDataFrame(data.astype({"record_id": object}).where(data.notna(), None))
    parameters = job_files(job_dir, nsamples=10)
    job = evaluate(
        spark, run_configuration(parameters), frame, is_job=True, data_file_path=str(job_dir)
    )
    assert sorted(
        r["record_id"] for r in job["explanations"].collect() if r["record_id"] is not None
    ) == [0, 2, 3]
    job = evaluate(
        spark,
        run_configuration(parameters, record_id_column=""),
        frame,
        is_job=True,
        data_file_path=str(job_dir),
    )
    assert job["explanations"].columns == ["created_at", "explanation", "explanation_type"]
    assert job["explanations"].count() == 4


@pytest.mark.spark
def test_second_run_uses_the_changed_module(spark, shap_frame, shap_models, job_dir):
    frame = spark.createDataFrame(shap_frame.head(6)).repartition(2)
    parameters = job_files(job_dir, nsamples=20)

    def merged():
        job = evaluate(
            spark, run_configuration(parameters), frame, is_job=True, data_file_path=str(job_dir)
        )
        job["explanations"].collect()
        return job["global_explanation"].value["mean_abs"]

    first = merged()
    (job_dir / "model.py").write_text(MODEL_MODULE.format(flip="[:, ::-1]"))
    second = merged()
    np.testing.assert_allclose(second, first[::-1])  # classes swapped on driver and workers
