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
        cwd=tmp_path,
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
    # A configuration the job refuses: the full trace is in the job's log, not on standard error.
    assert "Traceback" not in done.stderr
    assert "Traceback" in (out / "job_status.log").read_text()
    assert not (out / "transformer.pkl").exists()


WORKER_FAILURE = {"fairness": {"metrics_configuration": {"jobs_worker_failure": {}}}}
ROW_COUNT = {"fairness": {"metrics_configuration": {"jobs_row_count": {}}}}


def test_failure_on_a_worker_names_its_root_cause(tmp_path):
    (tmp_path / "t.csv").write_text("a,label\n1,good\n")
    out = tmp_path / "out"
    arguments = {
        "metric_configuration": WORKER_FAILURE,
        "tables": [{"type": "training", "db": str(tmp_path), "table": "t.csv"}],
        "output_file_path": str(out),
    }
    done = run_launcher(tmp_path, "metrics", arguments, "--master", "local[1]")
    assert done.returncode == 1
    line = "The metrics job reported FAILED: ValueError: the model refuses these records"
    assert summary(done.stderr, "metrics") == line
    cause = line.split(": ", 1)[1]
    status = read_status(out / "job_status.json")
    assert status["status"] == "FAILED" and status["errors"][-1]["error"] == cause
    assert status["outcome"] == dict(status["outcome"], outcome="failed", error=cause)


MASTER_FORMS = (
    "give local, local[N], local[N,M], local[*], local[*,M], spark://HOST:PORT[,HOST:PORT...], "
    "yarn, k8s://... or mesos://..."
)


@pytest.mark.parametrize(
    "job, master, changes, code, line",
    [
        (
            "transformer",
            "spark://127.0.0.1:1",
            {},
            1,
            "The transformer job failed: The Spark master spark://127.0.0.1:1 cannot be reached: "
            "127.0.0.1:1 (Connection refused). Check that the master is running, that the URL's "
            "host and port are those it listens on (default 7077) and that no firewall blocks "
            "them",
        ),
        (
            "metrics",
            "local[1]",
            {"prediction": "predicton"},
            1,
            "The metrics job failed: Column 'predicton' is missing in table 't.csv'",
        ),
        (
            "metrics",
            "local[1]",
            {"db": "data", "table": "t.cvs"},
            1,
            'The metrics job failed: The table "t.cvs" in "tables" reads data/t.cvs, which does '
            "not exist (looked for at {tmp}/data/t.cvs)",
        ),
        (
            "transformer",
            "spark//nohost",
            {},
            2,
            "python -m vantel_kep_utils.launcher: error: --master spark//nohost is not a Spark "
            "master URL: " + MASTER_FORMS,
        ),
    ],
    ids=["unreachable master", "missing column", "missing table", "bad master URL"],
)
def test_user_error_shows_its_summary_and_keeps_the_trace_in_the_log(
    tmp_path, job, master, changes, code, line
):
    (tmp_path / "t.csv").write_text("a,label\n1,good\n")
    out = tmp_path / "out"
    table = {"type": "training", "db": str(tmp_path), "table": "t.csv"}
    table.update((k, v) for k, v in changes.items() if k in table)
    configuration = dict(ROW_COUNT, **{k: v for k, v in changes.items() if k not in table})
    arguments = {
        "metric_configuration": configuration,
        "tables": [table],
        "output_file_path": str(out),
    }
    done = run_launcher(tmp_path, job, arguments, "--master", master)
    line = line.format(tmp=tmp_path)
    assert done.returncode == code, done.stderr[-3000:]
    assert "Traceback" not in done.stderr
    if code == 2:  # refused before Spark starts: one line and nothing else
        assert done.stderr == line + "\n"
        cause = line.split(": error: ", 1)[1]
    else:
        assert summary(done.stderr, job) == line
        cause = line.split(": ", 1)[1]
    status = read_status(out / "job_status.json")
    assert status["status"] == "FAILED" and status["errors"][-1]["error"] == cause
    assert status["outcome"] == dict(status["outcome"], outcome="failed", error=cause)
    log = (out / "job_status.log").read_text()
    assert cause in log
    assert ("Traceback" in log) == (code == 1)


def test_fault_of_the_system_shows_its_trace(tmp_path):
    out = tmp_path / "out"
    args_file = tmp_path / "job.json"
    args_file.write_text(json.dumps({"output_file_path": str(out)}))
    script = (
        "import sys\n"
        "from vantel_kep_utils import launcher\n"
        "def broken(*args):\n"
        "    raise KeyError('spark.master')\n"
        "launcher.build_spark = broken\n"
        "sys.exit(launcher.main(sys.argv[1:]))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "platform_layer")]))
    done = subprocess.run(
        [sys.executable, "-c", script, "metrics", "--args", str(args_file), "--master", "local[1]"],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 1
    for text in (done.stderr, (out / "job_status.log").read_text()):
        assert "Traceback" in text and "KeyError: 'spark.master'" in text
    assert summary(done.stderr, "metrics") == (
        "The metrics job failed: Spark could not start with master local[1]: 'spark.master'"
    )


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


@pytest.mark.parametrize(
    "master",
    [
        "local",
        "local[1]",
        "local[02]",
        "local[*]",
        "local[2,3]",
        "local[2, 0]",
        "local[*,4]",
        "spark://127.0.0.1:7077",
        "spark://a.example:7077,b.example:7078",
        "spark://[::1]:7077",
        "yarn",
        "k8s://https://kube.example:6443",
        "mesos://zk://zk.example:2181/mesos",
    ],
)
def test_masters_spark_accepts_pass(master):
    launcher.check_master(master, "--master")


@pytest.mark.parametrize(
    "master",
    [
        "spark//nohost",
        "spark://nohost",  # Spark needs the port
        "spark://host:7077/",
        "spark://host:7077,",
        "spark://host:99999",
        "spark://under_score:7077",
        "local[0]",
        "local[two]",
        "local[ 2 , 3 ]",
        "local[99999999999]",
        "local[2,]",
        "LOCAL",
        "yarn-client",
        "k8s://",
        "mesos://",
        "",
    ],
)
def test_masters_spark_refuses_fail_before_spark(master):
    with pytest.raises(ValueError) as info:
        launcher.check_master(master, launcher.MASTER_ENV)
    assert str(info.value) == "{}={} is not a Spark master URL: {}".format(
        launcher.MASTER_ENV, master, MASTER_FORMS
    )


def test_master_from_the_environment_is_checked_as_an_option(tmp_path, capsys, monkeypatch):
    monkeypatch.setenv(launcher.MASTER_ENV, "spark://master")
    monkeypatch.setattr(launcher, "build_spark", None)  # never reached
    args_file = tmp_path / "job.json"
    args_file.write_text("{}")
    status_file = tmp_path / "status.json"
    code = launcher.main(["metrics", "--args", str(args_file), "--status-file", str(status_file)])
    assert code == 2
    error = "{}=spark://master is not a Spark master URL: {}".format(
        launcher.MASTER_ENV, MASTER_FORMS
    )
    assert capsys.readouterr().err == "{}: error: {}\n".format(launcher.PROG, error)
    assert read_status(status_file)["errors"][-1]["error"] == error


@pytest.mark.parametrize(
    "argv, error",
    [
        (["metrics"], "the following arguments are required: --args"),
        (["metric", "--args", "j"], "argument job: invalid choice: 'metric'"),
        (["metrics", "--args", "j", "--master"], "argument --master: expected one argument"),
        (["metrics", "--args", "j", "--mastr", "local"], "unrecognized arguments: --mastr local"),
    ],
)
def test_bad_options_are_one_line(capsys, argv, error):
    with pytest.raises(SystemExit) as info:
        launcher.main(argv)
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith(launcher.PROG + ": error: " + error)


@pytest.mark.parametrize(
    "location, db, table, missing",
    [
        ("storage", "{tmp}", "t.csv", False),
        ("storage", "{tmp}", "t.cvs", True),
        ("STORAGE", "file:{tmp}", "t.cvs", True),
        ("jdbc", "db", "t.cvs", False),
        ("storage", "hdfs://namenode.invalid:8020/data", "t.cvs", False),
        ("storage", "{tmp}", "", False),  # the job's own error names what is missing
    ],
)
def test_missing_local_training_table_is_named_before_spark_reads(
    spark, tmp_path, location, db, table, missing
):
    (tmp_path / "t.csv").write_text("a\n1\n")
    entry = {"type": "training", "db": db.format(tmp=tmp_path), "table": table}
    arguments = {"tables": [{"type": "explain", "db": "/nowhere", "table": "e"}, entry]}
    if not missing:
        assert launcher.check_training_table(spark, arguments, location) is None
        return
    with pytest.raises(FileNotFoundError) as info:
        launcher.check_training_table(spark, arguments, location)
    assert str(info.value) == (
        'The table "t.cvs" in "tables" reads {}/t.cvs, which does not exist'.format(entry["db"])
        + ("" if entry["db"] == str(tmp_path) else " (looked for at {}/t.cvs)".format(tmp_path))
    )
