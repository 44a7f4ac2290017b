"""Constraint learner: driver, numeric summary, column statistics and the two learning phases."""

import logging
import math
import re
from types import SimpleNamespace
from unittest import mock

import pandas as pd
import pytest
from pyspark.sql.types import StringType, StructField, StructType
from vantel_metrics_plugin.metrics.drift.impl.constraints.entity import TableConstraintSet
from vantel_metrics_plugin.metrics.drift.impl.util.constants import (
    ColumnType,
    ConstraintKind,
    ConstraintName,
)

from vantel_metrics_plugin.metrics.drift.impl.constraints import learner as L

LOGGER = "vantel_metrics_plugin.metrics.drift.impl.constraints.learner"
CAT, DISC, CONT = ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE, ColumnType.NUMERIC_CONTINUOUS


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)

    def lines():
        recs = [r for r in caplog.records if r.name == LOGGER]
        assert all(r.levelno == logging.INFO for r in recs)
        return [r.getMessage() for r in recs]

    return lines


class Statuses(list):
    def __call__(self, **kwargs):
        assert list(kwargs) == ["status"] and kwargs["status"].startswith("Data Drift: ")
        self.append(kwargs["status"])


# ------------------------------------------------------------------------------------------
# Numeric summary (fed a crafted Spark summary)

STATS = ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max"]


class FakeConf(dict):
    """A session's settings, as the frame conversion reads and restores them."""

    def get(self, key, default=None):
        return dict.get(self, key, default)

    def set(self, key, value):
        self[key] = value

    def unset(self, key):
        self.pop(key, None)


class FakeFrame:
    """Stands in for a Spark frame whose `summary()` collects to `rows`."""

    def __init__(self, rows):
        self.rows, self.selected = rows, None
        self.sparkSession = SimpleNamespace(conf=FakeConf())
        self.schema = StructType([StructField(name, StringType()) for name in ["summary", *rows]])

    def select(self, *cols):
        self.selected = cols
        return self

    def summary(self):
        return self

    def toPandas(self):
        data = {"summary": STATS}
        data.update({k: [str(v) for v in vals] for k, vals in self.rows.items()})
        return pd.DataFrame(data)


def summary_of(rows):
    lrn = L.TableConstraintLearner.__new__(L.TableConstraintLearner)
    lrn.training_data = FakeFrame(rows)
    lrn.numerical_columns = list(rows)
    return lrn._TableConstraintLearner__compute_summary_df()


def test_summary_derived_rows_and_two_tables(logs):
    df = summary_of({"a": [8, 5, 2.5, 1, 2, 4, 6, 9], "b": [4, 1, 0, 3, 3, 3, 3, 3]})
    assert list(df.columns) == ["a", "b"]
    assert list(df.index) == STATS + ["width", "iqr", "bin_width", "bins", "expected"]
    assert (df.dtypes == "float64").all()
    a = df["a"]
    assert (a["width"], a["iqr"], a["bin_width"], a["bins"], a["expected"]) == (
        8.0,
        4.0,
        1.3333333333333333,
        6.0,
        0.0,
    )
    b = df["b"]  # constant column
    assert (b["width"], b["iqr"], b["bin_width"]) == (0.0, 0.0, 0.0)
    assert math.isnan(b["bins"]) and math.isnan(b["expected"])
    first, second = logs()
    assert first.startswith("\n") and "bin_width" in first and "bins" not in first
    assert "expected" in second and second.count("\n") > first.count("\n")


def test_summary_quartiles_equal_and_empty_column():
    df = summary_of({"q": [10, 5, 1, 0, 3, 3, 3, 9], "e": [0] + ["NaN"] * 7})
    assert math.isinf(df["q"]["bins"]) and df["q"]["expected"] == 0.0
    assert df["e"]["count"] == 0 and df["e"].drop("count").isna().all()


@pytest.mark.parametrize(
    "width,quotient,expected",
    [(1.6, 0.5, 0.0), (0.32, 2.5, 2.0), (8 / 15, 1.5, 2.0), (0.8, 1.0, 1.0)],
)
def test_summary_expected_rounds_halves_to_even(width, quotient, expected):
    # count 8 and iqr 3 give bin_width 1.0 exactly, so bins equals the width
    df = summary_of({"c": [8, 0, 0, 0, 0, 0, 3, width]})
    assert df["c"]["bin_width"] == 1.0
    assert 8 / (10 * df["c"]["bins"]) == quotient
    assert df["c"]["expected"] == expected


def test_summary_without_numeric_columns_runs_nothing(logs):
    lrn = L.TableConstraintLearner.__new__(L.TableConstraintLearner)
    lrn.training_data = mock.Mock()
    lrn.numerical_columns = []
    df = lrn._TableConstraintLearner__compute_summary_df()
    assert df.empty and df.shape == (0, 0)
    lrn.training_data.select.assert_not_called()
    assert logs() == []


# ------------------------------------------------------------------------------------------
# Driver (Spark-free where every column is categorical)


def test_constructor_sorts_and_reports(logs):
    statuses = Statuses()
    frame = mock.Mock()
    lrn = L.TableConstraintLearner(frame, ["b", "c", "a"], ["c", "zz", "a", "b"], statuses)
    assert lrn.feature_columns == ["a", "b", "c"]
    assert lrn.categorical_columns == ["a", "b", "c", "zz"]
    assert lrn.numerical_columns == [] and lrn.summary_df.empty
    frame.select.assert_not_called()
    assert statuses == ["Data Drift: Summary Stats Calculated"]
    assert logs() == ["******** Numerical Columns [0]: [] ********"]
    assert lrn.constraint_set.summary_stats is lrn.summary_df
    assert lrn.constraint_set.columns == {}


@pytest.mark.parametrize(
    "args,name",
    [
        (("x", []), "feature_columns"),
        (([], ("a",)), "categorical_columns"),
    ],
)
def test_column_lists_must_be_lists(args, name):
    for build in (
        lambda: L.TableConstraintLearner(mock.Mock(), *args, print),
        lambda: L.SingleColCtrLearner(None, None, *args, print),
        lambda: L.TwoColCtrLearner(None, None, *args, print),
        lambda: L.ColStatsComputer(None, None, None, *args, print),
    ):
        with pytest.raises(TypeError, match=name):
            build()
    with pytest.raises(TypeError):
        L.TableConstraintLearner(mock.Mock(), None, [], print)


@pytest.mark.parametrize(
    "frame, features, categorical, error, message",
    [
        # Spark's bridge cannot encode a lone surrogate and retries without end
        (mock.Mock(), ["x\udcff"], [], ValueError, 'setting "feature_columns" holds the text'),
        (mock.Mock(), ["x"], [["c\udcff"]], ValueError, '"categorical_columns" holds the text'),
        (pd.DataFrame({"x": [1.0]}), ["x"], [], TypeError, "'training_data' must be a Spark"),
        (None, ["x"], [], TypeError, "'training_data' must be a Spark DataFrame"),
    ],
    ids=["feature", "categorical", "pandas", "none"],
)
def test_arguments_spark_cannot_take_are_refused_before_spark(
    frame, features, categorical, error, message
):
    with pytest.raises(error, match=re.escape(message)):
        L.TableConstraintLearner(frame, features, categorical, print)
    if isinstance(frame, mock.Mock):
        assert frame.mock_calls == []


def categorical_learner(frame, statuses=None):
    return L.TableConstraintLearner(frame, ["a"], ["a"], statuses or Statuses())


def test_threshold_must_be_a_number_before_counting():
    frame = mock.Mock()
    lrn = categorical_learner(frame)
    with pytest.raises(TypeError):
        lrn.learn_constraints(True, "0.5", 10)
    frame.count.assert_not_called()


def test_empty_training_table_is_refused_after_the_count(logs):
    frame = mock.Mock()
    frame.count.return_value = 0
    lrn = categorical_learner(frame)
    with mock.patch.object(L, "ColStatsComputer") as stats:
        with pytest.raises(ValueError) as err:
            lrn.learn_constraints(True, 0.5, 10)
    assert str(err.value) == "Training data has no rows; drift constraints cannot be learned."
    stats.assert_not_called()
    # the phase refuses alike when called on its own
    frame.reset_mock()
    with pytest.raises(ValueError, match="no rows"):
        stats_phase = L.ColStatsComputer(TableConstraintSet(), frame, None, ["a"], [], print)
        stats_phase.compute_stats(0, 0.5, 9)
    frame.select.assert_not_called()
    assert logs()[-2:] == [
        "[SPARK-OP] Counting rows in training data.",
        "[SPARK-OP] 0 rows in training data.",
    ]


def test_driver_hands_its_own_objects_to_the_phases():
    frame = mock.Mock()
    frame.count.return_value = 3
    statuses = Statuses()
    lrn = categorical_learner(frame, statuses)
    overrides = [{"kind": "single_column", "columns": ["a"]}]
    with (
        mock.patch.object(L, "ColStatsComputer") as stats,
        mock.patch.object(L, "SingleColCtrLearner") as single,
        mock.patch.object(L, "TwoColCtrLearner") as two,
    ):
        result = lrn.learn_constraints(
            enable_two_col_learner=False,
            categorical_unique_threshold=1,
            max_distinct_categories=7,
            user_overrides=overrides,
        )
    assert result is lrn.constraint_set
    args = stats.call_args.args
    assert args[0] is lrn.constraint_set and args[1] is frame and args[2] is lrn.summary_df
    assert args[3] is lrn.feature_columns and args[4] is lrn.categorical_columns
    total, threshold, limit = stats.return_value.compute_stats.call_args.args
    assert (total, limit) == (3, 7) and type(threshold) is float and threshold == 1.0
    assert single.return_value.learn_constraints.call_args.kwargs == {"user_overrides": overrides}
    two.assert_not_called()


# ------------------------------------------------------------------------------------------
# Phases with fake constraint kinds

KIND_OF = {
    ConstraintName.NUMERIC_BOUNDS_CONSTRAINT: ConstraintKind.SINGLE_COLUMN,
    ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT: ConstraintKind.SINGLE_COLUMN,
    ConstraintName.CAT_CAT_FREQUENCY_CONSTRAINT: ConstraintKind.TWO_COLUMN,
    ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT: ConstraintKind.TWO_COLUMN,
}


def fake_kind(member, calls, learns=True):
    class Fake:
        def __init__(self):
            self.name, self.kind = member, KIND_OF[member]
            self.id, self.columns, self.constraint_learned = None, [], False

        def learn_constraints(self, *args, **kwargs):
            calls.append((member, args, kwargs))
            if args:
                self.columns = [args[0].name]
            else:
                self.columns = [kwargs["source_column"].name, kwargs["target_column"].name]
            self.id = member.value + ":" + ",".join(self.columns)
            self.constraint_learned = learns

    return Fake


def column(name, dtype, approx=3, sparse=False, skip=False):
    return SimpleNamespace(
        name=name, dtype=dtype, sparse=sparse, skip_learning=skip, approx_count_distinct=approx
    )


def set_of(*columns):
    s = TableConstraintSet()
    for c in columns:
        s.add_cl(c)
    return s


@pytest.fixture
def kinds():
    calls = []
    names = ConstraintName
    with mock.patch.multiple(
        L,
        CategoricalFrequencyConstraint=fake_kind(names.CATEGORICAL_FREQUENCY_CONSTRAINT, calls),
        NumericBoundsConstraint=fake_kind(names.NUMERIC_BOUNDS_CONSTRAINT, calls),
        CategoricalNumericBoundsConstraint=fake_kind(names.CAT_NUM_BOUNDS_CONSTRAINT, calls),
        CatCatFrequencyConstraint=fake_kind(
            names.CAT_CAT_FREQUENCY_CONSTRAINT, calls, learns=False
        ),
    ):
        yield calls


def test_single_phase_selects_orders_and_times(kinds, logs):
    cs = set_of(
        column("c", CAT),
        column("x", CONT),
        column("d", DISC),
        column("s", CONT, sparse=True),
        column("k", CAT, skip=True),
        column("y", CONT),
    )
    statuses = Statuses()
    frame = object()
    L.SingleColCtrLearner(cs, frame, None, None, statuses).learn_constraints()
    assert list(cs.constraints) == [
        "categorical_frequency_constraint:c",
        "categorical_frequency_constraint:d",
        "numeric_bounds_constraint:x",
        "numeric_bounds_constraint:y",
    ]
    assert all(args[1] is frame for _, args, _ in kinds)
    assert statuses == [
        "Data Drift: (2/2) CategoricalFrequencyConstraint columns processed",
        "Data Drift: (2/2) NumericBoundsConstraint columns processed",
    ]
    lines = logs()
    assert lines[0] == "(#/total) : Column,Constraint,Time(ms)" and lines[3] == lines[0]
    assert re.fullmatch(r"\(1/2\) : c,categorical_frequency_constraint,\d+\.\d+(e-?\d+)?", lines[1])
    assert re.fullmatch(r"\(2/2\) : y,numeric_bounds_constraint,\d+\.\d+(e-?\d+)?", lines[5])


@pytest.mark.parametrize(
    "n,expected",
    [
        (12, ["5/12", "10/12", "12/12"]),
        (10, ["5/10", "10/10", "10/10"]),
        (5, ["5/5", "5/5"]),
        (3, ["3/3"]),
        (0, ["0/0"]),
    ],
)
def test_loop_status_rule(kinds, n, expected):
    cs = set_of(*[column(f"c{i:02d}", CAT) for i in range(n)])
    statuses = Statuses()
    L.SingleColCtrLearner(cs, None, [], [], statuses).learn_constraints(user_overrides=[])
    freq = [s for s in statuses if "CategoricalFrequency" in s]
    assert freq == [
        f"Data Drift: ({p}) CategoricalFrequencyConstraint columns processed" for p in expected
    ]


def test_override_items_gate_each_kind(kinds, logs):
    cs = set_of(column("c", CAT), column("x", CONT))
    answers = {("c",): (False, True), ("x",): (True, False)}
    seen = []

    def check(column_names, constraint_kind, user_overrides):
        seen.append((column_names, constraint_kind, user_overrides))
        return answers[tuple(column_names)]

    overrides = [{"any": "thing"}]
    with mock.patch.object(L, "check_user_override", check):
        L.SingleColCtrLearner(cs, None, [], [], Statuses()).learn_constraints(overrides)
    assert cs.constraints == {} and kinds == []
    assert seen == [
        (["c"], ConstraintKind.SINGLE_COLUMN.value, overrides),
        (["x"], ConstraintKind.SINGLE_COLUMN.value, overrides),
    ]
    assert any(line.startswith("(1/1) : c,categorical_frequency_constraint,") for line in logs())


@pytest.mark.parametrize("answer", [(True,), (True, True, True)])
def test_override_answer_must_hold_two_values(kinds, answer):
    cs = set_of(column("c", CAT))
    with (
        mock.patch.object(L, "check_user_override", lambda **kw: answer),
        mock.patch.object(L, "CategoricalFrequencyConstraint") as kind,
    ):
        with pytest.raises(ValueError):
            L.SingleColCtrLearner(cs, None, [], [], Statuses()).learn_constraints()
    kind.assert_not_called()


def test_two_column_pairs_skip_rule_and_total_rows(kinds, logs):
    cs = set_of(
        column("b", CAT, approx=20),
        column("y", CONT),
        column("a", DISC, approx=50),
        column("x", CONT),
        column("c", CAT, approx=20),
        column("s", CAT, skip=True),
        column("z", CONT, sparse=True),
    )
    statuses = Statuses()
    L.TwoColCtrLearner(cs, "frame", None, None, statuses).learn_constraints(
        total_rows=99, max_distinct_categories=999
    )
    catnum = [
        (kw["source_column"].name, kw["target_column"].name, kw["total_rows"])
        for m, _, kw in kinds
        if m is ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT
    ]
    assert catnum == [
        ("a", "x", None),
        ("a", "y", None),
        ("b", "x", None),
        ("b", "y", None),
        ("c", "x", None),
        ("c", "y", None),
    ]
    catcat = [
        (kw["source_column"].name, kw["target_column"].name, kw["total_rows"])
        for m, _, kw in kinds
        if m is ConstraintName.CAT_CAT_FREQUENCY_CONSTRAINT
    ]
    assert catcat == [("b", "c", 99)]  # a*b and a*c give 1000 > 999
    # pairs without rare combinations are learned but not kept
    assert list(cs.constraints) == [
        f"cat_num_bounds_constraint:{p}" for p in ("a,x", "a,y", "b,x", "b,y", "c,x", "c,y")
    ]
    lines = logs()
    assert (
        "******** CatNum Range Columns [6]: [('a', 'x'), ('a', 'y'), ('b', 'x'), ('b', 'y'), "
        "('c', 'x'), ('c', 'y')] ********" in lines
    )
    assert (
        "******** CatCat Distribution Columns [3]: [('a', 'b'), ('a', 'c'), ('b', 'c')] "
        "********" in lines
    )
    assert (
        "Skipping combination '('a', 'b')' from constraint learning process as it has 1000 "
        "unique values." in lines
    )
    assert "******** CatCat Distribution Columns [1]: [('b', 'c')] ********" in lines
    assert statuses == [
        "Data Drift: (5/6) CategoricalNumericBoundsConstraint columns processed",
        "Data Drift: (6/6) CategoricalNumericBoundsConstraint columns processed",
        "Data Drift: (1/1) CatCatFrequencyConstraint columns processed",
    ]


def test_two_column_without_categories_and_override_items(kinds, logs):
    cs = set_of(column("x", CONT))
    statuses = Statuses()
    L.TwoColCtrLearner(cs, None, [], [], statuses).learn_constraints(5, 10)
    assert statuses[-2:] == [
        "Data Drift: (0/0) CategoricalNumericBoundsConstraint columns processed",
        "Data Drift: (0/0) CatCatFrequencyConstraint columns processed",
    ]
    assert "******** CatNum Range Columns [0]: [] ********" in logs()

    cs = set_of(column("a", CAT), column("b", CAT), column("x", CONT))
    with mock.patch.object(L, "check_user_override", lambda **kw: (True, False)):
        L.TwoColCtrLearner(cs, None, [], [], Statuses()).learn_constraints(5, 10)
    assert [m for m, _, _ in kinds] == [ConstraintName.CAT_CAT_FREQUENCY_CONSTRAINT]


# ------------------------------------------------------------------------------------------
# Real Spark tables


def training_rows(n=200):
    rows = []
    for i in range(n):
        rows.append(
            (
                "abc"[i % 3],  # categorical
                f"id-{i}",  # categorical, unique per row: skipped
                i % 4,  # numeric, few values: discrete
                float(i) * 1.5 + (i % 7) * 0.25,  # continuous
                0.0 if i < 160 else float(i),  # continuous, quartiles equal: sparse
            )
        )
    return rows


COLUMNS = ["colour", "code", "level", "amount", "spike"]


@pytest.fixture(scope="module")
def learned(spark):
    frame = spark.createDataFrame(training_rows(), COLUMNS)
    statuses = Statuses()
    handler_records = []

    class Keep(logging.Handler):
        def emit(self, record):
            handler_records.append(record.getMessage())

    logger = logging.getLogger(LOGGER)
    keep = Keep(level=logging.INFO)
    old_level = logger.level
    logger.setLevel(logging.INFO)
    logger.addHandler(keep)
    try:
        lrn = L.TableConstraintLearner(frame, list(reversed(COLUMNS)), ["colour", "code"], statuses)
        cs = lrn.learn_constraints(
            enable_two_col_learner=True,
            categorical_unique_threshold=0.8,
            max_distinct_categories=1000,
        )
    finally:
        logger.removeHandler(keep)
        logger.setLevel(old_level)
    return SimpleNamespace(
        learner=lrn, set=cs, statuses=statuses, logs=handler_records, frame=frame
    )


def test_learning_types_columns_and_adds_buckets(learned):
    cs, lrn = learned.set, learned.learner
    assert lrn.numerical_columns == ["amount", "level", "spike"]
    assert list(cs.columns) == sorted(COLUMNS)
    types = {n: c.dtype for n, c in cs.columns.items()}
    assert types == {"amount": CONT, "code": CAT, "colour": CAT, "level": DISC, "spike": CONT}
    assert cs.columns["code"].skip_learning and cs.columns["code"].count == 200
    assert cs.columns["spike"].sparse
    assert [c for c in lrn.training_data.columns if c.endswith("_buckets")] == ["amount_buckets"]
    assert cs.summary_stats is lrn.summary_df and list(cs.summary_stats.columns) == [
        "amount",
        "level",
        "spike",
    ]


def test_learning_order_statuses_and_log(learned):
    cs = learned.set
    order = [(c.name, tuple(c.columns)) for c in cs.constraints.values()]
    cat_cat = [o for o in order if o[0] is ConstraintName.CAT_CAT_FREQUENCY_CONSTRAINT]
    assert (
        order[:5]
        == [
            (ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT, ("colour",)),
            (ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT, ("level",)),
            (ConstraintName.NUMERIC_BOUNDS_CONSTRAINT, ("amount",)),
            (ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT, ("colour", "amount")),
            (ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT, ("level", "amount")),
        ]
        and order[5:] == cat_cat
    )
    assert learned.statuses[:2] == [
        "Data Drift: Summary Stats Calculated",
        "Data Drift: Column Stats calculated.",
    ]
    assert learned.statuses[2:] == [
        "Data Drift: (2/2) CategoricalFrequencyConstraint columns processed",
        "Data Drift: (1/1) NumericBoundsConstraint columns processed",
        "Data Drift: (2/2) CategoricalNumericBoundsConstraint columns processed",
        "Data Drift: (1/1) CatCatFrequencyConstraint columns processed",
    ]
    spark_ops = [m for m in learned.logs if m.startswith("[SPARK-OP] ")]
    assert spark_ops == [
        "[SPARK-OP] Counting rows in training data.",
        "[SPARK-OP] 200 rows in training data.",
        "[SPARK-OP] Calculating approx distinct count in feature columns.",
        "[SPARK-OP] Calculated approx distinct count in feature columns. "
        "{'amount': %d, 'code': %d, 'colour': 3, 'level': 4, 'spike': %d}"
        % (
            learned.set.columns["amount"].approx_count_distinct,
            learned.set.columns["code"].approx_count_distinct,
            learned.set.columns["spike"].approx_count_distinct,
        ),
    ]
    assert (
        "Skipping column 'code' from constraint learning process as it has %d unique values."
        % (learned.set.columns["code"].approx_count_distinct)
        in learned.logs
    )
    assert " - Added column amount buckets transformation." in learned.logs


def flags(cs, payload):
    result = pd.DataFrame(0, index=payload.index, columns=list(cs.constraints), dtype="int64")
    for group in (cs.single_column_constraints(), cs.two_column_constraints()):
        for ct in group.values():
            ct.check_violations(payload, result)
    return result


def test_document_round_trip_flags_the_same_records(learned):
    import json

    doc = json.loads(json.dumps(learned.set.to_json()))
    loaded = TableConstraintSet()
    loaded.from_json(doc)
    assert list(loaded.constraints) == list(learned.set.constraints)
    assert str(loaded.id) == str(learned.set.id)
    payload = pd.DataFrame(
        [
            ("a", "id-1", 1, 10.0, 0.0),  # within training
            ("q", "id-2", 9, 1e6, 0.0),  # unseen category, unseen level, far amount
            ("b", "id-3", 2, -500.0, 5.0),
        ],
        columns=COLUMNS,
    )
    original = flags(learned.set, payload)
    assert original.equals(flags(loaded, payload))
    assert original.loc[1].sum() > 0 and original.loc[0].sum() == 0


def test_real_overrides_switch_constraints_off(spark):
    frame = spark.createDataFrame(training_rows(60), COLUMNS)
    overrides = [
        {"kind": "single_column", "columns": ["colour"], "learn_frequency": False},
        {"kind": "two_column", "columns": [["colour", "amount"]], "learn_bounds": False},
    ]
    cs = L.TableConstraintLearner(frame, COLUMNS, ["colour", "code"], Statuses()).learn_constraints(
        enable_two_col_learner=True,
        categorical_unique_threshold=0.8,
        max_distinct_categories=1000,
        user_overrides=overrides,
    )
    kept = [(c.name, tuple(c.columns)) for c in cs.constraints.values()]
    assert (ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT, ("colour",)) not in kept
    assert (ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT, ("colour", "amount")) not in kept
    assert (ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT, ("level", "amount")) in kept


def test_single_phase_only_when_two_column_learning_is_off(spark):
    frame = spark.createDataFrame(training_rows(60), COLUMNS)
    statuses = Statuses()
    cs = L.TableConstraintLearner(frame, COLUMNS, ["colour", "code"], statuses).learn_constraints(
        False, 0.8, 1000
    )
    assert cs.two_column_constraints() == {} and cs.single_column_constraints() == cs.constraints
    assert len(cs.constraints) > 0
    assert not any("CatCat" in s or "CategoricalNumeric" in s for s in statuses)


@pytest.fixture
def exact_distinct():
    # Exact counts stand in for the approximate ones, so boundaries can be hit exactly.
    from pyspark.sql import functions as F

    with mock.patch.object(F, "approx_count_distinct", F.count_distinct):
        yield


def test_discrete_limit_and_skip_thresholds(spark, exact_distinct):
    # 1000 rows: the discrete limit is 5 * round(log2(1000)) = 50
    rows = [
        (i % 50, i % 51, "abcdefghijklmnopqrstu"[i % 21], "abcdefghijklmnopqrst"[i % 20])
        for i in range(1000)
    ]
    frame = spark.createDataFrame(rows, ["fifty", "fifty_one", "c21", "c20"])
    lrn = L.TableConstraintLearner(
        frame, ["fifty", "fifty_one", "c21", "c20"], ["c21", "c20"], Statuses()
    )
    with mock.patch.object(L, "SingleColCtrLearner"), mock.patch.object(L, "TwoColCtrLearner"):
        cs = lrn.learn_constraints(True, 0.5, 20)
    cols = cs.columns
    assert [cols[n].approx_count_distinct for n in ("fifty", "fifty_one", "c21", "c20")] == [
        50,
        51,
        21,
        20,
    ]
    assert cols["fifty"].dtype is DISC and cols["fifty_one"].dtype is CONT
    assert (cols["c21"].skip_learning, cols["c20"].skip_learning) == (True, False)
    assert type(cols["c20"].skip_learning) is bool

    # 10 rows: a share equal to the threshold is kept, above it skipped
    small = spark.createDataFrame([(f"v{i % 6}", f"w{i % 5}") for i in range(10)], ["six", "five"])
    lrn = L.TableConstraintLearner(small, ["six", "five"], ["six", "five"], Statuses())
    with mock.patch.object(L, "SingleColCtrLearner"), mock.patch.object(L, "TwoColCtrLearner"):
        cs = lrn.learn_constraints(True, 0.5, 20)
    assert (cs.columns["six"].skip_learning, cs.columns["five"].skip_learning) == (True, False)
