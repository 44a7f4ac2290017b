"""The sample's Shapley job files are made for the installed scikit-learn: --if-outdated keeps
files made by this version and makes them again when the model or its recorded version is
missing or another version made them."""

import importlib.util
import os
import subprocess
import sys

import pandas as pd
import pytest
import sklearn
from paths import ROOT

SCRIPT = os.path.join(ROOT, "scripts", "make_shap_job_files.py")


def make(out, *options):
    done = subprocess.run(
        [sys.executable, SCRIPT, "--out", str(out), *options],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    out = tmp_path_factory.mktemp("shap_job")
    make(out)
    return out


def test_the_model_loads_through_the_sample_module(made):
    assert (made / "model.pkl.version").read_text() == f"scikit-learn {sklearn.__version__}\n"
    spec = importlib.util.spec_from_file_location(
        "sample_model", os.path.join(ROOT, "samples", "shap_job", "model.py")
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    background = pd.read_csv(made / "background.csv")
    labels, probabilities = module.Model(str(made / "model.pkl")).scoring_fn(background)
    assert len(labels) == len(background) == 10 and probabilities.shape == (10, 2)


@pytest.mark.parametrize(
    "change,remade",
    [
        (lambda out: None, False),
        (lambda out: (out / "model.pkl.version").write_text("scikit-learn 0.0\n"), True),
        (lambda out: (out / "model.pkl.version").unlink(), True),
        (lambda out: (out / "model.pkl").unlink(), True),
    ],
)
def test_if_outdated(made, change, remade):
    change(made)
    before = os.stat(made / "model.pkl").st_mtime_ns if (made / "model.pkl").exists() else None
    printed = make(made, "--if-outdated")
    assert ("Shapley job files written" in printed) is remade
    assert (made / "model.pkl.version").read_text() == f"scikit-learn {sklearn.__version__}\n"
    assert (os.stat(made / "model.pkl").st_mtime_ns != before) is remade
