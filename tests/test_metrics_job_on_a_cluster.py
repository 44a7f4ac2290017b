"""The sample metrics job on a standalone Spark cluster (a master and one worker started from
PySpark's own spark-class, on the loopback address) whose Python does not see the checkout, as
on a worker of another machine: through scripts/run_metrics_job.sh it finishes with the global
explanation of local[2], bit for bit; started without the package for the executors it fails."""

import csv
import glob
import json
import os
import signal
import socket
import subprocess
import sys
import time

import pytest
from paths import ROOT

pytestmark = [pytest.mark.spark, pytest.mark.cluster]

ROWS = 200


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(path, text, process, seconds=90):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            break
        with open(path, encoding="utf-8", errors="replace") as handle:
            if text in handle.read():
                return
        time.sleep(0.5)
    with open(path, encoding="utf-8", errors="replace") as handle:
        pytest.fail("{!r} did not appear in {}:\n{}".format(text, path, handle.read()[-3000:]))


def stop(process):
    """Ends the process group started for one Spark daemon (the JVM, and the executors and
    Python workers of a worker)."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=30)


@pytest.fixture(scope="module")
def worker_python(tmp_path_factory):
    """This interpreter with its packages but without .pth files or the checkout on its path:
    the Python of a worker that has the dependencies but not this package."""
    import site

    wrapper = tmp_path_factory.mktemp("python") / "python"
    wrapper.write_text(
        '#!/bin/sh\nPYTHONPATH="${{PYTHONPATH:+$PYTHONPATH:}}{}" exec {} -S "$@"\n'.format(
            os.pathsep.join(site.getsitepackages()), sys.executable
        )
    )
    wrapper.chmod(0o755)
    return str(wrapper)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A standalone master and one worker with 2 cores, loopback only, web UIs on free ports;
    both are ended by process group whatever the tests do."""
    import pyspark

    spark_class = os.path.join(os.path.dirname(pyspark.__file__), "bin", "spark-class")
    folder = tmp_path_factory.mktemp("cluster")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    env["SPARK_LOCAL_IP"] = "127.0.0.1"
    master_url = "spark://127.0.0.1:{}".format(free_port())
    daemons = []
    try:
        for name, arguments, ready in [
            (
                "master",
                ["org.apache.spark.deploy.master.Master", "--host", "127.0.0.1"]
                + ["--port", master_url.rsplit(":", 1)[1], "--webui-port", "0"],
                "I have been elected leader",
            ),
            (
                "worker",
                ["org.apache.spark.deploy.worker.Worker", "--host", "127.0.0.1", "--port", "0"]
                + ["--webui-port", "0", "--cores", "2", "--memory", "2g"]
                + ["--work-dir", str(folder / "work"), master_url],
                "Successfully registered with master",
            ),
        ]:
            log = folder / (name + ".log")
            with open(log, "wb") as output:
                daemons.append(
                    subprocess.Popen(
                        [spark_class] + arguments,
                        env=env,
                        stdout=output,
                        stderr=subprocess.STDOUT,
                        stdin=subprocess.DEVNULL,
                        start_new_session=True,
                    )
                )
            wait_for(log, ready, daemons[-1])
        yield {"master": master_url, "work": folder / "work"}
    finally:
        for process in reversed(daemons):
            stop(process)


@pytest.fixture(scope="module")
def small_job(tmp_path_factory):
    """The sample job on the sample's first rows, with the Shapley metric only: what the
    comparison needs, at a fraction of the run time."""
    folder = tmp_path_factory.mktemp("job")
    with open(os.path.join(ROOT, "samples", "credit_scoring.csv"), newline="") as source:
        rows = list(csv.reader(source))[: ROWS + 1]
    with open(folder / "credit.csv", "w", newline="") as target:
        csv.writer(target, lineterminator="\n").writerows(rows)
    with open(os.path.join(ROOT, "samples", "metrics_job.json")) as handle:
        template = json.load(handle)
    configuration = template["metric_configuration"]
    for family in ("fairness", "custom_quality_metric"):
        configuration.pop(family)
    configuration["explainability"]["metrics_configuration"]["shap"]["data_chunk_size"] = 50
    template["data_file_path"] = os.path.join(ROOT, "samples", "shap_job")

    def job(name):
        arguments = dict(template, output_file_path=str(folder / name))
        arguments["tables"] = [
            {"type": "training", "db": str(folder), "table": "credit.csv"},
            {"type": "explain", "db": str(folder / name), "table": "explanations"},
        ]
        path = folder / (name + ".json")
        path.write_text(json.dumps(arguments))
        return str(path), folder / name

    return job


def run(command, master, worker_python, **extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VMP_SPARK_MASTER")}
    env.update(SPARK_LOCAL_IP="127.0.0.1", VMP_SPARK_MASTER=master, PYSPARK_PYTHON=worker_python)
    env.update(extra)
    return subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)


def outcome(output):
    with open(output / "job_status.json") as handle:
        status = json.load(handle)["status"]
    parts = glob.glob(str(output / "output.json" / "part-*"))
    if not parts:
        return status, None
    with open(parts[0]) as handle:
        result = json.load(handle)["metrics_result"]
    return status, result["explainability"]["shap"]["global_explanation"]


def test_the_run_script_on_a_cluster_equals_local(cluster, small_job, worker_python):
    script = os.path.join(ROOT, "scripts", "run_metrics_job.sh")
    merged = {}
    for master in ("local[2]", cluster["master"]):
        args_file, output = small_job("local" if master == "local[2]" else "cluster")
        done = run(["bash", script, args_file], master, worker_python)
        assert done.returncode == 0, done.stderr[-3000:]
        status, merged[master] = outcome(output)
        assert status == "FINISHED"
        if master != "local[2]":
            assert "the executors import the in-place build {}".format(ROOT) in done.stderr
    assert merged[cluster["master"]]["total_records"] == ROWS
    assert merged[cluster["master"]] == merged["local[2]"]
    # The executors' progress lines land in their standard error on the worker.
    logs = []
    for path in glob.glob(str(cluster["work"] / "*" / "*" / "stderr")):
        with open(path, errors="replace") as handle:
            logs.append(handle.read())
    assert "records explained" in "".join(logs)


def test_without_the_package_on_the_workers_the_job_fails(cluster, small_job, worker_python):
    args_file, output = small_job("bare")
    command = [sys.executable, "-m", "vantel_kep_utils.launcher", "metrics", "--args", args_file]
    command += ["--master", cluster["master"], "--conf", "spark.ui.enabled=false"]
    command += ["--conf", "spark.task.maxFailures=1"]
    done = run(
        command,
        cluster["master"],
        worker_python,
        PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "platform_layer")]),
    )
    assert done.returncode == 1
    assert outcome(output) == ("FAILED", None)
    assert "No module named 'vantel_metrics_plugin'" in done.stderr
