"""The fair-score solver's Spark functions: formatting, constraint rows, ADMM steps, the solver."""

import importlib
import math
from unittest import mock

import numpy as np
import pytest
from admm_reference import reference_admm
from pyspark.ml.linalg import DenseVector, Vectors
from pyspark.sql import DataFrame
from pyspark.sql import functions as F
from spark_blocks import persistent_rdds, rdd_dirs

SOLVER = (
    "brevic_spark_toolkit.fairness.algorithms.postprocessing."
    "fair_score_transformer_helpers.rescore_solver"
)
rs = importlib.import_module(SOLVER)


def biased_rows(n=240, seed=3):
    """Scores that depend on the group: group means about 0.7, 0.45 and 0.3."""
    rng = np.random.default_rng(seed)
    groups = rng.choice(["a", "b", "c"], n, p=[0.5, 0.3, 0.2])
    base = {"a": 0.7, "b": 0.45, "c": 0.3}
    scores = np.clip([base[x] + rng.normal(0, 0.15) for x in groups], 0.02, 0.98)
    return [(float(r), str(a)) for r, a in zip(scores, groups)]


@pytest.fixture(scope="module")
def biased(spark):
    return spark.createDataFrame(biased_rows(), ["r", "A"]).cache()


@pytest.fixture()
def checkpoint_dir(spark, tmp_path):
    spark.sparkContext.setCheckpointDir(str(tmp_path))
    return tmp_path


# ---------------------------------------------------------------------------------------
# Vector column helpers


def test_convert_vector_to_array_in_place_and_beside(spark):
    rows = [(Vectors.dense([1.0, 2.0]),), (Vectors.sparse(2, {1: 3.0}),)]
    df = spark.createDataFrame(rows, ["v"])
    same = rs.convert_vector_to_array(df, "v")
    assert same.columns == ["v"] and same.dtypes[0][1] == "array<double>"
    assert [r.v for r in same.collect()] == [[1.0, 2.0], [0.0, 3.0]]
    beside = rs.convert_vector_to_array(df, "v", "w")
    assert beside.columns == ["v", "w"] and beside.dtypes[0][1] == "vector"


def test_convert_array_column_is_returned_unchanged(spark):
    df = spark.createDataFrame([([1.0, 2.0],)], ["a"])
    assert rs.convert_vector_to_array(df, "a") is df


@pytest.mark.parametrize("value", ["x", 3])
def test_convert_rejects_other_columns(spark, value):
    df = spark.createDataFrame([(value,)], ["c"])
    with pytest.raises(
        ValueError,
        match="^Column c is not vector/array datatype, so cannot be converted to array datatype$",
    ):
        rs.convert_vector_to_array(df, "c")


def test_dot_product_column_and_frame(spark):
    df = spark.createDataFrame([([1.0, 1.0], 9.0)], ["a", "out"])
    assert df.select(rs.dot_product(df, "a", np.array([2.0, 3.0]), None, True)).head()[0] == 5.0
    replaced = rs.dot_product(df, "a", [2.0, 3.0], "out", None)
    assert replaced.columns == ["a", "out"] and replaced.head().out == 5.0
    with pytest.raises(IndexError):
        rs.dot_product(df, "a", [], "out")


def test_norm_skips_nulls_and_squares_negatives(spark):
    df = spark.createDataFrame([(3.0,), (-4.0,), (None,)], "x double")
    assert rs.norm(df, "x") == 5.0
    with pytest.raises(TypeError):
        rs.norm(df.limit(0), "x")


# ---------------------------------------------------------------------------------------
# Protected-attribute formatting


def test_format_labels_learns_map_and_applies_it(spark):
    df = spark.createDataFrame([("b",), ("a",), ("c",)], ["g"])
    out, name, ohe_map = rs.format_A(df, "g")
    assert name == "g_ohe" and "g_idx" in out.columns
    rows = {r.g: (r.g_ohe, r.g_idx) for r in out.collect()}
    assert rows == {
        "a": ([1.0, 0.0, 0.0], 0.0),
        "b": ([0.0, 1.0, 0.0], 1.0),
        "c": ([0.0, 0.0, 1.0], 2.0),
    }
    assert set(ohe_map) == {"g", "g_ohe"}
    for pos, label in ohe_map["g"].items():
        assert ohe_map["g_ohe"][pos] == rows[label][0]

    new = spark.createDataFrame([("c",), ("a",), ("d",)], ["g"])
    applied, name2, same_map = rs.format_A(new, "g", ohe_map=ohe_map)
    assert name2 == "g_ohe" and same_map is ohe_map and "g_idx" not in applied.columns
    assert [r.g_ohe for r in applied.collect()] == [[0.0, 0.0, 1.0], [1.0, 0.0, 0.0], None]
    meo, _, _ = rs.format_A(new, "g", criteria="MEO", ohe_map=ohe_map)
    assert meo.collect()[0].g_ohe == [0.0, 0.0, 1.0, 0.0, 0.0, 1.0]


@pytest.mark.parametrize(
    "values, spark_type",
    [
        (["b", "a", "c", "a"], "string"),
        ([2, 10, 1, 10], "int"),  # indexed by text: "1" < "10" < "2"
        ([0.5, 1.5, 0.5, 2.0], "double"),
    ],
)
def test_format_labels_map_holds_the_column_values(spark, values, spark_type):
    df = spark.createDataFrame([(v,) for v in values], f"g {spark_type}")
    out, _, ohe_map = rs.format_A(df, "g")
    onehot_of = {r.g: r.g_ohe for r in out.collect()}
    labels = ohe_map["g"]
    assert sorted(labels) == list(range(len(set(values))))
    assert {type(label) for label in labels.values()} == {type(values[0])}
    assert {labels[pos]: ohe_map["g_ohe"][pos] for pos in labels} == onehot_of
    # Applying the map gives every row the vector it got while learning.
    applied, _, _ = rs.format_A(df, "g", ohe_map=ohe_map)
    assert [r.g_ohe for r in applied.collect()] == [onehot_of[v] for v in values]


def test_format_labels_meo_doubles_the_one_hot(spark):
    df = spark.createDataFrame([("b",), ("a",)], ["g"])
    out, name, _ = rs.format_A(df, "g", False, "MEO")
    assert name == "g_ohe_rep" and "g_ohe" not in out.columns
    assert {r.g: r.g_ohe_rep for r in out.collect()}["a"] == [1.0, 0.0, 1.0, 0.0]


def test_format_vector_columns(spark, capsys):
    df = spark.createDataFrame([(Vectors.dense([1, 0]),), (Vectors.sparse(2, {1: 1.0}),)], ["v"])
    msp, name, ohe_map = rs.format_A(df, "v")
    assert (name, ohe_map) == ("v", None)
    assert [r.v for r in msp.collect()] == [[1.0, 0.0], [0.0, 1.0]]
    meo, name, _ = rs.format_A(df, "v", False, "MEO")
    assert name == "v_rep" and "v" in meo.columns
    assert [r.v_rep for r in meo.collect()] == [[1.0, 0.0, 1.0, 0.0], [0.0, 1.0, 0.0, 1.0]]
    assert capsys.readouterr().out == (
        "We assume that there k elements in each array, one corresponding to each group identity\n"
    )
    prob = spark.createDataFrame([(Vectors.dense([0.1, 0.2, 0.3, 0.4]),)], ["v"])
    out, name, _ = rs.format_A(prob, "v", True, "MEO")
    assert name == "v" and out.head().v == [0.1, 0.2, 0.3, 0.4]
    assert capsys.readouterr().out == (
        "We assume that there are 2k columns corresponding to group identities\n"
    )


@pytest.mark.parametrize(
    "criteria, ending",
    [("MSP", "(k elements)"), ("MEO", "(2k elements)"), ("msp", "(2k elements)")],
)
def test_format_probabilistic_labels_are_refused(spark, criteria, ending):
    df = spark.createDataFrame([("a",)], ["g"])
    with pytest.raises(ValueError) as err:
        rs.format_A(df, "g", True, criteria)
    assert str(err.value) == (
        "If Aprobabilistic is True, A should be a column of vectors of "
        "predicted probabilities " + ending
    )


# ---------------------------------------------------------------------------------------
# Group count and constraint rows


@pytest.mark.parametrize(
    "value, criteria, k",
    [([0, 1, 0], "MSP", 3), ([0, 1, 0], "MEO", 1), ([0.0] * 6, "MEO", 3), ([0.0] * 5, "MEO", 2)],
)
def test_compute_k(spark, value, criteria, k):
    df = spark.createDataFrame([(value,)], ["A"])
    assert rs.compute_k(df, "A", criteria) == k


def test_compute_k_refuses_other_criteria_and_empty_frames(spark):
    df = spark.createDataFrame([([0, 1],)], ["A"])
    with pytest.raises(UnboundLocalError, match="'k'"):
        rs.compute_k(df, "A", "msp")
    with pytest.raises(TypeError):
        rs.compute_k(df.limit(0), "A", "MSP")
    # The criterion is judged before the first value's length is taken.
    with pytest.raises(UnboundLocalError, match="'k'"):
        rs.compute_k(spark.createDataFrame([(None,)], "A array<double>"), "A", "msp")


def test_compute_F_MSP_indicators(spark):
    df = spark.createDataFrame([([1.0, 0.0],), ([1.0, 0.0],), ([0.0, 1.0],), ([1.0, 0.0],)], ["A"])
    out, cols, pA = rs.compute_F_MSP(df, "A", 2)
    assert cols == ["F_0", "F_1"]
    np.testing.assert_allclose(pA, [0.75, 0.25])
    rows = out.collect()
    np.testing.assert_allclose(
        [r.F_arr for r in rows], [[1 / 3, -1], [1 / 3, -1], [-1, 3], [1 / 3, -1]]
    )
    assert rows[2].F.toArray().tolist() == rows[2].F_arr
    avg = out.select(F.avg("F_0"), F.avg("F_1")).head()
    assert abs(avg[0]) < 1e-12 and abs(avg[1]) < 1e-12


def test_compute_F_MSP_probabilities_and_names(spark):
    df = spark.createDataFrame([([0.2, 0.8],), ([0.6, 0.4],)], ["A"])
    out, cols, pA = rs.compute_F_MSP(df, "A", F_name="G")
    assert cols == ["G_0", "G_1"] and {"G", "G_arr"} <= set(out.columns)
    np.testing.assert_allclose(pA, [0.4, 0.6])
    np.testing.assert_allclose([r.G_arr for r in out.collect()], [[-0.5, 1 / 3], [0.5, -1 / 3]])


def test_compute_F_MSP_refuses_an_empty_group_before_any_row_is_built(spark):
    df = spark.createDataFrame([([1.0, 0.0, 0.0],), ([0.0, 0.0, 1.0],)], ["A"])
    with pytest.raises(ValueError, match="^Protected group 1 has no rows") as err:
        rs.compute_F_MSP(df, "A")
    assert err.value.group == 1


MEO_ROWS = [
    (0.8, [1.0, 0.0, 1.0, 0.0]),
    (0.4, [1.0, 0.0, 1.0, 0.0]),
    (0.6, [0.0, 1.0, 0.0, 1.0]),
    (0.2, [0.0, 1.0, 0.0, 1.0]),
]


def test_compute_F_MEO_and_B(spark):
    df = spark.createDataFrame(MEO_ROWS, ["r", "A"])
    out, cols, pY, pAY = rs.compute_F_MEO(df, "r", "A", 2)
    assert cols == ["F_0_0", "F_1_0", "F_0_1", "F_1_1"]
    assert pY == pytest.approx(0.5)
    np.testing.assert_allclose(pAY, [0.2, 0.3, 0.3, 0.2])
    np.testing.assert_allclose(
        [r.F_arr for r in out.collect()],
        [
            [0.6, -0.4, 16 / 15, -1.6],
            [1.8, -1.2, 8 / 15, -0.8],
            [-0.8, 8 / 15, -1.2, 1.8],
            [-1.6, 16 / 15, -0.4, 0.6],
        ],
        atol=1e-12,
    )
    b, colsB = rs.compute_B(df, "r", "A", "B", 2)
    assert colsB == ["B_0_0", "B_1_0", "B_0_1", "B_1_1"]
    rows = b.collect()
    np.testing.assert_allclose(rows[0].B, [0.2, 0.0, 0.8, 0.0])
    np.testing.assert_allclose([r.B_1_0 for r in rows], [0, 0, 0.4, 0.8])


@pytest.mark.parametrize(
    "scores, message",
    [
        ([0.8, 0.4, 0.0, 0.0], "^Protected group 1 has an outcome rate of 0"),
        ([0.8, 0.4, 1.0, 1.0], "^Protected group 1 has an outcome rate of 1"),
    ],
)
def test_compute_F_MEO_refuses_groups_without_both_outcomes(spark, scores, message):
    df = spark.createDataFrame([(s, a) for s, (_, a) in zip(scores, MEO_ROWS)], ["r", "A"])
    with pytest.raises(ValueError, match=message):
        rs.compute_F_MEO(df, "r", "A")


def test_compute_F_MEO_refuses_an_empty_group(spark):
    rows = [(0.3, [1.0, 0.0, 1.0, 0.0]), (0.6, [1.0, 0.0, 1.0, 0.0])]
    with pytest.raises(ValueError, match="^Protected group 1 has no rows"):
        rs.compute_F_MEO(spark.createDataFrame(rows, ["r", "A"]), "r", "A")


# ---------------------------------------------------------------------------------------
# ADMM steps and score transformation


def test_cubic_step_worked_value_and_agreement_with_the_transform(spark):
    rng = np.random.default_rng(1)
    rows = [(0.75, 0.5)] + [
        (float(r), float(c)) for r, c in zip(rng.uniform(0.01, 0.99, 40), rng.normal(0, 2, 40))
    ]
    df = spark.createDataFrame(rows, ["r", "c"])
    rho = 1.0
    df = df.withColumn("mu", rs.solve_mu_cubic(df["r"], rho, df["c"]))
    out = rs.transform_scores(df, "r", "mu").collect()
    assert out[0].mu == pytest.approx(1.0)
    for row in out:
        t = rho * (row.mu - row.c)
        assert 0 < t < 1
        assert t == pytest.approx(row.r_transformed, abs=1e-7)


def test_cubic_step_with_zero_rho_fails_on_the_host(spark):
    df = spark.createDataFrame([(0.5, 0.0)], ["r", "c"])
    with pytest.raises(ZeroDivisionError):
        rs.solve_mu_cubic(df["r"], 0, df["c"])


def test_lasso_step_matches_spark_linear_regression(spark):
    from pyspark.ml.regression import LinearRegression

    rng = np.random.default_rng(5)
    X = rng.normal(size=(200, 3))
    y = X @ np.array([1.0, -0.5, 0.05]) + rng.normal(0, 0.1, 200)
    df = spark.createDataFrame([(Vectors.dense(x), float(t)) for x, t in zip(X, y)], ["F", "c"])
    coef = rs.optimize_lambda_Lasso(df, 0.02, 0.2, "F", "c")
    assert isinstance(coef, DenseVector) and len(coef) == 3
    lr = LinearRegression(
        featuresCol="F",
        labelCol="c",
        regParam=0.1,
        elasticNetParam=1.0,
        fitIntercept=False,
        standardization=False,
    ).fit(df)
    np.testing.assert_allclose(coef.toArray(), lr.coefficients.toArray(), atol=1e-4)
    assert coef[2] == 0.0  # the small coefficient is cut by the penalty


@pytest.mark.parametrize("bad", [None, float("nan")])
def test_lasso_step_refuses_missing_or_nan_labels(spark, bad):
    # Spark's fit refuses such labels; they must not drop out of the sums unnoticed.
    rows = [
        (Vectors.dense([1.0, 0.0]), 1.0),
        (Vectors.dense([0.0, 1.0]), bad),
        (Vectors.dense([1.0, 1.0]), 0.5),
    ]
    df = spark.createDataFrame(rows, ["F", "c"])
    with pytest.raises(ValueError, match="finite value in every row of columns F and c"):
        rs.optimize_lambda_Lasso(df, 0.02, 0.2, "F", "c")


@pytest.mark.parametrize(
    "r, mu, expected",
    [
        (0.3, 0.0, 0.3),
        (0.3, -0.0, 0.3),
        (0.75, 1.0, 0.5),
        (1.0, 0.5, 1.0),
        (1.0, 2.0, 0.5),
        (0.0, -0.5, 0.0),
        (0.0, -2.0, 0.5),
        # Tiny mu: r + mu * r * (r - 1) to first order; the cancelling form gave 0.25 for the first.
        (0.2, 4.4e-16, 0.2),
        (0.6, -1e-12, 0.6 + 2.4e-13),
        (0.5, 1e-9, 0.5 - 2.5e-10),
    ],
)
def test_transform_scores_values(spark, r, mu, expected):
    df = spark.createDataFrame([(r, mu)], "r double, mu double")
    out = rs.transform_scores(df, "r", "mu").head().r_transformed
    assert out == pytest.approx(expected, rel=1e-15, abs=1e-16)


def test_transform_scores_is_the_root_of_the_quadratic(spark):
    rng = np.random.default_rng(2)
    rows = [(float(r), float(m)) for r, m in zip(rng.uniform(0, 1, 60), rng.normal(0, 5, 60))]
    rows.append((0.4, None))
    df = spark.createDataFrame(rows, "r double, mu double").withColumn("r_transformed", F.lit(9.0))
    out = rs.transform_scores(df, "r", "mu")
    assert out.columns == ["r", "mu", "r_transformed"]
    for row in out.collect():
        if row.mu is None:
            assert row.r_transformed == row.r
            continue
        t = row.r_transformed
        assert -1e-12 <= t <= 1 + 1e-12
        assert row.mu * t * t - (1 + row.mu) * t + row.r == pytest.approx(0, abs=1e-9)


# ---------------------------------------------------------------------------------------
# Dual ADMM solver


@pytest.mark.parametrize("criteria", ["MSP", "MEO"])
def test_solver_follows_the_admm_iteration(spark, biased, checkpoint_dir, criteria):
    dfA, name, _ = rs.format_A(biased, "A", False, criteria)
    rows = dfA.select("r", name).collect()
    # The cap lies above convergence, so the iteration at which the stopping rule holds is compared.
    cap = 60
    expected, expected_it = reference_admm(
        [x.r for x in rows], [x[name] for x in rows], 0.02, criteria, 0.2, 1e-4, 1e-5, cap
    )
    lambdat, it = rs.solve_dual_ADMM_cubic(dfA, "r", name, 0.02, criteria, iterMax=cap)
    assert expected_it < cap
    assert it == expected_it
    assert len(lambdat) == (3 if criteria == "MSP" else 6)
    np.testing.assert_allclose(lambdat, expected, rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize(
    "kwargs, steps, line",
    [
        ({"tolAbs": 1e9}, 0, None),
        ({"iterMax": 0}, 0, "Maximum number of iterations reached (0). Try increasing iterMax.\n"),
        (
            {"iterMax": 3, "tolAbs": 0, "tolRel": 0},
            3,
            "Maximum number of iterations reached (3). Try increasing iterMax.\n",
        ),
        ({"iterMax": 2.5, "tolAbs": 0, "tolRel": 0}, 3, None),
        (
            {"iterMax": 2.0, "tolAbs": 0, "tolRel": 0},
            2,
            "Maximum number of iterations reached (2.0). Try increasing iterMax.\n",
        ),
    ],
)
def test_solver_iteration_cap(spark, biased, checkpoint_dir, capsys, kwargs, steps, line):
    dfA, name, _ = rs.format_A(biased, "A")
    capsys.readouterr()
    _, it = rs.solve_dual_ADMM_cubic(dfA, "r", name, 0.02, "MSP", **kwargs)
    assert it == steps
    assert capsys.readouterr().out == (line or "")


def test_solver_checkpoints_only_its_columns_and_removes_them(spark, biased, checkpoint_dir):
    foreign = checkpoint_dir / "keep.txt"
    foreign.write_text("not the solver's")
    dfA, name, _ = rs.format_A(biased.withColumn("wide", F.lit("x" * 50)), "A")
    before = list(dfA.columns)
    real = DataFrame.localCheckpoint
    seen = []

    def spy(self, *args, **kwargs):
        seen.append(list(self.columns))
        return real(self, *args, **kwargs)

    held = persistent_rdds(spark)
    with mock.patch.object(DataFrame, "localCheckpoint", spy):
        rs.solve_dual_ADMM_cubic(dfA, "r", name, 0.02, "MSP", iterMax=3, tolAbs=0, tolRel=0)
    # One working state per step, each released once the solve is done with it.
    assert seen == [["r", "A", "u", "mu"]] + [["r", "f0", "f1", "f2", "u", "mu"]] * 3
    assert persistent_rdds(spark) == held
    assert dfA.columns == before
    assert rdd_dirs(checkpoint_dir) == [] and foreign.read_text() == "not the solver's"


def test_solver_removes_its_checkpoints_when_it_fails(spark, biased, checkpoint_dir):
    dfA, name, _ = rs.format_A(biased, "A")
    real = DataFrame.localCheckpoint
    calls = []

    def failing(self, *args, **kwargs):
        # The third state's job fails once its blocks are registered.
        calls.append(1)
        if len(calls) == 3:
            self = self.withColumn("mu", F.raise_error(F.lit("boom")))
        return real(self, *args, **kwargs)

    held = persistent_rdds(spark)
    with mock.patch.object(DataFrame, "localCheckpoint", failing):
        with pytest.raises(Exception, match="boom"):
            rs.solve_dual_ADMM_cubic(dfA, "r", name, 0.02, "MSP", iterMax=5, tolAbs=0, tolRel=0)
    assert len(calls) == 3 and rdd_dirs(checkpoint_dir) == []
    assert persistent_rdds(spark) == held


# A score outside [0, 1] or a null one leaves some rows without a real mu: the solve must fail,
# not end as if converged on the other rows.
OUT_OF_RANGE = "CASE WHEN r > 0.8 THEN 1.5 ELSE r END"
NULL_SCORE = "CASE WHEN r > 0.8 THEN NULL ELSE r END"


@pytest.mark.parametrize(
    "kwargs, score, error, text",
    [
        ({"criteria": "msp"}, None, UnboundLocalError, "'k'"),
        ({"rho": 0}, None, ZeroDivisionError, None),
        ({}, OUT_OF_RANGE, ValueError, "no finite mu in some rows: the scores in column r must be"),
        ({}, NULL_SCORE, ValueError, "no finite mu in some rows"),
    ],
)
def test_solver_refusals(spark, biased, checkpoint_dir, kwargs, score, error, text):
    frame = biased if score is None else biased.withColumn("r", F.expr(score))
    dfA, name, _ = rs.format_A(frame, "A")
    args = {"epsilon": 0.02, "criteria": "MSP", **kwargs}
    with pytest.raises(error, match=text):
        rs.solve_dual_ADMM_cubic(dfA, "r", name, **args)
    assert rdd_dirs(checkpoint_dir) == []


def test_solver_ignores_y_and_stale_working_columns(spark, biased, checkpoint_dir):
    dfA, name, _ = rs.format_A(biased, "A")
    plain, _ = rs.solve_dual_ADMM_cubic(dfA, "r", name, 0.02, "MSP", iterMax=4)
    stale = dfA.withColumn("u", F.lit(5.0)).withColumn("mu", F.lit(-1.0))
    other, _ = rs.solve_dual_ADMM_cubic(stale, "r", name, 0.02, "MSP", y="anything", iterMax=4)
    np.testing.assert_allclose(plain, other)
    assert not any(math.isnan(x) for x in plain)
