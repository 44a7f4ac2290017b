"""The metrics job: statuses, table reading, evaluation in job mode, explanation storage and
the result file."""

import base64
import datetime
import glob
import json
import math
import os
from unittest import mock

import fake_metrics
import pytest
from vantel_kep_utils.joblib.jobs.zuna_spark_job import JobStatusRecorder
from vantel_metrics_plugin.core.metrics_run_job import MetricsRunJob
from vantel_metrics_plugin.core.transformer_training_job import TransformerTrainingJob
from vantel_metrics_plugin.metrics.explainability.store.explanations_store import ExplanationsStore

MODULE = "vantel_metrics_plugin.core.metrics_run_job"
DISCOVERY = "vantel_metrics_plugin.common.utils.plugin_discovery"
MISSING_CONFIG = "The metric configuration for computing metrics is missing in the argument"
MISSING_TABLE = "The database and/or table for reading training data is missing."
START = "####################### Metrics Run Job - Start ########################################"
END = "####################### Metrics Run Job - End ########################################"


@pytest.fixture(scope="module")
def table_dir(tmp_path_factory):
    base = tmp_path_factory.mktemp("training")
    lines = [
        "record_id,sex,label,prediction,probability",
        'a,male,good,good,"[0.2, 0.8]"',
        'b,female,bad,,"[0.9, 0.1]"',
        'c,female,good,bad,"[0.6, 0.4]"',
    ]
    (base / "credit.csv").write_text("\n".join(lines) + "\n")
    return str(base)


def arguments(table_dir, out, **changes):
    args = {
        "metric_configuration": {
            "problem_type": "binary",
            "label_column": "label",
            "prediction": "prediction",
            "probability": "probability",
            "fairness": {"metrics_configuration": {"jobs_row_count": {}}},
        },
        "tables": [{"type": "training", "db": table_dir, "table": "credit.csv"}],
        "output_file_path": out,
        "data_file_path": "/models/m1",
        "spark_settings": {"max_num_executors": 1, "executor_cores": 2},
    }
    args.update(changes)
    return {k: v for k, v in args.items() if v is not ...}


def make_job(spark, args, cls=MetricsRunJob):
    return cls(
        arguments=args,
        spark=spark,
        logger=mock.Mock(),
        location_type="storage",
        jdbc_connection_properties={"url": "jdbc:x", "password": "pw"},
        status_recorder=JobStatusRecorder(),
    )


def statuses(job):
    return [s["status"] for s in job.status_recorder.statuses]


def errors(job):
    return [e["error"] for e in job.status_recorder.errors]


def logged(job):
    return [c.args[0] for c in job.logger.info.call_args_list]


def read_result(out):
    parts = glob.glob(os.path.join(out, "output.json", "part-*"))
    assert len(parts) == 1
    with open(parts[0]) as handle:
        return json.loads(handle.read())


@pytest.fixture
def family_discovery():
    with mock.patch(DISCOVERY + ".load_modules", fake_metrics.load_family_modules):
        yield


def test_successful_run_writes_one_result_file(spark, table_dir, tmp_path, family_discovery):
    out = str(tmp_path / "out")
    for data_file_path in ("/models/old", "/models/m1"):  # the second run replaces the first
        job = make_job(spark, arguments(table_dir, out, data_file_path=data_file_path))
        assert job.run_job() is None
    assert statuses(job) == ["STARTED", "FINISHED"] and errors(job) == []
    assert logged(job) == [
        "Start Executing Metric Evaluator Job for computing metrics",
        START,
        "Found Training data connection info for computing metrics",
        "DB {} - Table.schema None.credit.csv".format(table_dir),
        "Finished Executing Metric Evaluator Job for computing metrics.",
        "Saving metrics output data to file {}/output.json".format(out),
        END,
    ]
    entry = read_result(out)["metrics_result"]["fairness"]["jobs_row_count"]
    assert entry["rows"] == 2  # the record without a prediction is left out
    assert entry["types"]["probability"] == "array<double>"
    assert entry["is_job"] is True and entry["data_file_path"] == "/models/m1"
    assert entry["nan"] == "NaN" or math.isnan(entry["nan"])
    assert "pw" not in json.dumps(read_result(out))


def test_evaluate_gets_run_configuration_and_job_arguments(spark, table_dir, tmp_path):
    args = arguments(table_dir, str(tmp_path), storage="storage", data_file_path=...)
    job = make_job(spark, args)
    with (
        mock.patch(MODULE + ".MetricManager") as manager,
        mock.patch.object(MetricsRunJob, "_MetricsRunJob__save_metric_data") as save,
    ):
        manager.return_value.evaluate.return_value = {"metrics_result": {"fairness": {"v": 1.5}}}
        job.run_job()
    call = manager.return_value.evaluate.call_args
    config = call.args[1]
    assert list(config) == ["configuration", "storage", "jdbc_connection_properties", "tables"]
    assert config["configuration"] is args["metric_configuration"]
    assert config["tables"] is args["tables"] and config["storage"] == "storage"
    assert config["jdbc_connection_properties"] is job.jdbc_connection_properties
    assert call.args[2].count() == 2
    assert call.kwargs == {"metric_aggregator": None, "is_job": True, "data_file_path": None}
    save.assert_called_once_with(
        '{"metrics_result": {"fairness": {"v": 1.5}}}', str(tmp_path) + "/output.json"
    )


def test_failed_evaluation_ends_failed_without_result(spark, table_dir, tmp_path):
    out = str(tmp_path / "out")
    job = make_job(spark, arguments(table_dir, out))
    with mock.patch(MODULE + ".MetricManager") as manager:
        manager.return_value.evaluate.side_effect = ValueError("boom")
        assert job.run_job() is None  # a caught error is recorded, not raised
    assert statuses(job) == ["STARTED", "FAILED"]
    assert errors(job) == ["boom"]
    assert "Exception boom " in logged(job)
    assert not any(line.startswith("Saving metrics output") for line in logged(job))
    assert not os.path.exists(out)


STARTING = "Start Executing Metric Evaluator Job for computing metrics"


@pytest.mark.parametrize(
    "changes,error,text,reads_table,logs",
    [
        ({"metric_configuration": ...}, Exception, MISSING_CONFIG, False, [STARTING]),
        ({"metric_configuration": None}, Exception, MISSING_CONFIG, False, [STARTING]),
        ({"metric_configuration": {}}, Exception, MISSING_CONFIG, False, [STARTING]),
        ({"tables": None}, Exception, MISSING_TABLE, False, [STARTING, START]),
        (
            {"tables": [{"type": "training", "db": "/d", "table": ""}]},
            Exception,
            MISSING_TABLE,
            False,
            [STARTING, START],
        ),
        ({"output_file_path": ...}, TypeError, None, True, None),
    ],
)
def test_failures_after_start_are_reported_and_raised(
    spark, table_dir, tmp_path, changes, error, text, reads_table, logs
):
    job = make_job(spark, arguments(table_dir, str(tmp_path), **changes))
    with (
        mock.patch(MODULE + ".MetricManager") as manager,
        mock.patch(MODULE + ".DbUtils") as db_utils,
    ):
        manager.return_value.evaluate.return_value = {"metrics_result": {"fairness": {}}}
        with pytest.raises(error) as caught:
            job.run_job()
    if text is not None:
        assert str(caught.value) == text and type(caught.value) is Exception
    assert statuses(job) == ["STARTED", "FAILED"]
    assert errors(job) == [str(caught.value)]
    assert db_utils.get_table_as_dataframe.called == reads_table
    assert "FINISHED" not in statuses(job)
    # Only an error of the evaluation itself is logged by the job.
    if logs is not None:
        assert logged(job) == logs
    assert not any(line.startswith("Exception") for line in logged(job))


def test_result_without_json_form_fails_the_run(spark, table_dir, tmp_path):
    job = make_job(spark, arguments(table_dir, str(tmp_path / "out")))
    with mock.patch(MODULE + ".MetricManager") as manager:
        manager.return_value.evaluate.return_value = {"metrics_result": {"x": object()}}
        with pytest.raises(TypeError, match="not JSON serializable"):
            job.run_job()
    assert statuses(job) == ["STARTED", "FAILED"] and len(errors(job)) == 1


def test_no_family_evaluated_fails_with_the_warning(spark, table_dir, tmp_path, family_discovery):
    out = str(tmp_path / "out")
    args = arguments(table_dir, out)
    inner = args["metric_configuration"]
    inner["fairnes"] = inner.pop("fairness")
    job = make_job(spark, args)
    assert job.run_job() is None
    assert statuses(job) == ["STARTED", "FAILED"]
    (error,) = errors(job)
    assert error.startswith(
        'No installed metric family evaluates the configuration entries "fairnes": no metric '
        'was evaluated (installed families: "custom_quality_metric", "drift", "explainability", '
        '"fairness"'
    )
    assert not os.path.exists(out)


SHAP = {"metrics_configuration": {"shap": {"algorithm": "kernel"}}}


@pytest.mark.parametrize(
    "changes, refused",
    [
        ({"feature_columns": ["sex", "sx"]}, ("sx", "feature_columns", ' Did you mean "sex"?')),
        ({"feature_columns": ["sex"], "record_id_column": "id"}, ("id", "record_id_column", "")),
        (
            {
                "feature_columns": ["sex"],
                "categorical_columns": ["sex", "region"],
                "explainability": {"metrics_configuration": {"shap": {"algorithm": "tree"}}},
            },
            ("region", "categorical_columns", ""),
        ),
        # The kernel explainer reads no categorical column.
        ({"feature_columns": ["sex"], "categorical_columns": ["region"]}, None),
        ({"feature_columns": ["sex", "record_id"], "record_id_column": "record_id"}, None),
    ],
)
def test_shap_column_missing_from_the_table_is_refused_up_front(
    spark, table_dir, tmp_path, changes, refused
):
    args = arguments(table_dir, str(tmp_path / "out"))
    args["metric_configuration"].update({"explainability": SHAP}, **changes)
    job = make_job(spark, args)
    with (
        mock.patch(MODULE + ".MetricManager") as manager,
        mock.patch.object(MetricsRunJob, "_MetricsRunJob__save_metric_data"),
    ):
        manager.return_value.evaluate.return_value = {"metrics_result": {"fairness": {}}}
        if refused is None:
            job.run_job()
            assert statuses(job) == ["STARTED", "FINISHED"]
            return
        with pytest.raises(ValueError) as caught:
            job.run_job()
    column, setting, hint = refused
    message = (
        'The SHAP explanations need the column "{}" that "{}" names, but the training table '
        "has no such column.{}".format(column, setting, hint)
    )
    assert str(caught.value) == message
    assert statuses(job) == ["STARTED", "FAILED"] and errors(job) == [message]
    manager.return_value.evaluate.assert_not_called()  # before any family runs


# --- reading the training table (both jobs) -------------------------------------------------


@pytest.mark.parametrize("cls", [MetricsRunJob, TransformerTrainingJob])
def test_reader_arguments(cls):
    name = cls.__name__
    module = cls.__module__
    tables = [
        {
            "type": "training",
            "db": "db1",
            "schema": "s",
            "table": "t",
            "num_partitions": None,
            "partition_column": "id",
            "lower_bound": None,
            "upper_bound": 9,
        }
    ]
    config = {"prediction": "pred", "probability": "prob", "record_timestamp_column": "ts"}
    job = cls(
        arguments={"spark_settings": {"max_num_executors": "4", "executor_cores": 2}},
        spark="spark",
        logger=mock.Mock(),
        location_type="loc",
        jdbc_connection_properties="props",
    )
    with mock.patch(module + ".DbUtils") as db_utils:
        result = getattr(job, "_{}__get_data".format(name))(tables, config)
    assert result is db_utils.get_table_as_dataframe.return_value
    call = db_utils.get_table_as_dataframe.call_args
    assert call.args == ("spark", "loc", "db1", "t")
    expected = {
        "schema_name": "s",
        "connection_properties": "props",
        "columns_to_map": [],
        "columns_to_filter": ["pred"] if cls is MetricsRunJob else [],
        "probability_column": "prob",
        "num_partitions": 8,
        "partition_column": "id",
    }
    if cls is TransformerTrainingJob:
        expected.update(lower_bound=None, upper_bound=9)
    expected["record_timestamp_column"] = "ts"
    assert list(call.kwargs.items()) == list(expected.items())
    found = "for computing metrics" if cls is MetricsRunJob else "to fit transformer"
    assert [c.args[0] for c in job.logger.info.call_args_list] == [
        "Found Training data connection info " + found,
        "DB db1 - Table.schema s.t",
    ]


@pytest.mark.parametrize("prediction", [None, ""])
def test_no_prediction_no_filter(prediction):
    job = MetricsRunJob(arguments={}, spark="spark", logger=mock.Mock())
    with mock.patch(MODULE + ".DbUtils") as db_utils:
        job._MetricsRunJob__get_data(
            [{"type": "training", "db": "d", "table": "t"}], {"prediction": prediction}
        )
    kwargs = db_utils.get_table_as_dataframe.call_args.kwargs
    assert kwargs["columns_to_filter"] == [] and kwargs["probability_column"] is None
    assert kwargs["num_partitions"] == 1


@pytest.mark.parametrize(
    "table_count,settings,expected",
    [
        (12, {"max_num_executors": 4, "executor_cores": 2}, 12),
        ("12", None, 12),
        ("0", None, 0),
        (None, {"max_num_executors": "4", "executor_cores": 2}, 8),
        (0, {"max_num_executors": 3, "executor_cores": "3"}, 9),
        (None, None, 1),
        (None, {}, 1),
        (None, {"max_num_executors": 4}, TypeError),
        (None, {"max_num_executors": "four", "executor_cores": 2}, ValueError),
    ],
)
@pytest.mark.parametrize("cls", [MetricsRunJob, TransformerTrainingJob])
def test_partition_count_rule(cls, table_count, settings, expected):
    args = {} if settings is None else {"spark_settings": settings}
    job = cls(arguments=args, spark=None, logger=mock.Mock())
    table = mock.Mock(num_partitions=table_count)
    count = getattr(job, "_{}__get_num_partitions".format(cls.__name__))
    if isinstance(expected, type):
        with pytest.raises(expected):
            count(table)
    else:
        assert count(table) == expected and type(count(table)) is int


# --- explanation storage ----------------------------------------------------------------------


def shap_entry(spark, rows):
    """A job-mode Shapley entry: a lazy frame whose computation adds to an accumulator."""
    accumulator = spark.sparkContext.accumulator(0)
    schema = ExplanationsStore.get_explanations_schema(include_record_id=True)

    def explain(partition):
        for i in partition:
            accumulator.add(1)
            text = base64.b64encode(json.dumps({"row": i}).encode("utf-8"))
            yield (datetime.datetime(2024, 1, 1, 0, 0, i), bytearray(text), "shap", "r%d" % i)

    frame = spark.createDataFrame(
        spark.sparkContext.parallelize(range(rows), 2).mapPartitions(explain), schema
    )
    return {"explanations": frame, "global_explanation": accumulator}


def run_config(tables, shap_parameters=None):
    metrics_configuration = {"protodash": {}}
    if shap_parameters is not None:
        metrics_configuration["shap"] = shap_parameters
    return {
        "configuration": {"explainability": {"metrics_configuration": metrics_configuration}},
        "storage": None,
        "jdbc_connection_properties": None,
        "tables": tables,
    }


@pytest.mark.parametrize(
    "shap_parameters,count",
    [
        (None, 1000),
        ({}, 1000),
        ({"result_sample_size": 3}, 3),
    ],
)
def test_explanations_stored_and_sampled(spark, tmp_path, shap_parameters, count):
    tables = [{"type": "explain", "db": str(tmp_path), "table": "explain"}]
    job = make_job(spark, {})
    proto = {"explanations": [{"p": 1}]}
    result = {
        "metrics_result": {
            "fairness": {"sources": []},
            "explainability": {"protodash": proto, "shap": shap_entry(spark, 5)},
        }
    }
    job._MetricsRunJob__store_update_explanations(result, run_config(tables, shap_parameters))
    explain = result["metrics_result"]["explainability"]
    assert list(explain) == ["protodash", "shap"] and explain["protodash"] is proto
    shap = explain["shap"]
    assert list(shap) == ["global_explanation", "explanations"]
    # The frame was computed exactly once: the sample comes back from the store.
    assert shap["global_explanation"] == 5
    assert len(shap["explanations"]) == min(count, 5)
    assert shap["explanations"][0]["record_id"] == "r4"
    assert spark.read.parquet(str(tmp_path / "explain")).count() == 5
    json.dumps(result)


def test_explanations_without_explain_table_only_computed(spark, tmp_path):
    job = make_job(spark, {})
    result = {
        "metrics_result": {"explainability": {"shap": shap_entry(spark, 4), "protodash": {"x": 1}}}
    }
    with (
        mock.patch(MODULE + ".DataSource") as data_source,
        mock.patch(MODULE + ".ExplanationsStore") as store,
    ):
        job._MetricsRunJob__store_update_explanations(
            result, run_config([{"type": "explain", "db": str(tmp_path), "table": ""}])
        )
    assert result["metrics_result"]["explainability"] == {
        "shap": {"global_explanation": 4},
        "protodash": {"x": 1},
    }
    data_source.assert_not_called()
    store.assert_not_called()


def test_other_entry_frames_are_stored_and_left_out(spark, tmp_path):
    tables = [{"type": "explain", "db": str(tmp_path), "table": "explain"}]
    job = make_job(spark, {})
    other = shap_entry(spark, 2)
    other["summary"] = 1
    result = {"metrics_result": {"explainability": {"protodash": other}}}
    job._MetricsRunJob__store_update_explanations(result, run_config(tables))
    assert result["metrics_result"]["explainability"] == {
        "protodash": {"global_explanation": other["global_explanation"], "summary": 1}
    }
    assert spark.read.parquet(str(tmp_path / "explain")).count() == 2


@pytest.mark.parametrize(
    "metrics_result",
    [
        {"metrics_result": {"fairness": {}}},
        {"metrics_result": {"explainability": {}}},
    ],
)
def test_no_explainability_result_leaves_everything(metrics_result):
    job = MetricsRunJob(arguments={}, spark=None, logger=mock.Mock())
    before = json.dumps(metrics_result)
    with mock.patch(MODULE + ".DataTable") as data_table:
        job._MetricsRunJob__store_update_explanations(metrics_result, run_config(None))
    data_table.assert_not_called()
    assert json.dumps(metrics_result) == before
