"""The job launcher: arguments, Spark session, members of the job, statuses and exit codes."""

import glob
import json
import os
import subprocess
import sys

import pytest
from paths import HELPERS, ROOT
from vantel_kep_utils import launcher


@pytest.mark.parametrize(
    "arguments,env,expected",
    [
        ({}, None, None),
        (
            {"jdbc_connection_properties": {"url": "u", "user": "a"}},
            None,
            {"url": "u", "user": "a"},
        ),
        ({"jdbc_connection_properties": {"url": "u"}}, "envpw", {"url": "u", "password": "envpw"}),
        (
            {"jdbc_connection_properties": {"url": "u", "password": "p"}},
            "envpw",
            {"url": "u", "password": "p"},
        ),
        ({}, "envpw", {"password": "envpw"}),
    ],
)
def test_connection_properties_leave_the_arguments(monkeypatch, arguments, env, expected):
    if env is None:
        monkeypatch.delenv(launcher.PASSWORD_ENV, raising=False)
    else:
        monkeypatch.setenv(launcher.PASSWORD_ENV, env)
    props = launcher.connection_properties(arguments)
    assert "jdbc_connection_properties" not in arguments
    assert props == expected
    if props is not None:
        assert "envpw" not in repr(props) and "p'" not in repr(props)


@pytest.mark.parametrize(
    "arguments,expected",
    [
        ({}, "storage"),
        ({"storage": "jdbc"}, "jdbc"),
        ({"storage": {"location_type": "jdbc"}}, "jdbc"),
        ({"location_type": "jdbc", "storage": "storage"}, "jdbc"),
        ({"location_type": "jdbc"}, "jdbc"),
        ({"location_type": "jdbc", "storage": {"location_type": "storage", "x": 1}}, "jdbc"),
    ],
)
def test_location_type(arguments, expected):
    from vantel_metrics_plugin.common.entity.config import DataSource

    assert launcher.location_type(arguments) == expected
    # The explain table's storage description, built from "storage" alone, agrees.
    launcher.share_location(arguments, expected)
    assert DataSource(data_source=arguments.get("storage")).location_type == expected


@pytest.mark.parametrize(
    "output,expected",
    [
        ("/tmp/out", "/tmp/out/job_status.json"),
        ("/tmp/out/", "/tmp/out/job_status.json"),
        ("file:/tmp/o", "/tmp/o/job_status.json"),
        ("hdfs://nn/out", None),
        (None, None),
    ],
)
def test_default_status_file(output, expected):
    assert launcher.default_status_file({"output_file_path": output}) == expected


@pytest.mark.parametrize(
    "content, reason",
    [
        (None, "No such file"),  # missing
        ("dir", "Is a directory"),  # unreadable as a file
        ("{not json", "Expecting property name"),
        ("[1, 2]", "are not a JSON object"),
        (b"\xff\xfe", "can't decode"),
    ],
)
def test_unusable_job_file_is_a_one_line_usage_error(tmp_path, capsys, content, reason):
    args_file = tmp_path / "job.json"
    if content == "dir":
        args_file.mkdir()
    elif isinstance(content, bytes):
        args_file.write_bytes(content)
    elif content is not None:
        args_file.write_text(content)
    assert launcher.main(["metrics", "--args", str(args_file)]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "Traceback" not in err
    assert err.startswith("python -m vantel_kep_utils.launcher: error: ") and reason in err


def run_launcher(tmp_path, job, arguments, *extra):
    args_file = tmp_path / "job.json"
    args_file.write_text(json.dumps(arguments))
    env = dict(
        os.environ,
        PYSPARK_PYTHON=sys.executable,
        PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "platform_layer"), HELPERS]),
    )
    return subprocess.run(
        [
            sys.executable,
            os.path.join(HELPERS, "launch_job.py"),
            job,
            "--args",
            str(args_file),
            "--conf",
            "spark.ui.enabled=false",
            *extra,
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_metrics_job_on_files_and_its_failure(tmp_path):
    table = tmp_path / "credit.csv"
    table.write_text(
        'id,label,prediction,probability\n1,good,good,"[0.3, 0.7]"\n2,bad,bad,"[0.8, 0.2]"\n'
    )
    out = str(tmp_path / "out")
    arguments = {
        "metric_configuration": {
            "prediction": "prediction",
            "fairness": {"metrics_configuration": {"jobs_row_count": {}}},
        },
        "tables": [{"type": "training", "db": str(tmp_path), "table": "credit.csv"}],
        "output_file_path": out,
    }
    done = run_launcher(tmp_path, "metrics", arguments, "--master", "local[1]")
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Metrics result written to {}/output.json".format(out) in done.stdout
    with open(glob.glob(out + "/output.json/part-*")[0]) as handle:
        entry = json.load(handle)["metrics_result"]["fairness"]["jobs_row_count"]
    assert entry["rows"] == 2
    assert entry["arrow"] == "true"  # the launcher turns Arrow on for the job's session
    assert "Job status: FINISHED" in done.stderr
    # The default level shows no DEBUG lines (the library's loggers are set to DEBUG) and log
    # lines name evaluators and metrics, not object reprs.
    assert "jobs_row_count: counting rows" not in done.stderr
    assert " object at 0x" not in done.stderr
    assert "Discovered groups : ['FairnessMetricsEvaluator']" in done.stderr
    assert read_status(out + "/job_status.json")["status"] == "FINISHED"

    # A run whose job fails after starting exits 1 and leaves its statuses and error readable.
    del arguments["tables"]
    status_file = str(tmp_path / "status.json")
    failed = run_launcher(tmp_path, "metrics", arguments, "--status-file", status_file)
    assert failed.returncode == 1
    status = read_status(status_file)
    assert status["status"] == "FAILED" and status["outcome"]["outcome"] == "failed"
    assert [e["error"] for e in status["errors"]] == [
        "The database and/or table for reading training data is missing."
    ]


def read_status(path):
    with open(path) as handle:
        return json.load(handle)


def summary(stderr, job):
    """The launcher's last summary line of the run, without its time stamp."""
    lines = [
        line for line in stderr.splitlines() if "vantel_kep_utils.launcher: The " + job in line
    ]
    return lines[-1].split("vantel_kep_utils.launcher: ", 1)[1]


def test_training_job_ends_finished_or_failed_with_the_cause(tmp_path):
    (tmp_path / "t.csv").write_text("a,label\n1,good\n")
    out = tmp_path / "out"
    arguments = {
        "metric_configuration": {
            "fairness": {
                "metrics_configuration": {"JobsCountingTransformer": {"params": {}, "features": {}}}
            }
        },
        "tables": [{"type": "training", "db": str(tmp_path), "table": "t.csv"}],
        "output_file_path": str(out),
    }
    done = run_launcher(tmp_path, "transformer", arguments, "--master", "local[1]")
    assert done.returncode == 0, done.stderr[-3000:]
    status = read_status(out / "job_status.json")
    # The job reports no status of its own: the launcher closes the run.
    assert status["status"] == "FINISHED" and status["errors"] == []
    assert (out / "transformer.pkl").exists()

    arguments["metric_configuration"]["fairness"]["metrics_configuration"] = {}
    (out / "transformer.pkl").unlink()
    done = run_launcher(tmp_path, "transformer", arguments, "--master", "local[1]")
    assert done.returncode == 1
    status = read_status(out / "job_status.json")
    cause = "There is no valid transformer definition found"
    assert status["status"] == "FAILED"
    assert [e["error"] for e in status["errors"]] == [cause]
    assert status["outcome"]["error"] == cause
    assert summary(done.stderr, "transformer") == "The transformer job failed: " + cause
    assert "Traceback" in done.stderr  # the full trace stays in the log
    assert not (out / "transformer.pkl").exists()


WORKER_FAILURE = {"fairness": {"metrics_configuration": {"jobs_worker_failure": {}}}}


@pytest.mark.parametrize(
    "job, master, configuration, line",
    [
        (
            "metrics",
            "local[two]",
            WORKER_FAILURE,
            "The metrics job failed: Spark could not start with master local[two]: Could not "
            "parse Master URL: 'local[two]'",
        ),
        (
            "transformer",
            "spark://127.0.0.1:1",
            WORKER_FAILURE,
            "The transformer job failed: The Spark master spark://127.0.0.1:1 cannot be reached: "
            "127.0.0.1:1 (Connection refused). Check that the master is running, that the URL's "
            "host and port are those it listens on (default 7077) and that no firewall blocks "
            "them",
        ),
        (
            "metrics",
            "local[1]",
            WORKER_FAILURE,
            "The metrics job reported FAILED: ValueError: the model refuses these records",
        ),
    ],
    ids=["bad master", "unreachable master", "model raises on a worker"],
)
def test_failure_names_its_root_cause(tmp_path, job, master, configuration, line):
    (tmp_path / "t.csv").write_text("a,label\n1,good\n")
    out = tmp_path / "out"
    arguments = {
        "metric_configuration": configuration,
        "tables": [{"type": "training", "db": str(tmp_path), "table": "t.csv"}],
        "output_file_path": str(out),
    }
    done = run_launcher(tmp_path, job, arguments, "--master", master)
    assert done.returncode == 1
    assert summary(done.stderr, job) == line
    cause = line.split(": ", 1)[1]
    status = read_status(out / "job_status.json")
    assert status["status"] == "FAILED" and status["errors"][-1]["error"] == cause
    assert status["outcome"] == dict(status["outcome"], outcome="failed", error=cause)


def test_spark_setting_of_the_caller_wins_over_the_launcher_default(tmp_path):
    arguments = {
        "metric_configuration": {"fairness": {"metrics_configuration": {"jobs_row_count": {}}}},
        "tables": [{"type": "training", "db": str(tmp_path), "table": "t.csv"}],
        "output_file_path": str(tmp_path / "out"),
    }
    (tmp_path / "t.csv").write_text("a,label\n1,good\n")
    done = run_launcher(
        tmp_path,
        "metrics",
        arguments,
        "--master",
        "local[1]",
        "--conf",
        "spark.sql.execution.arrow.pyspark.enabled=false",
    )
    assert done.returncode == 0, done.stderr[-3000:]
    with open(glob.glob(str(tmp_path / "out" / "output.json" / "part-*"))[0]) as handle:
        entry = json.load(handle)["metrics_result"]["fairness"]["jobs_row_count"]
    assert entry["arrow"] == "false"


@pytest.mark.parametrize("setting", ["spark.ui.enabled", "=false"])
def test_malformed_spark_setting_is_a_usage_error(tmp_path, capsys, setting):
    args_file = tmp_path / "job.json"
    args_file.write_text(json.dumps({"metric_configuration": {"x": 1}}))
    status_file = tmp_path / "status.json"
    code = launcher.main(
        ["metrics", "--args", str(args_file), "--conf", setting, "--status-file", str(status_file)]
    )
    assert code == 2
    err = capsys.readouterr().err
    assert err == "{}: error: A Spark setting must read KEY=VALUE: {}\n".format(
        launcher.PROG, setting
    )
    status = read_status(status_file)
    assert status["status"] == "FAILED"
    assert status["errors"][-1]["error"] == "A Spark setting must read KEY=VALUE: " + setting


def test_sample_metrics_job_script(tmp_path):
    with open(os.path.join(ROOT, "samples", "metrics_job.json")) as handle:
        arguments = json.load(handle)
    arguments["tables"][0]["db"] = os.path.join(ROOT, arguments["tables"][0]["db"])
    arguments["output_file_path"] = str(tmp_path / "out")
    args_file = tmp_path / "job.json"
    args_file.write_text(json.dumps(arguments))
    env = dict(os.environ, VMP_SPARK_MASTER="local[2]")
    done = subprocess.run(
        [os.path.join(ROOT, "scripts", "run_metrics_job.sh"), str(args_file)],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert "output.json written to: {}/out/output.json".format(tmp_path) in done.stdout
    with open(glob.glob(str(tmp_path / "out" / "output.json" / "part-*"))[0]) as handle:
        fairness = json.load(handle)["metrics_result"]["fairness"]
    assert [list(e) for e in fairness["smoothed_empirical_differential_fairness"]] == [
        ["sex"],
        ["foreign_worker"],
        ["sex,foreign_worker"],
    ]
    assert [list(e) for e in fairness["statistical_parity_difference"]] == [
        ["sex"],
        ["age"],
        ["foreign_worker"],
    ]
    # The sample's built-in biases show: women and foreign workers are favoured less.
    spd = {k: v for e in fairness["statistical_parity_difference"] for k, v in e.items()}
    assert spd["sex"] < 0 and spd["foreign_worker"] < 0
