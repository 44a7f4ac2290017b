"""The launcher's status file: every run marks itself started before anything else, so a status
left by an earlier run never stands for a run that fails early or is killed."""

import json
import os
import subprocess
import sys

import pytest
from vantel_kep_utils import launcher

FINISHED_BEFORE = {"job": "metrics", "status": "FINISHED", "outcome": {"outcome": "succeeded"}}


@pytest.fixture
def stale_status(tmp_path):
    path = tmp_path / "status.json"
    path.write_text(json.dumps(FINISHED_BEFORE))
    return path


@pytest.mark.parametrize(
    "content",
    [None, "{not json", "[1, 2]", b"\xff\xfe\x00"],
    ids=["missing", "not JSON", "not an object", "not UTF-8"],
)
def test_unreadable_arguments_replace_an_earlier_success(tmp_path, stale_status, content):
    args_file = tmp_path / "job.json"
    if isinstance(content, bytes):
        args_file.write_bytes(content)
    elif content is not None:
        args_file.write_text(content)
    code = launcher.main(["metrics", "--args", str(args_file), "--status-file", str(stale_status)])
    assert code == 2  # a usage error
    status = json.loads(stale_status.read_text())
    assert [s["status"] for s in status["statuses"]] == ["STARTED", "FAILED"]
    assert status["status"] == "FAILED" and status["started"]
    assert status["outcome"]["outcome"] == "failed"
    reason = "The job arguments could not be read from {}".format(args_file)
    assert reason in status["outcome"]["error"]
    assert [e["error"] for e in status["errors"]] == [status["outcome"]["error"]]


def test_default_status_file_gets_the_start_before_the_session(tmp_path):
    # The run dies while its Spark session starts: the file under the output path already says
    # "STARTED" and no outcome, not the earlier run's success.
    out = tmp_path / "out"
    out.mkdir()
    (out / "job_status.json").write_text(json.dumps(FINISHED_BEFORE))
    args_file = tmp_path / "job.json"
    args_file.write_text(json.dumps({"output_file_path": str(out)}))
    script = (
        "import os, signal, sys\n"
        "from vantel_kep_utils import launcher\n"
        "launcher.build_spark = lambda *a: os.kill(os.getpid(), signal.SIGKILL)\n"
        "launcher.main(sys.argv[1:])\n"
    )
    run = subprocess.run(
        [sys.executable, "-c", script, "transformer", "--args", str(args_file)],
        env=dict(os.environ),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == -9, run.stderr[-2000:]
    status = json.loads((out / "job_status.json").read_text())
    assert status["status"] == "STARTED" and status["outcome"] is None


def test_unwritable_status_file_fails_the_run(tmp_path):
    args_file = tmp_path / "job.json"
    args_file.write_text("{}")
    blocked = tmp_path / "file"
    blocked.write_text("")
    code = launcher.main(
        ["metrics", "--args", str(args_file), "--status-file", str(blocked / "status.json")]
    )
    assert code == 1
