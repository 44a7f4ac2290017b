"""The toolkit's fair-score transformer: checks, fit, rescoring, scoring, pickling, working state."""

import importlib
import json
import math
import os
import pickle
import subprocess
import sys
import textwrap
from unittest import mock

import numpy as np
import pytest
from admm_reference import reference_admm
from biased_table import biased_frame
from pyspark.ml.feature import StringIndexer
from pyspark.ml.linalg import Vectors
from pyspark.rdd import RDD
from pyspark.sql import functions as F
from spark_blocks import persistent_rdds, rdd_dirs

MODULE = "brevic_spark_toolkit.fairness.algorithms.postprocessing.fair_score_transformer"
fst = importlib.import_module(MODULE)
rs = importlib.import_module(MODULE + "_helpers.rescore_solver")
FairScoreTransformer = fst.FairScoreTransformer

EPSILON = 0.03
# An iteration cap well above the 16 to 18 steps the fit's tables need to converge.
ABOVE_CONVERGENCE = 60


@pytest.fixture(scope="module")
def biased(spark):
    return biased_frame(spark, seed=11)


@pytest.fixture()
def checkpoint_dir(spark, tmp_path):
    spark.sparkContext.setCheckpointDir(str(tmp_path))
    return tmp_path


@pytest.fixture(scope="module")
def fitted(spark, biased, tmp_path_factory):
    spark.sparkContext.setCheckpointDir(str(tmp_path_factory.mktemp("cp")))
    return {
        c: FairScoreTransformer(EPSILON, c, iterMax=300).fit(biased, "r", "A")
        for c in ("MSP", "MEO")
    }


ONE_HOT = {"a": [1.0, 0.0, 0.0], "b": [0.0, 1.0, 0.0], "c": [0.0, 0.0, 1.0]}


def with_vectors(frame):
    """The frame with its groups as one-hot vectors in "V"."""
    rows = [(r.r, Vectors.dense(ONE_HOT[r.A]), r.A) for r in frame.collect()]
    return frame.sparkSession.createDataFrame(rows, ["r", "V", "A"])


def group_means(frame, col):
    rows = frame.groupBy("A").agg(F.avg(col).alias("m")).collect()
    return {r.A: r.m for r in rows}, frame.select(F.avg(col)).head()[0]


# ---------------------------------------------------------------------------------------
# Construction and use before fit


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((0.1, "msp"), ValueError, 'criteria must be "MSP" or "MEO"'),
        ((0.1, None), ValueError, 'criteria must be "MSP" or "MEO"'),
        ((0.1, "EO"), ValueError, 'criteria must be "MSP" or "MEO"'),
        ((0, "MSP"), ValueError, "epsilon must be positive"),
        ((-0.5, "MEO"), ValueError, "epsilon must be positive"),
        ((float("nan"), "MSP"), ValueError, "epsilon must be positive"),
        (("0.1", "MSP"), TypeError, "epsilon must be a real number"),
    ],
)
def test_constructor_refuses_bad_parameters(args, error, text):
    with pytest.raises(error, match=text):
        FairScoreTransformer(*args)


def test_constructor_keeps_parameters_and_accepts_a_float_cap():
    t = FairScoreTransformer(0.1, "MEO", Aprobabilistic=True, iterMax=50.0)
    assert (t.epsilon, t.criteria, t.Aprobabilistic, t.iterMax) == (0.1, "MEO", True, 50.0)
    assert FairScoreTransformer(0.1, "MSP").iterMax == 1000.0


@pytest.mark.parametrize(
    "call",
    [
        lambda t, df: t.predict_proba(df, "r", "A"),
        lambda t, df: t.predict(df, "r", "A"),
        lambda t, df: t.score(df, "r", "A", "y"),
    ],
)
def test_use_before_fit_is_refused(biased, call):
    with pytest.raises(RuntimeError, match="not fitted yet"):
        call(FairScoreTransformer(0.1, "MSP"), biased)


# ---------------------------------------------------------------------------------------
# The fairness criterion on a biased table


def test_msp_brings_group_means_within_epsilon(biased, fitted):
    raw, raw_all = group_means(biased, "r")
    assert max(abs(m - raw_all) for m in raw.values()) > 0.15
    out = fitted["MSP"].predict_proba(biased, "r", "A")
    assert out.columns == ["r", "A", "r_transformed"] and out.count() == biased.count()
    means, overall = group_means(out, "r_transformed")
    assert max(abs(m - overall) for m in means.values()) <= EPSILON * 1.2
    assert fitted["MSP"].n_iter < 300


def test_meo_brings_outcome_weighted_group_means_within_epsilon(biased, fitted):
    out = fitted["MEO"].predict_proba(biased, "r", "A")

    def gaps(col):
        # Weighted means of the scores within (group, outcome), the score standing in for Y = 1.
        frame = out.withColumn("w1", F.col("r")).withColumn("w0", 1 - F.col("r"))
        worst = 0.0
        for w in ("w0", "w1"):
            mean = F.sum(F.col(w) * F.col(col)) / F.sum(w)
            rows = frame.groupBy("A").agg(mean.alias("m")).collect()
            total = frame.select(F.sum(F.col(w) * F.col(col)) / F.sum(w)).head()[0]
            worst = max(worst, max(abs(r.m - total) for r in rows))
        return worst

    assert gaps("r") > 0.15
    assert gaps("r_transformed") <= EPSILON * 1.2


@pytest.mark.parametrize("criteria", ["MSP", "MEO"])
@pytest.mark.parametrize("protected", ["A", "V"])
def test_fit_follows_the_admm_iteration(spark, biased, checkpoint_dir, criteria, protected):
    # The fit's steps run on its own working blocks: the same iterations and multipliers as the
    # NumPy reference and as the solver function, whose steps run as Spark SQL, on the same rows.
    # The cap lies above convergence, so the iteration at which the stopping rule holds is compared.
    frame = biased if protected == "A" else with_vectors(biased)
    t = FairScoreTransformer(EPSILON, criteria, iterMax=ABOVE_CONVERGENCE).fit(
        frame, "r", protected
    )
    dfA, name, _ = rs.format_A(frame.select("r", protected), protected, False, criteria)
    rows = dfA.select("r", name).collect()
    expected, expected_it = reference_admm(
        [x.r for x in rows],
        [x[name] for x in rows],
        EPSILON,
        criteria,
        0.2,
        1e-4,
        1e-5,
        ABOVE_CONVERGENCE,
    )
    assert expected_it < ABOVE_CONVERGENCE
    assert t.n_iter == expected_it
    np.testing.assert_allclose(t.lambdat, expected, rtol=1e-5, atol=1e-7)
    lambdat, it = rs.solve_dual_ADMM_cubic(
        dfA, "r", name, EPSILON, criteria, iterMax=ABOVE_CONVERGENCE
    )
    assert t.n_iter == it
    np.testing.assert_allclose(t.lambdat, lambdat, rtol=1e-10, atol=1e-13)


@pytest.mark.parametrize(
    "labels",
    [
        # Java's string order (UTF-16 code units): "\U0001F600" before "\uff01", capitals first.
        ["b", "B", "\uff01", "\U0001f600", "", "a b"],
        [3, 1, 20],
    ],
)
def test_groups_and_multipliers_follow_the_string_indexer(spark, checkpoint_dir, labels):
    rng = np.random.default_rng(4)
    rows = [(float(rng.uniform(0.05, 0.95)), labels[i % len(labels)]) for i in range(120)]
    df = spark.createDataFrame(rows, ["r", "A"])
    t = FairScoreTransformer(EPSILON, "MEO", iterMax=20).fit(df, "r", "A")
    indexer = StringIndexer(inputCol="A", outputCol="i", stringOrderType="alphabetAsc").fit(df)
    assert [str(g) for g in t.groups] == list(indexer.labelsArray[0])
    assert all(type(g) is type(labels[0]) for g in t.groups)
    dfA, name, _ = rs.format_A(df, "A", False, "MEO")
    lambdat, it = rs.solve_dual_ADMM_cubic(dfA, "r", name, EPSILON, "MEO", iterMax=20)
    assert t.n_iter == it
    np.testing.assert_allclose(t.lambdat, lambdat, rtol=1e-10, atol=1e-13)


def test_predict_and_score_binarise_at_the_cutoff(biased, fitted):
    t = fitted["MSP"]
    proba = t.predict_proba(biased, "r", "A", ["y"])
    pred = t.predict(biased, "r", "A", ["y"], 0.55)
    assert pred.columns == ["r", "A", "y", "r_transformed_predictions"]
    joined = [
        (p.r_transformed, q.r_transformed_predictions, q.y)
        for p, q in zip(proba.collect(), pred.collect())
    ]
    assert all(pr == (1 if s > 0.55 else 0) for s, pr, _ in joined)
    expected = sum(pr == y for _, pr, y in joined) / len(joined)
    assert t.score(biased, "r", "A", "y", 0.55) == pytest.approx(expected)
    assert t.score(biased.limit(0), "r", "A", "y") != t.score(biased.limit(0), "r", "A", "y")  # NaN


def test_unseen_or_null_groups_are_not_rescored(spark, fitted):
    df = spark.createDataFrame([(0.4, "a"), (0.4, "z"), (0.4, None)], "r double, A string")
    out = [row.r_transformed for row in fitted["MEO"].predict_proba(df, "r", "A").collect()]
    assert out[0] is not None and out[1:] == [None, None]


def test_prediction_under_another_column_name(spark, biased, fitted):
    renamed = biased.withColumnRenamed("A", "group").withColumnRenamed("r", "score")
    a = [row.r_transformed for row in fitted["MSP"].predict_proba(biased, "r", "A").collect()]
    out = fitted["MSP"].predict_proba(renamed, "score", "group")
    b = [row.score_transformed for row in out.collect()]
    assert a == b


def test_vector_input_fits_and_refuses_labels(spark, biased, checkpoint_dir):
    df = with_vectors(biased)
    t = FairScoreTransformer(EPSILON, "MSP", iterMax=300).fit(df, "r", "V")
    assert t.groups is None
    means, overall = group_means(t.predict_proba(df, "r", "V", ["A"]), "r_transformed")
    assert max(abs(m - overall) for m in means.values()) <= EPSILON * 1.2
    with pytest.raises(ValueError, match="holds group labels, but the transformer was fitted on "):
        t.predict_proba(df, "r", "A")


def test_meo_error_names_the_group_by_its_label(spark, checkpoint_dir):
    rows = [(0.6, "a"), (0.3, "a"), (0.0, "c"), (0.0, "c"), (0.5, "b")]
    df = spark.createDataFrame(rows, ["r", "A"])
    with pytest.raises(ValueError, match="^Protected group 'c' has an outcome rate of 0") as err:
        FairScoreTransformer(0.1, "MEO").fit(df, "r", "A")
    assert err.value.group == 2


# ---------------------------------------------------------------------------------------
# Checkpoints and pickling


def test_fit_removes_only_its_own_checkpoints(spark, biased, checkpoint_dir):
    foreign = checkpoint_dir / "someone_else"
    foreign.mkdir()
    (foreign / "rdd-1").mkdir()
    held = persistent_rdds(spark)
    t = FairScoreTransformer(EPSILON, "MSP", iterMax=3)
    assert t.fit(biased, "r", "A") is t
    assert rdd_dirs(checkpoint_dir) == [str(foreign / "rdd-1")]
    assert persistent_rdds(spark) == held


def fail_on_the_driver(rdd, f):
    raise RuntimeError("boom")


def fail_in_the_job(rdd, f):
    def failing(index, blocks):
        raise RuntimeError("boom")

    return failing


def lose_the_blocks(rdd, f):
    # As when the executor holding them is lost: the step cannot read its input.
    rdd._jrdd.rdd().unpersist(True)
    return f


@pytest.mark.parametrize(
    "hook, error, text",
    [
        (fail_on_the_driver, RuntimeError, "boom"),
        (fail_in_the_job, Exception, "boom"),
        (lose_the_blocks, Exception, "Checkpoint block rdd_[0-9]+_[0-9]+ not found"),
    ],
)
def test_failed_fit_leaves_no_checkpoints(spark, biased, checkpoint_dir, hook, error, text):
    real, calls = RDD.mapPartitionsWithIndex, []

    def third_step(self, f, *args, **kwargs):
        # The fit's later steps each map the last working blocks to the next.
        calls.append(1)
        if len(calls) == 3:
            f = hook(self, f)
        return real(self, f, *args, **kwargs)

    held = persistent_rdds(spark)
    with mock.patch.object(RDD, "mapPartitionsWithIndex", third_step):
        with pytest.raises(error, match=text):
            FairScoreTransformer(EPSILON, "MSP", iterMax=10).fit(biased, "r", "A")
    assert len(calls) == 3
    assert rdd_dirs(checkpoint_dir) == []
    assert persistent_rdds(spark) == held


# Run in a process of its own: retries need a master that allows them, and one JVM holds one
# session. Each partition meets its groups in label order; the first step's tasks fail on their
# first attempt, and each retry reads the block that a first-pass attempt meeting the
# partition's rows in reverse order builds (as a speculative or recomputed attempt may), while
# the driver holds the report of the attempt that met them in order.
RETRIED_FIT = """
import itertools, json, types
import pyarrow as pa
from biased_table import biased_rows
from pyspark import TaskContext
from pyspark.sql import SparkSession

MODULE = "brevic_spark_toolkit.fairness.algorithms.postprocessing.fair_score_transformer"
spark = (SparkSession.builder.master("local[2,2]").config("spark.ui.enabled", "false")
         .config("spark.ui.showConsoleProgress", "false").getOrCreate())
spark.sparkContext.setLogLevel("OFF")
fst = __import__(MODULE, fromlist=["FairScoreTransformer"])
shipped = fst._shipped
rows = [(r, a) for r, a, _ in biased_rows(seed=11)]
half = len(rows) // 2
parts = [sorted(rows[:half], key=lambda x: x[1]), sorted(rows[half:], key=lambda x: x[1])]
df = spark.createDataFrame(spark.sparkContext.parallelize(parts[0] + parts[1], 2), "r double, A string")
retried = spark.sparkContext.accumulator(0)

class Unread:
    def add(self, value):
        pass

def step_blocks(acc, msp, k, l, shares, pY, renumber, index, blocks):
    # Only the first step reads the first pass's blocks.
    if renumber is not None:
        if TaskContext.get().attemptNumber() == 0:
            raise RuntimeError("lost on its first attempt")
        rows = parts[index][::-1]
        batch = pa.RecordBatch.from_arrays(
            [pa.array([r for r, _ in rows], pa.float64()), pa.array([a for _, a in rows])],
            names=["r", "A"])
        blocks = [shipped.first_label_blocks(Unread(), [batch])[0].column(0)[0].as_py()]
        retried.add(1)
    return shipped.step_blocks(acc, msp, k, l, shares, pY, renumber, index, blocks)

out = {}
for criteria in ("MSP", "MEO"):
    fst._shipped = shipped
    plain = fst.FairScoreTransformer(0.03, criteria, iterMax=60).fit(df, "r", "A")
    fst._shipped = types.SimpleNamespace(
        first_blocks=shipped.first_blocks, first_label_blocks=shipped.first_label_blocks,
        step_blocks=step_blocks)
    again = fst.FairScoreTransformer(0.03, criteria, iterMax=60).fit(df, "r", "A")
    out[criteria] = [plain.lambdat, plain.n_iter, again.lambdat, again.n_iter, again.groups]
out["retried"] = retried.value
out["orders"] = [[a for a, _ in itertools.groupby(a for _, a in p)] for p in parts]
print(json.dumps(out))
"""


def test_retried_step_on_another_attempts_block_gives_the_same_multipliers():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", RETRIED_FIT], capture_output=True, text=True, env=env, timeout=600
    )
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    # Both partitions meet more than one group, so the reverse order numbers them otherwise.
    assert [len(order) for order in got["orders"]] == [3, 3]
    assert got["retried"] == 4  # the first step of each fit, on each partition
    for criteria in ("MSP", "MEO"):
        plain, plain_it, again, again_it, groups = got[criteria]
        assert groups == ["a", "b", "c"]
        assert again_it == plain_it
        np.testing.assert_allclose(again, plain, rtol=1e-9, atol=1e-12)


SCORE_OUT_OF_RANGE = "CASE WHEN r > 0.8 THEN 1.5 ELSE r END"


@pytest.mark.parametrize(
    "score, short_row, text",
    [
        (SCORE_OUT_OF_RANGE, False, "no finite mu in some rows: the scores in column r must be"),
        ("r", True, "The protected column V needs 3 numbers in every row"),
    ],
)
def test_fit_refuses_rows_it_cannot_solve_and_holds_nothing(
    spark, biased, checkpoint_dir, score, short_row, text
):
    frame = with_vectors(biased).withColumn("r", F.expr(score))
    if short_row:
        extra = spark.createDataFrame([(0.5, Vectors.dense([1.0, 0.0]), "a")], frame.schema)
        frame = frame.union(extra)
    held = persistent_rdds(spark)
    with pytest.raises(ValueError, match=text):
        FairScoreTransformer(EPSILON, "MSP").fit(frame, "r", "V")
    assert persistent_rdds(spark) == held


def test_fitted_state_is_plain_and_pickles(fitted):
    t = fitted["MEO"]
    state = pickle.loads(pickle.dumps(t)).__dict__
    assert state == t.__dict__
    assert set(state) == {
        "epsilon",
        "criteria",
        "Aprobabilistic",
        "iterMax",
        "lambdat",
        "n_iter",
        "groups",
        "vector_input",
    }
    assert all(type(v) is float for v in state["lambdat"]) and len(state["lambdat"]) == 6
    assert state["groups"] == ["a", "b", "c"]


def test_pickled_transformer_predicts_in_a_new_process(biased, fitted, tmp_path):
    path = tmp_path / "t.pkl"
    path.write_bytes(pickle.dumps(fitted["MSP"]))
    rows = biased.select("r", "A").limit(20).collect()
    expected = [
        r.r_transformed
        for r in fitted["MSP"]
        .predict_proba(biased.sparkSession.createDataFrame(rows), "r", "A")
        .collect()
    ]
    script = textwrap.dedent(f"""
        import json, pickle
        from pyspark.sql import SparkSession
        spark = (SparkSession.builder.master("local[1]")
                 .config("spark.ui.enabled", "false").getOrCreate())
        t = pickle.load(open({str(path)!r}, "rb"))
        df = spark.createDataFrame({[(r.r, r.A) for r in rows]!r}, ["r", "A"])
        print(json.dumps([r.r_transformed for r in t.predict_proba(df, "r", "A").collect()]))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300
    )
    assert done.returncode == 0, done.stderr[-2000:]
    got = __import__("json").loads(done.stdout.strip().splitlines()[-1])
    np.testing.assert_allclose(got, expected, rtol=1e-12)
    assert not any(math.isnan(x) for x in got)
