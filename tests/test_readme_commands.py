"""Every command that README.md prints runs as printed: each ```sh block in a new shell at the
checkout, and each ```python block of "Using the library" saved as a file outside the checkout
and run from the checkout's top folder, as that section says. The shell has the Python
environment the README asks for and nothing of this test run's environment that the README does
not set (no PYTHONPATH, no virtualenv): the project's .venv activated, or, where the set-up
installed into another active virtualenv (and made no .venv), that one with the checkout and the
platform layer on PYTHONPATH. The few blocks that run elsewhere say where."""

import glob
import json
import os
import re
import shlex
import subprocess
import time

import pytest
from paths import ROOT

pytestmark = pytest.mark.spark

README = os.path.join(ROOT, "README.md")
PROJECT_VENV = os.path.join(ROOT, ".venv")
ACTIVATE_PROJECT_VENV = ". .venv/bin/activate"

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


def readme_text():
    with open(README, encoding="utf-8") as handle:
        return handle.read()


def shell_blocks():
    """The commands of each ```sh block, continuation lines joined."""
    blocks = []
    for body in re.findall(r"^```sh\n(.*?)^```$", readme_text(), flags=re.S | re.M):
        blocks.append(re.sub(r"\\\n\s*", "", body).strip().splitlines())
    return blocks


def library_blocks():
    """The ```python blocks of the section "Using the library"."""
    text = readme_text()
    start = text.index("\n## Using the library\n")
    end = text.find("\n## ", start + 1)
    section = text[start : end if end >= 0 else len(text)]
    return re.findall(r"^```python\n(.*?)^```$", section, flags=re.S | re.M)


BLOCKS = shell_blocks()
LIBRARY_BLOCKS = library_blocks()


def test_the_readme_prints_commands_and_the_exceptions_are_current():
    firsts = [block[0] for block in BLOCKS]
    assert ACTIVATE_PROJECT_VENV in firsts and "bash scripts/run_metrics_job.sh" in firsts
    assert sorted(set(ELSEWHERE) - set(firsts)) == []
    # The core of the sample evaluation, and LIME with prototypes.
    assert len(LIBRARY_BLOCKS) == 2


def python_environment():
    """Shell lines that give the README's commands their Python, as the README asks (see the
    module's text). The README's own activation of .venv stands for them."""
    active = os.environ.get("VIRTUAL_ENV")
    if active and os.path.realpath(active) != os.path.realpath(PROJECT_VENV):
        return [
            ". {}".format(shlex.quote(os.path.join(active, "bin", "activate"))),
            "export PYTHONPATH={}".format(
                shlex.quote(ROOT + os.pathsep + os.path.join(ROOT, "platform_layer"))
            ),
        ]
    if not os.path.exists(os.path.join(PROJECT_VENV, "bin", "activate")):
        pytest.fail("no virtualenv is active and the checkout has no .venv: run scripts/setup.sh")
    return [ACTIVATE_PROJECT_VENV]


def run_in_shell(lines, cwd):
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("PYTHONPATH", "VIRTUAL_ENV", "PYSPARK_PYTHON", "PYSPARK_DRIVER_PYTHON")
    }
    script = "set -e\n" + "\n".join(python_environment() + lines) + "\n"
    return subprocess.run(
        ["bash", "-c", script],
        cwd=cwd,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=900,
    )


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


@pytest.mark.parametrize(
    "block", [b for b in BLOCKS if b[0] not in ELSEWHERE], ids=lambda block: block[0][:60]
)
def test_block_runs_as_printed(block, sample_table_kept):
    started = time.time() - 1
    done = run_in_shell([line for line in block if line != ACTIVATE_PROJECT_VENV], ROOT)
    assert done.returncode == 0, "{}\n{}".format(done.stdout[-2000:], done.stderr[-4000:])
    for command in block:
        if command in CHECKS:
            CHECKS[command](done, started)


@pytest.mark.parametrize(
    "code",
    [
        pytest.param(code, id="library block {}".format(n + 1))
        for n, code in enumerate(LIBRARY_BLOCKS)
    ],
)
def test_library_block_runs_as_printed(tmp_path, code):
    example = tmp_path / "example.py"
    example.write_text(code, encoding="utf-8")
    done = run_in_shell(["python {}".format(shlex.quote(str(example)))], ROOT)
    assert done.returncode == 0, "{}\n{}".format(done.stdout[-2000:], done.stderr[-4000:])
    # What each block prints: the fairness measures, or explanations of both records' kinds.
    assert "statistical_parity_difference" in done.stdout or (
        "explanation_features" in done.stdout and "prototypes" in done.stdout
    )
