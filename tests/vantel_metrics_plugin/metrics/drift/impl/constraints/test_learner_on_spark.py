"""Constraint learning on real Spark tables: counts gathered for all columns at once equal
those of one query per column, one snapshot of the input, bounded histograms, literal names."""

import gc
import json
import math
import random

import pandas as pd
import pytest
from pyspark.sql import functions as F
from vantel_metrics_plugin.metrics.drift.impl.constraints.catcat_frequency_constraint import (
    CatCatFrequencyConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.constraints.categorical_frequency_constraint import (
    CategoricalFrequencyConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.constraints.catnum_bounds_constraint import (
    CategoricalNumericBoundsConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.constraints.column import DataColumn
from vantel_metrics_plugin.metrics.drift.impl.constraints.numeric_bounds_constraint import (
    NumericBoundsConstraint,
)
from vantel_metrics_plugin.metrics.drift.impl.util.constants import ColumnType, ConstraintName

from vantel_metrics_plugin.metrics.drift.impl.constraints import learner as L

pytestmark = pytest.mark.spark

KIND_CLASS = {
    ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT: CategoricalFrequencyConstraint,
    ConstraintName.NUMERIC_BOUNDS_CONSTRAINT: NumericBoundsConstraint,
    ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT: CategoricalNumericBoundsConstraint,
    ConstraintName.CAT_CAT_FREQUENCY_CONSTRAINT: CatCatFrequencyConstraint,
}


def learn(frame, features, categorical, two_column=True, **kw):
    lrn = L.TableConstraintLearner(frame, features, categorical, lambda status: None)
    cs = lrn.learn_constraints(
        enable_two_col_learner=two_column,
        categorical_unique_threshold=0.8,
        max_distinct_categories=1000,
        **kw,
    )
    return lrn, cs


def relearned(constraint, cs, frame, total_rows):
    """The constraint learned again on its own, by one Spark query of its own."""
    again = KIND_CLASS[constraint.name]()
    cols = [cs.columns[c] for c in constraint.columns]
    if len(cols) == 1:
        again.learn_constraints(cols[0], frame)
    else:
        again.learn_constraints(
            source_column=cols[0], target_column=cols[1], training_data=frame, total_rows=total_rows
        )
    return again


# Awkward names (dots, backquotes, blanks, non-ASCII) and awkward values (nulls, NaN, -0.0).
NAMES = {
    "colour": "col.0",
    "flag": "a`b",
    "level": "with blank",
    "ratio": "größe",
    "amount": "amount",
    "count": "count",
    # continuous numeric columns: summaries, quantiles and buckets read these names as text
    "width": "size.cm",
    "weight": "w`t",
    "price": "unit price",
}


def awkward_rows(n=1200):
    rows = []
    for i in range(n):
        rows.append(
            (
                # never "x" where the flag is set: a rare pair
                None if i % 17 == 0 else "yz"[i % 2] if i % 5 == 0 else "xyz"[i % 3],
                i % 5 == 0,
                None if i % 13 == 0 else i % 4,
                [float("nan"), -0.0, 0.0, 0.5, 1.5][i % 5],
                None if i % 11 == 0 else float("nan") if i % 19 == 0 else i * 1.25 + (i % 7) * 0.5,
                i % 6 * 10 + (i % 9),
                i * 0.75 + 3.0,
                (i * 37) % 1000 * 1000,
                None if i % 23 == 0 else i / 7.0,
            )
        )
    return rows


@pytest.fixture(scope="module")
def awkward(spark):
    schema = ", ".join(
        f"`{NAMES[k].replace('`', '``')}` {t}"
        for k, t in [
            ("colour", "string"),
            ("flag", "boolean"),
            ("level", "int"),
            ("ratio", "double"),
            ("amount", "double"),
            ("count", "long"),
            ("width", "double"),
            ("weight", "long"),
            ("price", "double"),
        ]
    )
    return spark.createDataFrame(awkward_rows(), schema)


def test_counts_of_one_aggregation_equal_one_query_per_column(awkward):
    features = list(NAMES.values())
    lrn, cs = learn(awkward, features, [NAMES["colour"], NAMES["flag"]])
    kinds = {c.name for c in cs.constraints.values()}
    assert kinds == set(KIND_CLASS), kinds
    for key in ("width", "weight", "price"):
        assert cs.columns[NAMES[key]].dtype is ColumnType.NUMERIC_CONTINUOUS
        assert bounds_of(cs, NAMES[key]).content["ranges"]
    assert {n for c in cs.constraints.values() for n in c.columns} >= set(NAMES.values())
    # a new frame object over the same rows: no counts prepared for it
    fresh = lrn.training_data.select("*")
    for ct in cs.constraints.values():
        assert relearned(ct, cs, fresh, 1200).to_json() == ct.to_json(), ct.id
    for name, column in cs.columns.items():
        alone = DataColumn(name, column.dtype)
        alone.summary, alone.skip_learning = column.summary, column.skip_learning
        alone.approx_count_distinct = column.approx_count_distinct
        alone.compute_stats(awkward, 1200)
        assert alone.to_json() == column.to_json()
        if hasattr(column, "value_counts"):
            assert alone.value_counts.to_dict() == column.value_counts.to_dict()
            assert list(alone.value_counts.index) == list(column.value_counts.index)
            assert alone.value_counts.index.name == name
    # the -0.0 and 0.0 of the training column are one category; NaN is none
    ratio = cs.columns[NAMES["ratio"]].value_counts.to_dict()
    assert ratio == {0.0: 480, 0.5: 240, 1.5: 240}
    json.dumps(cs.to_json())


def test_learned_set_checks_records_under_awkward_names(awkward):
    features = list(NAMES.values())
    _, cs = learn(awkward, features, [NAMES["colour"], NAMES["flag"]])
    # training rows without missing values (and without -0.0, a matter of the check)
    seen = [
        r
        for r in awkward_rows()[1:40]
        if None not in r
        and not any(isinstance(v, float) and (math.isnan(v) or math.copysign(1, v) < 0) for v in r)
    ][:3]
    outlier = ("q", False, 9, 7.0, 1e9, 99, -5e6, 10**12, 1e9)
    payload = pd.DataFrame(seen + [outlier], columns=features)
    result = pd.DataFrame(0, index=payload.index, columns=list(cs.constraints), dtype="int64")
    for ct in cs.constraints.values():
        ct.check_violations(payload, result)
    assert result.loc[:2].sum().sum() == 0 and result.loc[3].sum() > 0


def random_frame(spark, rows):
    """A frame whose values differ in every Spark action that computes them."""
    draw = F.udf(lambda i: random.random() * 100.0, "double").asNondeterministic()
    return spark.range(rows).select(
        draw("id").alias("x"), (F.col("id") % 3).cast("string").alias("c")
    )


def test_learning_reads_one_snapshot_and_releases_it(spark):
    frame = random_frame(spark, 3000)
    _, cs = learn(frame, ["x", "c"], ["c"])
    ranges = cs.constraints[
        next(
            k
            for k, c in cs.constraints.items()
            if c.name is ConstraintName.NUMERIC_BOUNDS_CONSTRAINT
        )
    ]
    assert sum(ranges.content["ranges"].values()) == 3000
    assert not frame.storageLevel.useMemory and not frame.storageLevel.useDisk

    # a failing run releases its snapshot too
    def fail(status):
        if "Column Stats" in status:
            raise RuntimeError("callback failed")

    lrn = L.TableConstraintLearner(frame, ["x", "c"], ["c"], fail)
    assert frame.storageLevel.useMemory or frame.storageLevel.useDisk
    with pytest.raises(RuntimeError, match="callback failed"):
        lrn.learn_constraints(True, 0.8, 1000)
    assert not frame.storageLevel.useMemory and not frame.storageLevel.useDisk

    # a frame the caller persisted stays persisted
    mine = random_frame(spark, 500).persist()
    try:
        learn(mine, ["x", "c"], ["c"])
        assert mine.storageLevel.useMemory or mine.storageLevel.useDisk
    finally:
        mine.unpersist()


def bounds_of(cs, name):
    return next(
        c
        for c in cs.constraints.values()
        if c.name is ConstraintName.NUMERIC_BOUNDS_CONSTRAINT and c.columns == [name]
    )


@pytest.mark.parametrize(
    "values,type_name,buckets,lowest_bucket_rows",
    [
        # one outlier far from the bulk: the rule would ask for millions of buckets
        ([i / 1000 for i in range(999)] + [1e5], "double", 10000, 999),
        ([i / 1000 for i in range(999)] + [1e9], "double", 10000, 999),
        ([i % 500 for i in range(999)] + [10**9], "long", 10000, 999),
        ([i % 500 for i in range(999)] + [2**62], "long", 10000, 999),
    ],
)
def test_histogram_buckets_are_bounded(spark, values, type_name, buckets, lowest_bucket_rows):
    frame = spark.createDataFrame([(v,) for v in values], f"v {type_name}")
    _, cs = learn(frame, ["v"], [], two_column=False)
    column = cs.columns["v"]
    assert column.dtype is ColumnType.NUMERIC_CONTINUOUS
    assert len(column.splits) - 1 <= buckets
    ranges = bounds_of(cs, "v").content["ranges"]
    assert list(ranges.values()) == [lowest_bucket_rows, 1]


def test_a_wide_bigint_column_learns_and_holds_its_own_rows(spark):
    # Values 2**62 either side: edges stepped in doubles once stopped short of the largest one.
    rows = [(v, "ab"[i % 2]) for i, v in enumerate([i % 100 for i in range(200)])]
    rows += [(-(2**62), "a"), (2**62, "b")]
    frame = spark.createDataFrame(rows, "v bigint, c string")
    _, cs = learn(frame, ["v", "c"], ["c"], two_column=False)
    splits = cs.columns["v"].splits
    assert float(splits[0]) <= -(2.0**62) and float(splits[-1]) >= 2.0**62
    payload = pd.DataFrame(rows, columns=["v", "c"])
    result = pd.DataFrame(0, index=payload.index, columns=list(cs.constraints), dtype="int64")
    for ct in cs.constraints.values():
        ct.check_violations(payload, result)
    assert result.to_numpy().sum() == 0


@pytest.mark.parametrize("type_name", ["double", "float"])
def test_infinities_are_left_out_like_missing_values(spark, type_name):
    base = [float(i % 97) * 1.5 for i in range(600)]
    with_inf = base[:]
    with_inf[5], with_inf[50] = float("inf"), float("-inf")
    without = base[:]
    without[5] = without[50] = None
    learned = []
    for vals in (with_inf, without):
        frame = spark.createDataFrame(
            [(v, "ab"[i % 2]) for i, v in enumerate(vals)], f"v {type_name}, c string"
        )
        learned.append(learn(frame, ["v", "c"], ["c"])[1])
    # the distinct count alone sees the infinities
    records = [
        {k: v for k, v in cs.columns["v"].to_json().items() if k != "approx_count_distinct"}
        for cs in learned
    ]
    assert records[0] == records[1]
    assert math.isfinite(learned[0].columns["v"].max)
    assert [c.to_json() for c in learned[0].constraints.values()] == [
        c.to_json() for c in learned[1].constraints.values()
    ]


def test_a_learner_dropped_before_learning_releases_its_snapshot(spark):
    frame = random_frame(spark, 100)
    lrn = L.TableConstraintLearner(frame, ["x", "c"], ["c"], lambda status: None)
    assert frame.storageLevel.useMemory or frame.storageLevel.useDisk
    del lrn
    gc.collect()
    assert not frame.storageLevel.useMemory and not frame.storageLevel.useDisk


def spark_jobs_of(spark, group, fn):
    sc = spark.sparkContext
    sc.setJobGroup(group, group)
    try:
        fn()
    finally:
        sc.setLocalProperty("spark.jobGroup.id", None)
    return len(sc.statusTracker().getJobIdsForGroup(group))


def test_spark_jobs_do_not_grow_with_columns_or_pairs(spark):
    def table(width):
        cols = []
        for k in range(width):
            cols.append((F.col("id") % (3 + k)).cast("string").alias(f"c{k}"))
            # NaN in every continuous column: its summary is taken over finite values
            cols.append(
                F.when(F.col("id") % 50 == k, float("nan"))
                .otherwise(F.col("id") * (k + 1) * 0.37)
                .alias(f"x{k}")
            )
        return spark.range(600).select(*cols)

    jobs = []
    for width in (2, 5):
        frame = table(width)
        names = frame.columns
        cats = [c for c in names if c.startswith("c")]
        jobs.append(
            spark_jobs_of(
                spark,
                f"learn-width-{width}",
                lambda frame=frame, names=names, cats=cats: learn(frame, names, cats),
            )
        )
    assert jobs[0] == jobs[1], jobs
