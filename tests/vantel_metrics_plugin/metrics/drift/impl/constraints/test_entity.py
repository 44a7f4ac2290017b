"""Constraint set: insertion order, learned-only storage, queries and its JSON document."""

import json
import uuid
from types import SimpleNamespace

import pytest
from vantel_metrics_plugin.metrics.drift.impl.constraints.entity import TableConstraintSet
from vantel_metrics_plugin.metrics.drift.impl.util.constants import (
    ColumnType,
    ConstraintKind,
    ConstraintName,
)

from vantel_metrics_plugin.metrics.drift.impl.constraints import entity

KIND_OF = {
    ConstraintName.NUMERIC_BOUNDS_CONSTRAINT: ConstraintKind.SINGLE_COLUMN,
    ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT: ConstraintKind.SINGLE_COLUMN,
    ConstraintName.CAT_CAT_FREQUENCY_CONSTRAINT: ConstraintKind.TWO_COLUMN,
    ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT: ConstraintKind.TWO_COLUMN,
}


def ctr(name, cid, columns=("age",), learned=True):
    return SimpleNamespace(
        name=name,
        kind=KIND_OF[name],
        id=cid,
        columns=list(columns),
        content={},
        constraint_learned=learned,
    )


NB = ConstraintName.NUMERIC_BOUNDS_CONSTRAINT
CF = ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT
CC = ConstraintName.CAT_CAT_FREQUENCY_CONSTRAINT
CN = ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT


@pytest.fixture
def abcd():
    s = TableConstraintSet()
    for c in (ctr(NB, "A"), ctr(CF, "B"), ctr(NB, "C"), ctr(CN, "D", ("g", "age"))):
        s.add_ctr(c)
    return s


def test_new_set_is_empty_with_fresh_uuid():
    a, b = TableConstraintSet(), TableConstraintSet()
    assert (a.version, a.columns, a.constraints, a.summary_stats) == ("0.01_batch", {}, {}, None)
    assert a.id != b.id
    text = a.to_json()["id"]
    assert uuid.UUID(text).version == 4 and str(uuid.UUID(text)) == text
    for query in (
        "single_column_constraints",
        "two_column_constraints",
        "get_categorical_frequency_constraints",
        "get_numeric_bounds_constraints",
        "get_catcat_frequency_constraints",
        "get_catnum_bounds_constraints",
    ):
        assert getattr(a, query)() == {}
    assert a.get_constraints_for_column("anything") == {}
    assert all(a.get_constraints_for_name(member) == {} for member in ConstraintName)


def test_add_keeps_only_learned_and_replaces_in_place():
    s = TableConstraintSet()
    s.add_ctr(ctr(NB, "x", learned=False))
    assert s.constraints == {}
    first, second, later = ctr(NB, "a"), ctr(CF, "b"), ctr(NB, "a", ("other",))
    for c in (first, second, later):
        s.add_ctr(c)
    assert list(s.constraints) == ["a", "b"] and s.constraints["a"] is later
    s.del_ctr("a")
    s.add_ctr(first)
    assert list(s.constraints) == ["b", "a"]


@pytest.mark.parametrize("op,key", [("del_ctr", "missing"), ("del_cl", "missing")])
def test_removing_absent_key_fails_and_changes_nothing(abcd, op, key):
    abcd.add_cl(SimpleNamespace(name="age"))
    before = (dict(abcd.constraints), dict(abcd.columns))
    with pytest.raises(KeyError):
        getattr(abcd, op)(key)
    assert (abcd.constraints, abcd.columns) == before


def test_filter_queries_keep_set_order(abcd):
    assert list(abcd.get_numeric_bounds_constraints()) == ["A", "C"]
    assert list(abcd.single_column_constraints()) == ["A", "B", "C"]
    assert list(abcd.two_column_constraints()) == ["D"]
    assert abcd.get_catcat_frequency_constraints() == {}
    assert list(abcd.get_constraints_for_name(NB)) == ["A", "C"]
    assert list(abcd.get_constraints_for_name(CN)) == ["D"]
    assert abcd.get_constraints_for_name(NB.value) is None
    assert abcd.get_constraints_for_name("no such name") is None


def test_filters_test_identity_not_value(abcd):
    impostor = SimpleNamespace(
        name=NB.value,
        kind=ConstraintKind.SINGLE_COLUMN.value,
        id="E",
        columns=["age"],
        constraint_learned=True,
    )
    abcd.add_ctr(impostor)
    assert "E" not in abcd.get_numeric_bounds_constraints()
    assert "E" not in abcd.single_column_constraints()


def test_query_results_are_new_maps_of_shared_objects(abcd):
    result = abcd.get_numeric_bounds_constraints()
    del result["A"]
    assert "A" in abcd.constraints
    result["C"].content["changed"] = True
    assert abcd.constraints["C"].content == {"changed": True}


@pytest.mark.parametrize(
    "column,found",
    [
        ("age", True),
        ("Age", True),
        ("AGE", True),
        ("age ", False),
        ("ag", False),
    ],
)
def test_column_query_lower_cases_only(column, found):
    s = TableConstraintSet()
    s.add_ctr(ctr(NB, "n", ("age",)))
    assert (list(s.get_constraints_for_column(column)) == ["n"]) is found


def test_column_query_is_no_case_folding_and_lists_once():
    s = TableConstraintSet()
    s.add_ctr(ctr(CN, "pair", ("Age", "AGE")))
    s.add_ctr(ctr(NB, "street", ("straße",)))
    assert list(s.get_constraints_for_column("age")) == ["pair"]
    assert s.get_constraints_for_column("STRASSE") == {}


# ------------------------------------------------------------------------------------------
# Document

COLUMN_RECORDS = [
    {
        "name": "colour",
        "dtype": ColumnType.CATEGORICAL.value,
        "count": 4,
        "approx_count_distinct": 2,
        "sparse": False,
        "skip_learning": False,
    },
    {
        "name": "age",
        "dtype": ColumnType.NUMERIC_CONTINUOUS.value,
        "count": 4,
        "approx_count_distinct": 4,
        "sparse": False,
        "skip_learning": False,
        "min": 1.0,
        "max": 9.0,
        "mean": 4.0,
        "std": 2.0,
        "percentiles": [2.0, 4.0, 6.0],
        "bin_width": 1.5,
    },
]


def constraint_records():
    return [
        {
            "name": CF.value,
            "id": "cf-1",
            "kind": ConstraintKind.SINGLE_COLUMN.value,
            "columns": ["colour"],
            "content": {"frequency_distribution": {"red": 3, "blue": 1}},
        },
        {
            "name": NB.value,
            "id": "nb-1",
            "kind": ConstraintKind.SINGLE_COLUMN.value,
            "columns": ["age"],
            "content": {"ranges": [[1.0, 9.0, 4]]},
        },
        {
            "name": CN.value,
            "id": "cn-1",
            "kind": ConstraintKind.TWO_COLUMN.value,
            "columns": ["colour", "age"],
            "content": {
                "source_column": "colour",
                "target_column": "age",
                "ranges": {"red": [[1.0, 9.0, 3]]},
            },
        },
        {
            "name": CC.value,
            "id": "cc-1",
            "kind": ConstraintKind.TWO_COLUMN.value,
            "columns": ["colour", "shape"],
            "content": {
                "source_column": "colour",
                "target_column": "shape",
                "rare_combinations": [{"source": "red", "targets": ["round"]}],
            },
        },
    ]


def document(**changes):
    doc = {
        "id": "set-1",
        "version": "0.01_batch",
        "columns": COLUMN_RECORDS,
        "constraints": constraint_records(),
    }
    doc.update(changes)
    return json.loads(json.dumps(doc))


def test_empty_set_round_trip():
    s = TableConstraintSet()
    doc = s.to_json()
    assert list(doc) == ["id", "version", "columns", "constraints"]
    assert doc["columns"] == [] and doc["constraints"] == []
    loaded = TableConstraintSet()
    loaded.from_json(doc)
    assert loaded.to_json() == doc


def test_document_without_lists_or_id_reads_empty():
    s = TableConstraintSet()
    assert s.from_json({"version": "0.01_batch"}) is None
    assert (s.id, s.columns, s.constraints) == (None, {}, {})
    assert s.to_json()["id"] == "None"


def test_document_rebuilds_each_kind_from_fixed_table():
    s = TableConstraintSet()
    s.from_json(document())
    assert s.id == "set-1" and list(s.columns) == ["colour", "age"]
    assert [c.dtype for c in s.columns.values()] == [
        ColumnType.CATEGORICAL,
        ColumnType.NUMERIC_CONTINUOUS,
    ]
    classes = {
        "cf-1": "CategoricalFrequencyConstraint",
        "nb-1": "NumericBoundsConstraint",
        "cn-1": "CategoricalNumericBoundsConstraint",
        "cc-1": "CatCatFrequencyConstraint",
    }
    for cid, cls in classes.items():
        ct = s.constraints[cid]
        assert type(ct) is getattr(entity, cls) and ct.constraint_learned
    assert list(s.get_constraints_for_name(CC)) == ["cc-1"]
    assert list(s.two_column_constraints()) == ["cn-1", "cc-1"]
    again = s.to_json()
    assert [r["id"] for r in again["constraints"]] == ["cf-1", "nb-1", "cn-1", "cc-1"]
    assert [r["name"] for r in again["columns"]] == ["colour", "age"]
    assert all(r["approx_count_distinct"] == 0 for r in again["columns"])


def test_duplicate_constraint_id_keeps_first_place_and_later_record():
    records = constraint_records()
    later = dict(records[1], columns=["other"])
    s = TableConstraintSet()
    s.from_json(document(constraints=[records[1], records[0], later]))
    assert list(s.constraints) == ["nb-1", "cf-1"]
    assert s.constraints["nb-1"].columns == ["other"]


@pytest.mark.parametrize("version", ["batch", "0.01_batch", "2_xbatch"])
def test_version_suffix_accepted(version):
    s = TableConstraintSet()
    s.from_json({"version": version})
    assert s.version == version


@pytest.mark.parametrize(
    "doc,shown",
    [
        ({"version": "0.01_BATCH"}, "0.01_BATCH"),
        ({"version": "0.01_batch "}, "0.01_batch "),
        ({"version": ""}, ""),
        ({"id": "x"}, "None"),
    ],
)
def test_version_rule_refuses_before_any_change(doc, shown):
    s = TableConstraintSet()
    before = s.id
    with pytest.raises(Exception) as err:
        s.from_json(doc)
    assert type(err.value) is Exception
    assert str(err.value) == f"This version of constraints json - {shown} - is not supported."
    assert (s.id, s.version) == (before, "0.01_batch")


@pytest.mark.parametrize(
    "doc",
    [
        ["not", "a", "map"],
        {"version": 1.0},
        {"version": None},
        {"version": "batch", "columns": None},
        {"version": "batch", "constraints": {"a": 1}},
        {"version": "batch", "columns": ["not a record"]},
        {"version": "batch", "constraints": [7]},
    ],
)
def test_malformed_document_is_a_type_error(doc):
    with pytest.raises(TypeError):
        TableConstraintSet().from_json(doc)


@pytest.mark.parametrize(
    "name",
    [
        "NumericBoundsConstraint",  # a class name is not a constraint name
        "os.system",
        None,
    ],
)
def test_unknown_constraint_name_fails_and_keeps_partial_fill(name):
    records = constraint_records()
    bad = dict(records[1], name=name, id="bad")
    s = TableConstraintSet()
    with pytest.raises(ValueError):
        s.from_json(document(constraints=[records[0], bad, records[2]]))
    assert s.id == "set-1" and list(s.constraints) == ["cf-1"]


def test_unknown_column_dtype_fails():
    with pytest.raises(ValueError):
        TableConstraintSet().from_json(
            document(columns=[dict(COLUMN_RECORDS[0], dtype="text")], constraints=[])
        )
