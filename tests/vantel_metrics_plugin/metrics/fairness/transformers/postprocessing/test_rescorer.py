"""Fair-score transformer wrapper: roles, column checks, calls into the toolkit and the
checkpoint clean-up of a fit, with a fake toolkit transformer in place of the real one."""

import importlib
import os
import pickle
import sys
import threading
import time
import types
import uuid
from unittest import mock

import pytest
from vantel_metrics_plugin.common.utils.request_errors import ArgumentsError, ClientError
from vantel_metrics_plugin.metrics.fairness.transformers.postprocessing.rescorer import (
    KEPFairScoreTransformer,
    validate_dataframe_schema,
)
from vantel_metrics_plugin.metrics.fairness.transformers.transformer import (
    KEPTransformer,
    TransformerFactory,
)

from vantel_metrics_plugin.metrics.fairness.transformers.postprocessing import rescorer

TOOLKIT = "brevic_spark_toolkit.fairness.algorithms.postprocessing.fair_score_transformer"
ROLES = {"probabilities": "proba", "protected": "sex", "label": "y"}


class FakeFairScore:
    """Stands in for the toolkit transformer: records its calls, returns what it was given."""

    def __init__(self, epsilon, criteria, Aprobabilistic=False, iterMax=1000.0):  # noqa: N803
        self.init = ((epsilon, criteria), {"Aprobabilistic": Aprobabilistic, "iterMax": iterMax})
        self.calls = []
        self.on_fit = None

    def fit(self, *args):
        self.calls.append(("fit", args))
        if self.on_fit:
            self.on_fit(*args)
        return "toolkit fit result"

    def predict(self, *args):
        self.calls.append(("predict", args))
        return args[0]

    def predict_proba(self, *args):
        self.calls.append(("predict_proba", args))
        return args[0]

    def score(self, *args):
        self.calls.append(("score", args))
        return 0.75


@pytest.fixture
def fake_toolkit(monkeypatch):
    try:
        importlib.import_module(TOOLKIT)
    except ImportError:  # not built in this tree: a stand-in module carries the fake
        monkeypatch.setitem(sys.modules, TOOLKIT, types.ModuleType(TOOLKIT))
    with mock.patch(f"{TOOLKIT}.FairScoreTransformer", FakeFairScore, create=True):
        yield FakeFairScore


@pytest.fixture
def wrapper(fake_toolkit):
    return KEPFairScoreTransformer(0.05, "MSP")


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame(
        [
            (0.9, "m", 1, "a"),
            (0.2, "f", 0, None),
            (None, "f", 1, "c"),
            (0.4, None, 0, "d"),
            (0.6, "m", None, "e"),
        ],
        "proba double, sex string, y int, other string",
    )


# ---------------------------------------------------------------------------------------
# Construction


def test_constructor_hands_parameters_to_the_toolkit(fake_toolkit):
    t = KEPFairScoreTransformer(0.1, "MEO")
    assert isinstance(t, KEPTransformer)
    assert t.rescorer.init == ((0.1, "MEO"), {"Aprobabilistic": False, "iterMax": 1000.0})
    assert type(t.rescorer.init[1]["iterMax"]) is float
    assert list(vars(t)) == ["rescorer"]
    t = KEPFairScoreTransformer(criteria="MSP", epsilon=0.2, iterMax=5, Aprobabilistic=True)
    assert t.rescorer.init == ((0.2, "MSP"), {"Aprobabilistic": True, "iterMax": 5})


@pytest.mark.parametrize(
    "name", ["KEPFairScoreTransformer", "kepfairscoretransformer", "KEPFAIRSCORETRANSFORMER"]
)
def test_factory_builds_the_wrapper_in_any_letter_case(fake_toolkit, name):
    t = TransformerFactory.create(name, epsilon=0.05, criteria="MSP", iterMax=10.0)
    assert type(t) is KEPFairScoreTransformer
    assert t.rescorer.init == ((0.05, "MSP"), {"Aprobabilistic": False, "iterMax": 10.0})


@pytest.mark.parametrize(
    "params",
    [{"criteria": "MSP"}, {"epsilon": 0.1}, {"epsilon": 0.1, "criteria": "MSP", "itermax": 3}],
)
def test_factory_rejects_missing_or_unknown_parameters(fake_toolkit, params):
    with pytest.raises(TypeError):
        TransformerFactory.create("KEPFairScoreTransformer", **params)


def test_toolkit_constructor_errors_pass_through(fake_toolkit):
    with mock.patch(f"{TOOLKIT}.FairScoreTransformer", side_effect=ValueError("criteria")):
        with pytest.raises(ValueError, match="criteria"):
            KEPFairScoreTransformer(0.1, "XYZ")


def test_fitted_wrapper_survives_pickling(fake_toolkit):
    t = KEPFairScoreTransformer(0.05, "MEO", iterMax=20.0)
    t.rescorer.fitted = {"lambda": [0.1, 0.2]}
    back = pickle.loads(pickle.dumps(t))
    assert type(back) is KEPFairScoreTransformer
    assert back.rescorer.fitted == {"lambda": [0.1, 0.2]}
    assert back.rescorer.init == t.rescorer.init


# ---------------------------------------------------------------------------------------
# Roles and columns


@pytest.fixture
def run(tmp_path):
    """Calls an operation with a columns map; a fit checkpoints under the test's own folder."""

    def call(op, t, spark, df, columns):
        if op == "fit":
            return t.fit(spark, df, columns, str(tmp_path / "ckpt"))
        return getattr(t, op)(spark, df, columns)

    return call


PAIR = "\nColumns definition for [probabilities, protected] is required.\n"
TRIPLE = "\nColumns definition for [probabilities, protected, label] is required.\n"


@pytest.mark.parametrize(
    "op, columns, message",
    [
        ("fit", {"probabilities": "proba"}, PAIR),
        ("predict", {"probabilities": "proba", "label": "y"}, PAIR),
        ("predict_proba", {"protected": "sex"}, PAIR),
        ("predict", {"probabilities": None, "protected": "sex"}, PAIR),
        ("predict_proba", {}, PAIR),
        ("score", {"probabilities": "proba", "protected": "sex"}, TRIPLE),
        ("score", {"probabilities": "proba", "label": "y"}, TRIPLE),
        ("score", {"probabilities": "proba", "protected": "sex", "label": None}, TRIPLE),
    ],
)
def test_missing_role(spark, wrapper, frame, run, op, columns, message):
    with pytest.raises(ArgumentsError) as err:
        run(op, wrapper, spark, frame, columns)
    assert isinstance(err.value, ClientError) and isinstance(err.value, ValueError)
    assert str(err.value) == message
    assert err.value.reason is None
    assert wrapper.rescorer.calls == []


@pytest.mark.parametrize(
    "op, columns, missing",
    [
        ("predict", {"probabilities": "nope", "protected": "also_nope"}, "nope"),
        ("predict_proba", {"probabilities": "proba", "protected": "gender"}, "gender"),
        ("fit", {"probabilities": "Proba", "protected": "sex"}, "Proba"),
        ("score", {"probabilities": "proba", "protected": "sex", "label": "target"}, "target"),
        ("score", {"probabilities": "p", "protected": "sex", "label": "target"}, "p"),
    ],
)
def test_missing_column_names_the_column(spark, wrapper, frame, run, op, columns, missing):
    with pytest.raises(ArgumentsError) as err:
        run(op, wrapper, spark, frame, columns)
    assert str(err.value) == f"\nColumn {missing} not found in DataFrame.\n"
    assert wrapper.rescorer.calls == []


@pytest.mark.parametrize("op", ["fit", "predict", "predict_proba", "score"])
def test_columns_none_fails_at_the_role_lookup(spark, wrapper, frame, run, op):
    with pytest.raises(AttributeError):
        run(op, wrapper, spark, frame, None)


@pytest.mark.parametrize("op", ["fit", "predict", "predict_proba", "score"])
def test_a_pandas_frame_is_told_the_frame_type_it_needs(spark, wrapper, frame, run, op):
    columns = {"probabilities": "proba", "protected": "sex", "label": "y"}
    with pytest.raises(
        TypeError, match="Argument 'df' must be a Spark DataFrame .*createDataFrame"
    ):
        run(op, wrapper, spark, frame.toPandas(), columns)
    assert wrapper.rescorer.calls == []


def test_validate_dataframe_schema_drops_nulls_only_in_the_given_columns(frame):
    out = validate_dataframe_schema(frame, ["proba", "sex"])
    assert sorted(r.proba for r in out.collect()) == [0.2, 0.6, 0.9]
    assert frame.count() == 5
    with pytest.raises(ArgumentsError) as err:
        validate_dataframe_schema(frame, ["proba", "x", "z"])
    assert str(err.value) == rescorer.DATA_ERROR.format("x")


def test_nan_counts_as_null(spark):
    df = spark.createDataFrame([(float("nan"), "m"), (0.3, "f")], "proba double, sex string")
    assert validate_dataframe_schema(df, ["proba", "sex"]).count() == 1


# ---------------------------------------------------------------------------------------
# Calls into the toolkit


def test_predict_passes_the_checked_frame_and_names_by_position(wrapper, frame):
    out = wrapper.predict(None, frame, ROLES, ["other"], 1)
    ((name, (df, r, a, keep, cutoff)),) = wrapper.rescorer.calls
    assert (name, r, a, keep) == ("predict", "proba", "sex", ["other"])
    assert cutoff == 1.0 and type(cutoff) is float
    assert out is df and df is not frame
    # nulls in role columns drop rows; nulls elsewhere (label, keep_cols) do not
    assert sorted(row.proba for row in df.collect()) == [0.2, 0.6, 0.9]


def test_predict_proba_and_defaults(wrapper, frame):
    same_column = {"probabilities": "proba", "protected": "proba"}
    wrapper.predict_proba(spark=None, df=frame, columns=same_column)
    wrapper.predict(None, frame, ROLES)
    (_, (df1, r, a, keep1)), (_, (_, _, _, keep2, cutoff)) = wrapper.rescorer.calls
    assert (r, a) == ("proba", "proba")  # two roles on one column are accepted
    assert df1.count() == 4
    assert keep1 == [] and keep2 == [] and keep1 is not keep2
    assert cutoff == 0.5
    keep1.append("mutated")
    wrapper.predict_proba(None, frame, ROLES)
    assert wrapper.rescorer.calls[-1][1][3] == []


def test_predict_keep_cols_none_passes_unchanged(wrapper, frame):
    wrapper.predict_proba(None, frame, ROLES, None)
    assert wrapper.rescorer.calls[-1][1][3] is None


def test_score_reads_the_label_and_returns_the_toolkit_value(wrapper, frame):
    assert wrapper.score(None, frame, ROLES, cutoff=0.3) == 0.75
    ((name, (df, r, a, y, cutoff)),) = wrapper.rescorer.calls
    assert (name, r, a, y, cutoff) == ("score", "proba", "sex", "y", 0.3)
    assert df.count() == 2  # the null label row goes too


@pytest.mark.parametrize(
    "op, kwargs, arg, expected",
    [
        ("fit", {"columns": ["proba"]}, "columns", "dict"),
        ("fit", {"columns": ROLES, "checkpoint_dir": 3}, "checkpoint_dir", "str"),
        ("predict", {"columns": ROLES, "keep_cols": ("other",)}, "keep_cols", "list"),
        ("predict_proba", {"columns": ROLES, "keep_cols": "other"}, "keep_cols", "list"),
        ("predict", {"columns": ROLES, "cutoff": "0.5"}, "cutoff", "float"),
        ("score", {"columns": ROLES, "cutoff": None}, "cutoff", "float"),
        ("score", {"columns": (("label", "y"),)}, "columns", "dict"),
    ],
)
def test_argument_types_are_checked_before_any_step(
    spark, wrapper, frame, op, kwargs, arg, expected
):
    before = spark.sparkContext.getCheckpointDir()
    message = f"^Argument '{arg}' has incorrect type \\(expected {expected}, got "
    with pytest.raises(TypeError, match=message):
        getattr(wrapper, op)(spark, frame, **kwargs)
    assert wrapper.rescorer.calls == []
    assert spark.sparkContext.getCheckpointDir() == before


# ---------------------------------------------------------------------------------------
# fit and its checkpoint directory


def local(uri):
    return uri[len("file:") :] if uri.startswith("file:") else uri


def checkpointing_fit(seen):
    """A toolkit fit that checkpoints its frame, as the real one does, and notes where."""

    def on_fit(df, r_name, a_name):
        sc = df.sparkSession.sparkContext
        df.checkpoint(eager=True)
        seen["subdir"] = local(sc.getCheckpointDir())
        seen["files"] = os.listdir(seen["subdir"])

    return on_fit


def test_fit_returns_itself_and_drops_the_toolkit_result(spark, wrapper, frame, tmp_path):
    assert wrapper.fit(spark, frame, ROLES, str(tmp_path / "c")) is wrapper
    ((name, (df, r, a)),) = wrapper.rescorer.calls
    assert (name, r, a) == ("fit", "proba", "sex")
    assert df.count() == 3


def test_fit_removes_a_directory_it_created(spark, wrapper, frame, tmp_path):
    seen = {}
    wrapper.rescorer.on_fit = checkpointing_fit(seen)
    target = tmp_path / "nested" / "ckpt"
    wrapper.fit(spark, frame, ROLES, checkpoint_dir=str(target))
    assert os.path.dirname(seen["subdir"]) == str(target)
    assert seen["files"]  # the toolkit really checkpointed there
    assert not target.exists()


def test_fit_leaves_what_it_did_not_create(spark, wrapper, frame, tmp_path):
    seen = {}
    wrapper.rescorer.on_fit = checkpointing_fit(seen)
    (tmp_path / "notes.txt").write_text("keep me")
    other_fit = tmp_path / str(uuid.uuid4())
    other_fit.mkdir()
    (other_fit / "rdd-1").write_text("another fit's checkpoint")

    wrapper.fit(spark, frame, ROLES, str(tmp_path))
    assert not os.path.exists(seen["subdir"])
    assert sorted(os.listdir(tmp_path)) == sorted(["notes.txt", other_fit.name])
    assert (other_fit / "rdd-1").read_text() == "another fit's checkpoint"


def test_fit_keeps_an_existing_empty_directory(spark, wrapper, frame, tmp_path):
    wrapper.fit(spark, frame, ROLES, str(tmp_path))
    assert tmp_path.is_dir() and os.listdir(tmp_path) == []


@pytest.mark.parametrize("checkpoint_dir", [None, ""])
def test_fit_defaults_to_the_shared_directory_and_spares_other_fits(
    spark, wrapper, frame, checkpoint_dir
):
    seen = {}
    wrapper.rescorer.on_fit = checkpointing_fit(seen)
    shared_existed = os.path.isdir("/tmp/sparkCheckpoints")
    other_fit = os.path.join("/tmp/sparkCheckpoints", f"other-{uuid.uuid4()}")
    os.makedirs(other_fit)
    try:
        wrapper.fit(spark, frame, ROLES, checkpoint_dir)
        assert os.path.dirname(seen["subdir"]) == "/tmp/sparkCheckpoints"
        assert not os.path.exists(seen["subdir"])
        assert os.path.isdir(other_fit)
    finally:
        os.rmdir(other_fit)
        if not shared_existed:
            try:
                os.rmdir("/tmp/sparkCheckpoints")
            except OSError:  # in use by someone else meanwhile
                pass


def test_failed_fit_leaves_the_setting_but_not_its_directories(spark, wrapper, frame, tmp_path):
    # A failed training job must leave no empty checkpoint folder in its output folder.
    with pytest.raises(ArgumentsError):
        wrapper.fit(spark, frame, {"probabilities": "proba"}, str(tmp_path / "a"))
    subdir = local(spark.sparkContext.getCheckpointDir())
    assert os.path.dirname(subdir) == str(tmp_path / "a")
    assert not (tmp_path / "a").exists()

    seen = {}
    checkpoint = checkpointing_fit(seen)

    def checkpoint_then_diverge(*args):
        checkpoint(*args)
        raise RuntimeError("solver diverged")

    wrapper.rescorer.on_fit = checkpoint_then_diverge
    (tmp_path / "b").mkdir()
    with pytest.raises(RuntimeError, match="solver diverged"):
        wrapper.fit(spark, frame, ROLES, str(tmp_path / "b"))
    assert seen["files"] and not os.path.exists(seen["subdir"])
    assert os.listdir(tmp_path / "b") == []  # the caller's folder stays


def test_fits_in_one_process_do_not_overlap(spark, fake_toolkit, frame, tmp_path):
    spans, errors = [], []

    def slow_fit(*_):
        start = time.monotonic()
        time.sleep(0.3)
        spans.append((start, time.monotonic()))

    def one_fit(i):
        try:
            t = KEPFairScoreTransformer(0.05, "MSP")
            t.rescorer.on_fit = slow_fit
            t.fit(spark, frame, ROLES, str(tmp_path / f"fit{i}"))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=one_fit, args=(i,)) for i in range(3)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    spans.sort()
    assert all(a_end <= b_start for (_, a_end), (b_start, _) in zip(spans, spans[1:]))
