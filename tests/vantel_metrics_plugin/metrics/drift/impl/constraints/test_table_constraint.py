"""Stored drift constraints are outside input: whatever value a record holds in any position,
a check gives the right flags or a ValueError that names the constraint."""

import copy
import json

import pandas as pd
import pytest
from vantel_metrics_plugin.metrics.drift.impl.constraints.entity import TableConstraintSet
from vantel_metrics_plugin.metrics.drift.impl.constraints.manager import TableConstraintMgr

NAN, INF = float("nan"), float("inf")

RECORDS = {
    "cf": {
        "name": "categorical_frequency_constraint",
        "id": "cf",
        "kind": "single_column",
        "columns": ["city"],
        "content": {"frequency_distribution": {"east": 3, "west": 2}},
    },
    "nb": {
        "name": "numeric_bounds_constraint",
        "id": "nb",
        "kind": "single_column",
        "columns": ["x"],
        "content": {"ranges": {"0": 5, "10": 5}},
    },
    "cn": {
        "name": "cat_num_bounds_constraint",
        "id": "cn",
        "kind": "two_column",
        "columns": ["city", "x"],
        "content": {
            "source_column": "city",
            "target_column": "x",
            "ranges": {"east": [{"min": 0, "max": 20, "count": 5}]},
        },
    },
    "cc": {
        "name": "cat_cat_frequency_constraint",
        "id": "cc",
        "kind": "two_column",
        "columns": ["city", "flag"],
        "content": {
            "source_column": "city",
            "target_column": "flag",
            "rare_combinations": [{"source_value": "east", "target_values": [True]}],
        },
    },
}


def payload():
    return pd.DataFrame(
        {
            "scoring_id": ["r0", "r1", "r2", "r3"],
            "city": ["east", "west", "east", "north"],
            "x": [1.0, 5.0, 50.0, 3.0],
            "flag": [True, False, False, True],
        }
    )


def record_with(name, path, value):
    record = copy.deepcopy(RECORDS[name])
    target = record
    for step in path[:-1]:
        target = target[step]
    target[path[-1]] = value
    return record


def flags(record):
    """Loads the record as part of a document sent through JSON text and checks the payload."""
    document = json.loads(
        json.dumps({"version": "0.01_batch", "columns": [], "constraints": [record]})
    )
    constraint_set = TableConstraintSet()
    constraint_set.from_json(document)

    class Counter:
        def add(self, value):
            self.value = value

    result = TableConstraintMgr.check_violations(constraint_set, payload(), Counter(), "scoring_id")
    return result[record["id"]].tolist()


def test_valid_records_flag_their_rows():
    assert [flags(RECORDS[name]) for name in RECORDS] == [
        [0, 0, 0, 1],
        [0, 0, 1, 0],
        [0, 0, 1, 0],
        [1, 0, 0, 0],
    ]


@pytest.mark.parametrize(
    "name, path, value, expected",
    [
        ("cf", ("content", "frequency_distribution"), {}, [1, 1, 1, 1]),
        (
            "cf",
            ("content", "frequency_distribution"),
            {"east": "many", "west": None},
            [0, 0, 0, 1],
        ),  # counts unused
        ("cf", ("content", "frequency_distribution"), {"east": 1, "\ud800": 1}, [0, 1, 0, 1]),
        ("nb", ("content", "ranges"), {"10": 5, "0": 5}, [0, 0, 1, 0]),  # any key order
        ("nb", ("content", "ranges"), {"0": 5, "10": 0}, [0, 0, 1, 0]),
        ("cn", ("content", "ranges"), {"east": []}, [1, 0, 1, 0]),  # no range: all of east
        (
            "cn",
            ("content", "ranges", "east", 0),
            {"min": 0, "max": 20},
            [0, 0, 1, 0],
        ),  # count unused
        ("cn", ("content", "ranges"), {}, [0, 0, 0, 0]),
        (
            "cc",
            ("content", "rare_combinations"),  # NaN equals nothing
            [
                {"source_value": "east", "target_values": [True]},
                {"source_value": "west", "target_values": [NAN, False]},
            ],
            [1, 1, 0, 0],
        ),
        (
            "cc",
            ("content", "rare_combinations"),
            [{"source_value": None, "target_values": [True, None]}],
            [0, 0, 0, 0],
        ),
        (
            "cc",
            ("content", "rare_combinations"),
            [{"source_value": NAN, "target_values": [NAN]}],
            [0, 0, 0, 0],
        ),
        ("cc", ("content", "rare_combinations"), [], [0, 0, 0, 0]),
    ],
)
def test_odd_but_meaningful_values_give_their_flags(name, path, value, expected):
    assert flags(record_with(name, path, value)) == expected


@pytest.mark.parametrize(
    "name, path, value",
    [
        ("cf", ("content",), None),
        ("cf", ("content",), [1]),
        ("cf", ("content", "frequency_distribution"), ["east"]),
        ("cf", ("content", "frequency_distribution"), "east"),
        ("cf", ("columns",), "city"),
        ("cf", ("columns",), ["city", "x"]),
        ("cf", ("columns",), [1]),
        ("cf", ("columns",), None),
        ("cf", ("columns",), [["city"]]),
        ("nb", ("content", "ranges"), [0, 10]),
        ("nb", ("content", "ranges"), {"0": 5, "ten": 5}),
        ("nb", ("content", "ranges"), {"0": 5, "nan": 5}),
        ("nb", ("content", "ranges"), {"0": 5, "inf": 5}),
        ("nb", ("content", "ranges"), {"0": 5, "1" + "0" * 400: 5}),
        ("nb", ("content", "ranges"), {"0": "5", "10": 5}),
        ("nb", ("content", "ranges"), {"0": None, "10": 5}),
        ("nb", ("content", "ranges"), {"0": True, "10": 5}),
        ("nb", ("content", "ranges"), {"0": -1, "10": 5}),
        ("nb", ("content", "ranges"), {"0": NAN, "10": 5}),
        ("nb", ("content", "ranges"), {"0": [5], "10": 5}),
        ("nb", ("content", "ranges"), {"10": 5, "10.0": 5}),
        ("nb", ("content", "ranges"), {"0": 5}),
        ("nb", ("content", "ranges"), {"-1e308": 1, "1e308": 1}),
        ("cn", ("content", "ranges"), ["east"]),
        ("cn", ("content", "ranges", "east"), {"min": 0, "max": 20}),
        ("cn", ("content", "ranges", "east"), [[0, 20]]),
        ("cn", ("content", "ranges", "east", 0, "min"), "0"),
        ("cn", ("content", "ranges", "east", 0, "max"), None),
        ("cn", ("content", "ranges", "east", 0, "min"), NAN),
        ("cn", ("content", "ranges", "east", 0, "max"), INF),
        ("cn", ("content", "ranges", "east", 0, "min"), 30),
        ("cn", ("columns",), ["city"]),
        ("cc", ("content", "rare_combinations"), {"east": [True]}),
        ("cc", ("content", "rare_combinations", 0), ["east", [True]]),
        ("cc", ("content", "rare_combinations", 0, "target_values"), True),
        ("cc", ("content", "rare_combinations", 0, "source_value"), ["east"]),
        ("cc", ("content", "rare_combinations", 0, "source_value"), {"a": 1}),
        ("cc", ("content", "rare_combinations", 0, "target_values"), [[True]]),
        ("cc", ("content", "source_column"), 5),
        ("cc", ("content", "source_column"), "x"),
        ("cc", ("content", "target_column"), None),
    ],
)
def test_values_of_the_wrong_shape_fail_naming_the_constraint(name, path, value):
    with pytest.raises(ValueError, match="Drift constraint '{}'".format(name)):
        flags(record_with(name, path, value))


@pytest.mark.parametrize(
    "path, value",
    [
        (("id",), [1]),
        (("id",), None),
        (("id",), 7),
        (("kind",), "sideways"),
        (("kind",), ["single_column"]),
    ],
)
def test_record_id_and_kind_of_the_wrong_shape_fail_naming_the_record(path, value):
    with pytest.raises(
        ValueError, match=r"Constraint record 1 \(categorical_frequency_constraint\)"
    ):
        flags(record_with("cf", path, value))
