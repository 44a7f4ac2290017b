"""Every shell command that README.md prints (its ```sh blocks) runs as printed: each block in a
new shell at the checkout, with the project's .venv activated as the README asks and nothing of
this test run's environment that the README does not set (no PYTHONPATH, no virtualenv). The
few blocks that run elsewhere say where."""

import glob
import json
import os
import re
import subprocess
import time

import pytest
from paths import ROOT

pytestmark = pytest.mark.spark

README = os.path.join(ROOT, "README.md")
ACTIVATE = os.path.join(ROOT, ".venv", "bin", "activate")

# First line of a block -> where that block runs instead.
ELSEWHERE = {
    "bash .ci/run": "CI itself, of which this test is a part",
    'scripts/test.sh -m "not spark"': ".ci/run: the test suite, kernel checks, sanitizer leg",
    "pip install -c constraints.txt .": "builds every module into a wheel: tried by hand",
    "python bench/bench_fairness.py": "a benchmark, never run as a test: tried by hand",
    "spark_bin=$(python -c 'import os, pyspark; print(os.path.dirname(pyspark.__file__))')/bin": (
        "tests/test_metrics_job_on_a_cluster.py starts the same master and worker on free ports"
    ),
}


def shell_blocks():
    """The commands of each ```sh block, continuation lines joined."""
    with open(README, encoding="utf-8") as handle:
        text = handle.read()
    blocks = []
    for body in re.findall(r"^```sh\n(.*?)^```$", text, flags=re.S | re.M):
        blocks.append(re.sub(r"\\\n\s*", "", body).strip().splitlines())
    return blocks


BLOCKS = shell_blocks()


def test_the_readme_prints_commands_and_the_exceptions_are_current():
    firsts = [block[0] for block in BLOCKS]
    assert ". .venv/bin/activate" in firsts and "bash scripts/run_metrics_job.sh" in firsts
    assert sorted(set(ELSEWHERE) - set(firsts)) == []


def written_since(pattern, started):
    (path,) = glob.glob(os.path.join(ROOT, pattern))
    assert os.path.getmtime(path) >= started, path
    return path


def check_metrics_run(done, started):
    assert (
        "output.json written to: {}".format(
            os.path.join(ROOT, "build", "sample_metrics_output", "output.json")
        )
        in done.stdout
    )
    assert '"shifted copy"' in done.stdout
    # Each partition's progress ends with all of its records, and the partitions add up.
    finals = re.findall(r"partition \d+: (\d+) of \1 records explained", done.stderr)
    assert finals and sum(int(n) for n in finals) == 3000


def check_launcher_run(done, started):
    part = written_since("build/sample_metrics_output/output.json/part-*", started)
    with open(part, encoding="utf-8") as handle:
        shap = json.load(handle)["metrics_result"]["explainability"]["shap"]
    assert shap["global_explanation"]["total_records"] == 3000


def check_transformer_run(done, started):
    written_since("build/sample_transformer_output/transformer.pkl", started)


def check_evaluation(done, started):
    assert '"statistical_parity_difference"' in done.stdout


CHECKS = {
    "bash scripts/run_metrics_job.sh": check_metrics_run,
    "python -m vantel_kep_utils.launcher metrics --args samples/metrics_job.json "
    "--master 'local[2]'": check_launcher_run,
    "python -m vantel_kep_utils.launcher transformer --args samples/transformer_job.json "
    "--master 'local[2]'": check_transformer_run,
    "python samples/evaluate_sample.py": check_evaluation,
}


@pytest.fixture
def sample_table_kept():
    """The command that makes the sample table must make the committed bytes again."""
    path = os.path.join(ROOT, "samples", "credit_scoring.csv")
    with open(path, "rb") as handle:
        committed = handle.read()
    yield
    with open(path, "rb") as handle:
        made = handle.read()
    if made != committed:
        with open(path, "wb") as handle:
            handle.write(committed)
        pytest.fail("the sample table came out different from the committed one")


@pytest.mark.skipif(
    not os.path.exists(ACTIVATE), reason="no .venv in this checkout (the set-up makes it)"
)
@pytest.mark.parametrize(
    "block", [b for b in BLOCKS if b[0] not in ELSEWHERE], ids=lambda block: block[0][:60]
)
def test_block_runs_as_printed(block, sample_table_kept):
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("PYTHONPATH", "VIRTUAL_ENV", "PYSPARK_PYTHON", "PYSPARK_DRIVER_PYTHON")
    }
    script = "set -e\n. .venv/bin/activate\n" + "\n".join(block) + "\n"
    started = time.time() - 1
    done = subprocess.run(
        ["bash", "-c", script],
        cwd=ROOT,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert done.returncode == 0, "{}\n{}".format(done.stdout[-2000:], done.stderr[-4000:])
    for command in block:
        if command in CHECKS:
            CHECKS[command](done, started)
