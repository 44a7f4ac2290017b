"""The transformer training job: fit through MetricManager, pickled result, failure handling."""

import os
import pickle
from unittest import mock

import pytest
from vantel_kep_utils.joblib.jobs.zuna_spark_job import JobStatusRecorder
from vantel_metrics_plugin.core.transformer_training_job import TransformerTrainingJob

MODULE = "vantel_metrics_plugin.core.transformer_training_job"
MISSING_CONFIG = "The metric configuration for computing metrics is missing in the argument"
START = (
    "####################### Transformer Training Job - Start "
    "########################################"
)
END = "####################### Fit Evaluation Job - End ########################################"


class Fitted:
    """Stands in for a fitted transformer."""

    def __init__(self, state):
        self.state = state


@pytest.fixture(scope="module")
def table_dir(tmp_path_factory):
    base = tmp_path_factory.mktemp("training")
    (base / "credit.csv").write_text(
        'sex,label,probability\nmale,good,"[0.2, 0.8]"\nfemale,bad,"[0.7, 0.3]"\n'
    )
    return str(base)


def make_job(spark, table_dir, out, **changes):
    args = {
        "metric_configuration": {"probability": "probability", "fairness": {}},
        "tables": [{"type": "training", "db": table_dir, "table": "credit.csv"}],
        "output_file_path": out,
    }
    args.update(changes)
    args = {k: v for k, v in args.items() if v is not ...}
    return TransformerTrainingJob(
        arguments=args, spark=spark, logger=mock.Mock(), status_recorder=JobStatusRecorder()
    )


def logged(job):
    return [c.args[0] for c in job.logger.info.call_args_list]


def traces(job):
    return [e["error"] for e in job.status_recorder.errors]


def test_fit_and_store_replaces_previous_file(spark, table_dir, tmp_path):
    out = str(tmp_path)
    (tmp_path / "transformer.pkl").write_bytes(b"old")
    job = make_job(spark, table_dir, out)
    with mock.patch(MODULE + ".MetricManager") as manager:
        manager.return_value.fit_transformer.return_value = Fitted({"w": [1.0, 2.0]})
        assert job.run_job() is None
    call = manager.return_value.fit_transformer.call_args
    assert call.args[0] is spark and call.args[2].count() == 2
    assert call.args[1] == {"configuration": job.arguments["metric_configuration"]}
    assert call.args[1]["configuration"] is job.arguments["metric_configuration"]
    assert call.kwargs == {"checkpoint_dir": out + "/sparkCheckpoints"}
    with open(out + "/transformer.pkl", "rb") as handle:
        loaded = pickle.load(handle)
    assert isinstance(loaded, Fitted) and loaded.state == {"w": [1.0, 2.0]}
    assert sorted(os.listdir(out)) == ["transformer.pkl"]  # no temporary file left
    assert logged(job) == [
        "Start running transformer training job",
        START,
        "Found Training data connection info to fit transformer",
        "DB {} - Table.schema None.credit.csv".format(table_dir),
        "Saving fitted transformer as {}/transformer.pkl".format(out),
        END,
    ]
    assert job.status_recorder.statuses == [] and traces(job) == []


def test_failed_write_keeps_previous_file(spark, table_dir, tmp_path):
    (tmp_path / "transformer.pkl").write_bytes(b"previous")
    job = make_job(spark, table_dir, str(tmp_path))
    with mock.patch(MODULE + ".MetricManager") as manager:
        manager.return_value.fit_transformer.return_value = Fitted(lambda: None)
        with pytest.raises(Exception, match="pickle"):
            job.run_job()
    assert (tmp_path / "transformer.pkl").read_bytes() == b"previous"
    assert os.listdir(str(tmp_path)) == ["transformer.pkl"]


def test_fit_without_transformer_fails(spark, table_dir, tmp_path):
    job = make_job(spark, table_dir, str(tmp_path))
    with mock.patch(MODULE + ".MetricManager") as manager:
        manager.return_value.fit_transformer.return_value = None
        with pytest.raises(Exception) as caught:
            job.run_job()
    assert str(caught.value) == "Fail to fit transformer" and type(caught.value) is Exception
    assert traces(job) == ["Fail to fit transformer"]
    assert logged(job)[-1] == "Fail to fit transformer"
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("changes", [{}, {"output_file_path": ...}])
def test_fit_errors_are_logged_saved_and_raised(spark, table_dir, tmp_path, changes):
    job = make_job(spark, table_dir, str(tmp_path), **changes)
    error = ValueError("solver diverged")
    with mock.patch(MODULE + ".MetricManager") as manager:
        manager.return_value.fit_transformer.side_effect = error
        with pytest.raises(Exception) as caught:
            job.run_job()
    if changes:  # no output path: the checkpoint path cannot be formed, nothing is fitted
        assert isinstance(caught.value, TypeError)
        manager.return_value.fit_transformer.assert_not_called()
    else:
        assert caught.value is error
    text = str(caught.value)
    assert logged(job)[-1] == "Exception {} ".format(text)
    assert traces(job) == [text]
    assert os.listdir(str(tmp_path)) == []


def test_missing_transformer_definition_through_metric_manager(spark, table_dir, tmp_path):
    job = make_job(spark, table_dir, str(tmp_path))
    with pytest.raises(ValueError) as caught:
        job.run_job()
    assert str(caught.value) == "There is no valid transformer definition found"
    assert traces(job) == ["There is no valid transformer definition found"]


@pytest.mark.parametrize("config", [..., None, {}])
def test_missing_metric_configuration(spark, table_dir, tmp_path, config):
    job = make_job(spark, table_dir, str(tmp_path), metric_configuration=config)
    with mock.patch(MODULE + ".DbUtils") as db_utils, pytest.raises(Exception) as caught:
        job.run_job()
    assert str(caught.value) == MISSING_CONFIG
    assert logged(job) == ["Start running transformer training job"]
    assert traces(job) == []
    db_utils.get_table_as_dataframe.assert_not_called()
