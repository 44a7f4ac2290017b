"""Drifted-transactions schema: column records, document round trip and generation."""

import json
import uuid
from types import SimpleNamespace

import pytest
from vantel_metrics_plugin.metrics.drift.impl.constraints.entity import TableConstraintSet
from vantel_metrics_plugin.metrics.drift.impl.constraints.schema import (
    DriftedTransactionsSchema,
    TableColumn,
)
from vantel_metrics_plugin.metrics.drift.impl.util.constants import (
    ConstraintKind,
    ConstraintName,
    DriftTableColumnType,
)

CF = ConstraintName.CATEGORICAL_FREQUENCY_CONSTRAINT
NB = ConstraintName.NUMERIC_BOUNDS_CONSTRAINT
CC = ConstraintName.CAT_CAT_FREQUENCY_CONSTRAINT
CN = ConstraintName.CAT_NUM_BOUNDS_CONSTRAINT
GROUP_ORDER = [CF.value, NB.value, CC.value, CN.value]
FIXED = [
    "constraints_generation_id",
    "run_id",
    "is_model_drift",
    "drift_model_confidence",
    "is_data_drift",
]


def constraint_set(**counts):
    """A set holding `counts[name]` learned constraints of each named kind, ids '<name>-<i>'."""
    s = TableConstraintSet()
    for key, n in counts.items():
        member = ConstraintName[key]
        kind = ConstraintKind.TWO_COLUMN if member in (CC, CN) else ConstraintKind.SINGLE_COLUMN
        for i in range(n):
            s.add_ctr(
                SimpleNamespace(
                    name=member,
                    kind=kind,
                    id=f"{member.value}-{i}",
                    columns=["c"],
                    constraint_learned=True,
                )
            )
    return s


def names(schema):
    return [c.name for c in schema.columns]


# ------------------------------------------------------------------------------------------
# Columns and document


def test_column_records_write_optional_keys_only_when_set():
    assert TableColumn("a", DriftTableColumnType.STRING).to_json() == {
        "a": {"type": DriftTableColumnType.STRING.value, "not_null": False, "unique": False}
    }
    rec = TableColumn("b", DriftTableColumnType.BOOLEAN, length=0, default_value=False).to_json()
    assert list(rec["b"]) == ["type", "not_null", "unique", "length", "default"]
    assert (rec["b"]["length"], rec["b"]["default"]) == (0, False)
    with pytest.raises(TypeError, match="name"):
        TableColumn(5)


def test_new_schema_document():
    assert DriftedTransactionsSchema().to_json() == {"id": "None", "columns": {}, "bitmap": {}}


def test_same_named_columns_merge_at_first_place():
    s = DriftedTransactionsSchema()
    s.columns += [
        TableColumn("a", DriftTableColumnType.STRING),
        TableColumn("b", DriftTableColumnType.FLOAT),
        TableColumn("a", DriftTableColumnType.TIMESTAMP),
    ]
    cols = s.to_json()["columns"]
    assert list(cols) == ["a", "b"] and cols["a"]["type"] == DriftTableColumnType.TIMESTAMP.value


def test_document_round_trip_and_loading_appends():
    s = DriftedTransactionsSchema(max_constraints_per_column=2)
    s.generate("rid", "ts", constraint_set(NUMERIC_BOUNDS_CONSTRAINT=3))
    doc = json.loads(json.dumps(s.to_json()))
    loaded = DriftedTransactionsSchema()
    loaded.from_json(doc)
    assert loaded.to_json() == doc and list(loaded.to_json()["columns"]) == list(doc["columns"])
    assert loaded.columns[0].type is DriftTableColumnType.STRING

    holder = DriftedTransactionsSchema()
    holder.columns.append(TableColumn("first", DriftTableColumnType.FLOAT))
    holder.from_json(
        {
            "id": "x",
            "columns": {"second": {"type": DriftTableColumnType.STRING.value}},
            "bitmap": {},
        }
    )
    assert names(holder) == ["first", "second"]
    # absent flags load as none and are written back as null
    assert holder.to_json()["columns"]["second"] == {
        "type": DriftTableColumnType.STRING.value,
        "not_null": None,
        "unique": None,
    }


def test_document_without_bitmap_or_columns():
    s = DriftedTransactionsSchema()
    s.from_json({"id": "x", "columns": {}})
    assert s.bitmap is None and s.to_json() == {"id": "x", "columns": {}, "bitmap": None}
    s = DriftedTransactionsSchema()
    with pytest.raises(AttributeError):
        s.from_json({"id": "y"})
    assert s.id == "y"


def test_column_with_unknown_type_stops_loading():
    s = DriftedTransactionsSchema()
    with pytest.raises(ValueError):
        s.from_json(
            {
                "columns": {
                    "ok": {"type": DriftTableColumnType.FLOAT.value},
                    "bad": {"type": "varchar"},
                },
                "bitmap": {"k": []},
            }
        )
    assert names(s) == ["ok"] and s.bitmap == {}


# ------------------------------------------------------------------------------------------
# Generation


def test_generate_without_set():
    s = DriftedTransactionsSchema(max_constraints_per_column=7)
    s.generate("rid", "ts")
    assert uuid.UUID(s.to_json()["id"]).version == 4
    assert names(s) == ["rid", "ts"] + FIXED + GROUP_ORDER
    assert s.bitmap == {v: [] for v in GROUP_ORDER}
    doc = s.to_json()["columns"]
    assert doc["rid"] == {"type": "string", "not_null": True, "unique": True, "length": 1024}
    assert doc["ts"] == {"type": "timestamp", "not_null": True, "unique": False}
    assert doc["run_id"] == {"type": "string", "not_null": True, "unique": False, "length": 40}
    assert doc["is_model_drift"] == {
        "type": "boolean",
        "not_null": True,
        "unique": False,
        "default": False,
    }
    assert doc["drift_model_confidence"] == {"type": "float", "not_null": False, "unique": False}
    for v in GROUP_ORDER:
        assert doc[v] == {"type": "string", "not_null": False, "unique": False, "length": 7}


@pytest.mark.parametrize("timestamp", [None, ""])
def test_generate_without_timestamp(timestamp):
    s = DriftedTransactionsSchema()
    s.generate("rid", timestamp)
    assert names(s)[:2] == ["rid", "constraints_generation_id"] and len(names(s)) == 6 + 4


def test_generated_schema_carries_set_id_and_order():
    cs = constraint_set(CAT_NUM_BOUNDS_CONSTRAINT=2, CATEGORICAL_FREQUENCY_CONSTRAINT=1)
    s = DriftedTransactionsSchema()
    s.generate("rid", None, cs)
    assert s.id is cs.id and s.to_json()["id"] == str(cs.id)
    assert list(s.bitmap) == GROUP_ORDER
    assert s.bitmap[CN.value] == [f"{CN.value}-0", f"{CN.value}-1"]
    assert s.bitmap[NB.value] == [] and s.bitmap[CC.value] == []
    other = DriftedTransactionsSchema()
    other.generate("rid", None, cs)
    assert other.bitmap == s.bitmap


@pytest.mark.parametrize(
    "limit,count,expected",
    [
        (3, 3, {"": 3}),
        (3, 4, {"_000": 3, "_001": 1}),
        (2, 5, {"_000": 2, "_001": 2, "_002": 1}),
        (2**64, 2, {"": 2}),  # a limit beyond any machine integer
    ],
)
def test_bitmap_split(limit, count, expected):
    s = DriftedTransactionsSchema(max_constraints_per_column=limit)
    s.generate("rid", None, constraint_set(NUMERIC_BOUNDS_CONSTRAINT=count))
    bitmap_cols = [n for n in names(s) if n.startswith(NB.value)]
    assert bitmap_cols == [NB.value + suffix for suffix in expected]
    assert [len(s.bitmap[c]) for c in bitmap_cols] == list(expected.values())
    joined = [i for c in bitmap_cols for i in s.bitmap[c]]
    assert joined == [f"{NB.value}-{i}" for i in range(count)]
    assert all(c.length == limit for c in s.columns if c.name in bitmap_cols)


def test_bitmap_index_grows_past_three_digits():
    s = DriftedTransactionsSchema(max_constraints_per_column=1)
    s.generate("rid", None, constraint_set(CAT_CAT_FREQUENCY_CONSTRAINT=1001))
    assert names(s)[-1] == f"{CN.value}" and f"{CC.value}_1000" in s.bitmap
    assert s.bitmap[f"{CC.value}_1000"] == [f"{CC.value}-1000"]


@pytest.mark.parametrize("limit", [0, -1, 1.5, "10", None, True, float("inf")])
def test_limit_must_be_a_whole_number_of_at_least_one(limit):
    with pytest.raises(ValueError, match="max_constraints_per_column"):
        DriftedTransactionsSchema(max_constraints_per_column=limit)


def test_whole_float_limit_is_accepted():
    s = DriftedTransactionsSchema(max_constraints_per_column=3.0)
    assert s.max_constraints_per_column == 3 and type(s.max_constraints_per_column) is int


@pytest.mark.parametrize(
    "args,argument",
    [
        ((5,), "record_id_column"),
        (("rid", 5), "record_timestamp_column"),
    ],
)
def test_non_text_column_names_refused_before_change(args, argument):
    s = DriftedTransactionsSchema()
    with pytest.raises(TypeError, match=argument):
        s.generate(*args)
    assert (s.id, s.columns, s.bitmap) == (None, [], {})


@pytest.mark.parametrize(
    "rid,ts,counts,clash",
    [
        ("same", "same", {}, "same"),
        ("run_id", None, {}, "run_id"),
        ("rid", "is_data_drift", {}, "is_data_drift"),
        (NB.value, None, {}, NB.value),
        ("rid", f"{CN.value}_001", {"CAT_NUM_BOUNDS_CONSTRAINT": 3}, f"{CN.value}_001"),
    ],
)
def test_record_columns_may_not_clash(rid, ts, counts, clash):
    s = DriftedTransactionsSchema(max_constraints_per_column=2)
    with pytest.raises(ValueError, match=clash):
        s.generate(rid, ts, constraint_set(**counts))
    assert (s.id, s.columns, s.bitmap) == (None, [], {})


def test_name_of_unsplit_bitmap_suffix_is_free():
    s = DriftedTransactionsSchema()
    s.generate(f"{CN.value}_001", None, constraint_set(CAT_NUM_BOUNDS_CONSTRAINT=3))
    assert names(s)[0] == f"{CN.value}_001"
