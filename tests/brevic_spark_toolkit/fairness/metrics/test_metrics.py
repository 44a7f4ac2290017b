"""Spark fairness computations: counting utilities, base rate, statistical parity difference and
smoothed empirical differential fairness."""

import itertools
import math
from unittest import mock

import numpy as np
import pytest

from brevic_spark_toolkit.fairness.metrics import metrics, utils

MODULE = "brevic_spark_toolkit.fairness.metrics.metrics"


@pytest.fixture(scope="module")
def groups(spark):
    # g=A: 3 rows, 1 favourable (rate 1/3); g=B: 2 rows, 1 favourable (1/2); weights 2,1,1 on A.
    return spark.createDataFrame(
        [("A", 1, 2.0), ("A", 0, 1.0), ("A", 0, 1.0), ("B", 1, 1.0), ("B", 0, 1.0)], ["g", "y", "w"]
    )


def prepared(df, weights=None):
    return utils.select_df_cols(df, ["g"], "y", weights)


# --- counting utilities ---------------------------------------------------------------------


def test_select_df_cols_supplies_equal_weights(groups):
    frame, weights = prepared(groups)
    assert set(frame.columns) == {"g", "y", weights}
    assert {r[weights] for r in frame.collect()} == {1}
    frame, weights = prepared(groups, "w")
    assert weights == "w" and frame.columns == ["g", "y", "w"]


@pytest.mark.parametrize(
    "condition, total, favourable",
    [
        (None, 5, 2),
        ([{"g": "A"}], 3, 1),
        ([{"g": "A"}, {"g": "B"}], 5, 2),
        ([{"g": "C"}], 0, 0),
    ],
)
def test_counters_per_row_columns_sum_to_aggregate(groups, condition, total, favourable):
    frame, w = prepared(groups)
    assert utils.compute_num_instances(frame, w, condition=condition, aggregate=True) == total
    assert (
        utils.compute_num_pos_neg(frame, "y", w, 1, condition=condition, aggregate=True)
        == favourable
    )
    rows = utils.compute_num_instances(frame, w, condition=condition)
    rows = utils.compute_num_pos_neg(rows, "y", w, 1, condition=condition)
    assert rows.columns == frame.columns + ["compute_num_instances", "compute_num_pos_neg"]
    sums = rows.groupBy().sum("compute_num_instances", "compute_num_pos_neg").first()
    assert tuple(sums) == (total, favourable)


def test_null_condition_value_matches_null_rows(spark):
    df = spark.createDataFrame([(None, 1), (None, 0), ("A", 1)], "g string, y int")
    frame, w = prepared(df)
    assert utils.compute_num_instances(frame, w, condition=[{"g": None}], aggregate=True) == 2


# --- base rate and statistical parity difference ---------------------------------------------


def test_base_rate(groups):
    frame, w = prepared(groups)
    assert metrics.base_rate(frame, "y", 1, w, [{"g": "A"}]) == pytest.approx(1 / 3)
    assert metrics.base_rate(frame, "y", 1, w, None) == pytest.approx(2 / 5)
    assert metrics.base_rate(frame, "y", 0, w, [{"g": "B", "y": 0}]) == 1.0
    assert metrics.base_rate(frame, "y", 1, w, [{"g": "B", "y": 0}]) == 0.0
    # Weights 2, 1, 1 with the first row alone favourable: 2 / 4.
    frame, w = prepared(groups, "w")
    assert metrics.base_rate(frame, "y", 1, w, [{"g": "A"}]) == 0.5


def test_statistical_parity_difference(groups):
    a, b = [{"g": "A"}], [{"g": "B"}]
    spd = metrics.statistical_parity_difference
    assert spd(groups, ["g"], "y", 1, a, b, None) == pytest.approx(1 / 3 - 1 / 2)
    assert spd(groups, ["g"], "y", 1, b, a, None) == pytest.approx(1 / 2 - 1 / 3)
    assert spd(groups, ["g"], "y", 1, a, a, None) == 0
    assert spd(groups, ["g"], "y", 1, a, b, sample_weights_name="w") == pytest.approx(0.5 - 0.5)
    with pytest.raises(ZeroDivisionError):
        spd(groups, ["g"], "y", 1, [{"g": "C"}], b, None)
    with pytest.raises(TypeError):
        spd(groups, ["g"], "y", 1, a, b)


def test_statistical_parity_counts_in_documented_order(groups):
    calls = []

    def spy(name):
        real = getattr(utils, name)

        def counted(*args, **kwargs):
            calls.append((name, kwargs["condition"][0]["g"]))
            return real(*args, **kwargs)

        return counted

    with (
        mock.patch(f"{MODULE}.compute_num_pos_neg", spy("compute_num_pos_neg")),
        mock.patch(f"{MODULE}.compute_num_instances", spy("compute_num_instances")),
    ):
        value = metrics.statistical_parity_difference(
            groups, ["g"], "y", 1, [{"g": "A"}], [{"g": "B"}], None
        )
    assert value == pytest.approx(-1 / 6)
    assert calls == [
        ("compute_num_pos_neg", "A"),
        ("compute_num_instances", "A"),
        ("compute_num_pos_neg", "B"),
        ("compute_num_instances", "B"),
    ]


@pytest.mark.parametrize(
    "result, error", [((1, 2, 3), ValueError), ((1,), ValueError), (None, TypeError)]
)
def test_prepared_frame_must_be_a_pair(groups, result, error):
    counter = mock.Mock()
    with (
        mock.patch(f"{MODULE}.select_df_cols", return_value=result),
        mock.patch(f"{MODULE}.compute_num_instances", counter),
    ):
        with pytest.raises(error):
            metrics.statistical_parity_difference(
                groups, ["g"], "y", 1, [{"g": "A"}], [{"g": "B"}], None
            )
        with pytest.raises(error):
            metrics.smoothed_empirical_differential_fairness(groups, ["g"], "y", 1)
    counter.assert_not_called()


# --- smoothed empirical differential fairness ------------------------------------------------


def test_two_groups_example(spark):
    df = spark.createDataFrame([("A", 1), ("A", 0), ("A", 0), ("B", 1)], ["g", "y"])
    frame, w = prepared(df)
    sbr = metrics._smoothed_base_rates(frame, ["g"], "y", 1, w)
    assert sbr.dtype == np.float64
    assert sorted(sbr) == [0.375, 0.75]
    epsilon = metrics.smoothed_empirical_differential_fairness(df, ["g"], "y", 1)
    assert isinstance(epsilon, np.float64)
    assert epsilon == pytest.approx(math.log(2.5))
    assert df.columns == ["g", "y"]


def test_intersectional_groups_and_weights(spark):
    rows = [(a, b, y) for a in "xy" for b in (0, 1) for y in (0, 1)] + [("x", 0, 1)] * 2
    df = spark.createDataFrame(rows, ["a", "b", "y"])
    frame, w = utils.select_df_cols(df, ["a", "b"], "y", None)
    sbr = metrics._smoothed_base_rates(frame, ["a", "b"], "y", 1, w)
    # Four groups; (x, 0) has 3 favourable of 4, the others 1 of 2.
    assert sorted(sbr) == pytest.approx([0.5, 0.5, 0.5, 3.5 / 5])
    expected = max(abs(math.log(0.7) - math.log(0.5)), abs(math.log(0.3) - math.log(0.5)))
    assert metrics.smoothed_empirical_differential_fairness(
        df, ["a", "b"], "y", 1
    ) == pytest.approx(expected)
    # Same groups, each group weighted to equal favourable shares: epsilon 0.
    weighted = df.selectExpr(
        "*", "CASE WHEN a = 'x' AND b = 0 AND y = 1 THEN 1D / 3 ELSE 1D END AS w"
    )
    epsilon = metrics.smoothed_empirical_differential_fairness(weighted, ["a", "b"], "y", 1, "w")
    assert epsilon == pytest.approx(0.0, abs=1e-12)


def test_many_groups_keep_counts_paired(spark):
    # 12 groups whose sizes and favourable counts all differ: a mix-up of positions shows.
    rows = [(g, int(i < g)) for g in range(12) for i in range(g + 2)]
    df = spark.createDataFrame(rows, ["g", "y"])
    frame, w = utils.select_df_cols(df, ["g"], "y", None)
    sbr = metrics._smoothed_base_rates(frame, ["g"], "y", 1, w, concentration=2.0)
    expected = sorted((g + 1) / (g + 2 + 2) for g in range(12))
    assert sorted(sbr) == pytest.approx(expected)


def test_null_protected_value_is_its_own_group(spark):
    df = spark.createDataFrame([(None, 1), (None, 1), ("A", 0), ("A", 1)], "g string, y int")
    frame, w = prepared(df)
    sbr = metrics._smoothed_base_rates(frame, ["g"], "y", 1, w, 0.0)
    assert sorted(sbr) == [0.5, 1.0]


@pytest.mark.parametrize(
    "rows, concentration, check",
    [
        ([("A", 1), ("A", 1), ("B", 1), ("B", 1)], 1.0, lambda e: e == 0.0),
        # Smoothing keeps a group without favourable records away from a rate of 0.
        ([("A", 0), ("A", 0), ("B", 1), ("B", 0)], 1.0, math.isfinite),
        ([("A", 0), ("A", 0), ("B", 1), ("B", 0)], 0.0, lambda e: math.isinf(e) or math.isnan(e)),
    ],
)
def test_epsilon_limits(spark, rows, concentration, check):
    df = spark.createDataFrame(rows, ["g", "y"])
    assert check(
        metrics.smoothed_empirical_differential_fairness(df, ["g"], "y", 1, None, concentration)
    )


def test_sed_failures(spark):
    df = spark.createDataFrame([("A", 1), ("A", 0)], ["g", "y"])
    counter = mock.Mock(side_effect=utils.compute_num_instances)
    negative = pytest.raises(ValueError, match="^Concentration parameter must be non-negative.$")
    with mock.patch(f"{MODULE}.compute_num_instances", counter), negative:
        metrics.smoothed_empirical_differential_fairness(df, ["g"], "y", 1, concentration=-0.5)
    counter.assert_not_called()
    with pytest.raises(ValueError, match="empty sequence"):
        metrics.smoothed_empirical_differential_fairness(df, ["g"], "y", 1)
    with pytest.raises(IndexError):
        metrics.smoothed_empirical_differential_fairness(df.limit(0), ["g"], "y", 1)
    with pytest.raises(Exception, match="missing|cannot be resolved|UNRESOLVED"):
        metrics.smoothed_empirical_differential_fairness(df, ["missing"], "y", 1)


def epsilon_of(groups, sbr):
    with mock.patch(f"{MODULE}._smoothed_base_rates", return_value=np.array(sbr, dtype=float)):
        return metrics.smoothed_empirical_differential_fairness(groups, ["g"], "y", 1)


@pytest.mark.parametrize(
    "rates",
    [
        [0.0, 0.0, 0.5],  # two groups without favourable records: ln 0 - ln 0 is NaN
        [0.2, float("nan"), 0.4],  # a group of weight 0
    ],
)
def test_nan_pair_makes_epsilon_nan_in_any_order(groups, rates):
    for order in itertools.permutations(rates):
        assert math.isnan(epsilon_of(groups, list(order))), order


def test_pair_takes_favourable_ratio_when_unfavourable_is_nan(groups):
    # Two all-favourable groups: the unfavourable log-ratio is NaN, the favourable one 0.
    for order in itertools.permutations([1.0, 1.0, 0.5]):
        assert epsilon_of(groups, list(order)) == math.inf
    assert epsilon_of(groups, [1.0, 1.0]) == 0.0
    assert epsilon_of(groups, [0.25, 0.5]) == pytest.approx(math.log(2))
    assert epsilon_of(groups, [0.9, 0.5]) == pytest.approx(math.log(5))
