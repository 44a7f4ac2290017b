"""Generated constraint documents: any JSON value in any position of a constraint's document,
loaded and then checked against a payload, gives flags (0 or 1) for the rows that exist or a
clear error: ValueError for a bad value, TypeError for a wrong JSON type, KeyError for a missing
key. Never a crash (the sanitizer leg runs these too)."""

import copy
import math

import numpy as np
import pandas as pd
from hypothesis import given, settings
from hypothesis import strategies as st
from vantel_metrics_plugin.metrics.drift.impl.constraints.entity import TableConstraintSet
from vantel_metrics_plugin.metrics.drift.impl.constraints.manager import TableConstraintMgr

FUZZ = settings(max_examples=400, derandomize=True, database=None, deadline=None)

DOCUMENT = {
    "id": "2b0c3a55-5f0e-4c43-9d53-3c4b1c6f0a11",
    "version": "0.01_batch",
    "columns": [
        {
            "name": "s",
            "dtype": "categorical",
            "count": 7,
            "approx_count_distinct": 2,
            "sparse": False,
            "skip_learning": False,
        },
        {
            "name": "t",
            "dtype": "categorical",
            "count": 7,
            "approx_count_distinct": 3,
            "sparse": False,
            "skip_learning": False,
        },
        {
            "name": "x",
            "dtype": "numeric_continuous",
            "count": 7,
            "approx_count_distinct": 7,
            "sparse": False,
            "skip_learning": False,
            "min": 0.0,
            "max": 3.0,
            "mean": 1.2,
            "std": 0.9,
            "percentiles": [0.5, 1.0, 2.0],
            "bin_width": 1.0,
        },
    ],
    "constraints": [
        {
            "name": "categorical_frequency_constraint",
            "id": "cf",
            "kind": "single_column",
            "columns": ["s"],
            "content": {"frequency_distribution": {"east": 4, "west": 3}},
        },
        {
            "name": "numeric_bounds_constraint",
            "id": "nb",
            "kind": "single_column",
            "columns": ["x"],
            "content": {"ranges": {"0.0": 3, "1.0": 2, "2.0": 2}},
        },
        {
            "name": "cat_cat_frequency_constraint",
            "id": "cc",
            "kind": "two_column",
            "columns": ["s", "t"],
            "content": {
                "source_column": "s",
                "target_column": "t",
                "rare_combinations": [
                    {"source_value": "east", "target_values": [True]},
                    {"source_value": "west", "target_values": ["b", False]},
                ],
            },
        },
        {
            "name": "cat_num_bounds_constraint",
            "id": "cn",
            "kind": "two_column",
            "columns": ["s", "x"],
            "content": {
                "source_column": "s",
                "target_column": "x",
                "ranges": {
                    "east": [{"min": 0.0, "max": 1.5, "count": 3}],
                    "west": [{"min": 1.0, "max": 3.0, "count": 2}],
                },
            },
        },
    ],
}

PAYLOAD = pd.DataFrame(
    {
        "id": [1, 2, 3, 4, 5, 6],
        "s": ["east", "west", None, "north", "east", "west"],
        "t": ["a", True, False, None, "b", "b"],
        "x": [0.5, 2.5, np.nan, 10.0, -1.0, -0.0],
    }
)

SCALARS = (
    st.none()
    | st.booleans()
    | st.integers()
    | st.integers(-(2**70), 2**70)
    | st.floats()
    | st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 1e308])
    | st.text(st.characters(codec=None, exclude_categories=()), max_size=6)
    | st.sampled_from(["east", "west", "s", "t", "x", "a", "b", "true", "0.0", "NaN"])
)
JSON_VALUES = st.recursive(
    SCALARS,
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3)
    ),
    max_leaves=6,
)


def positions(node, path=()):
    """Every position of the document: (container path, key or index)."""
    if isinstance(node, dict):
        for key, value in node.items():
            yield path, key
            yield from positions(value, path + (key,))
    elif isinstance(node, list):
        for index, value in enumerate(node):
            yield path, index
            yield from positions(value, path + (index,))


def at(document, path):
    for key in path:
        document = document[key]
    return document


@st.composite
def documents(draw):
    # The constraints' own documents: the set's header and column statistics have errors of
    # their own, which their tests cover.
    document = copy.deepcopy(DOCUMENT)
    for _ in range(draw(st.integers(1, 3))):
        places = list(positions(document["constraints"], ("constraints",)))
        if not places:
            break
        path, key = draw(st.sampled_from(places))
        container = at(document, path)
        how = draw(st.sampled_from(["replace", "replace", "remove", "add"]))
        if how == "replace":
            container[key] = draw(JSON_VALUES)
        elif how == "remove":
            del container[key]
        elif isinstance(container, dict):
            container[draw(st.text(max_size=6))] = draw(JSON_VALUES)
        else:
            container.append(draw(JSON_VALUES))
    return document


class Counter:
    def add(self, value):
        self.value = value


@FUZZ
@given(document=documents())
def test_any_document_gives_flags_or_a_value_error(document):
    try:
        constraint_set = TableConstraintSet()
        constraint_set.from_json(document)
        result = TableConstraintMgr.check_violations(
            constraint_set, PAYLOAD.copy(), Counter(), "id", feature_columns=["s", "t", "x"]
        )
    except (ValueError, TypeError, KeyError):  # a bad value, a wrong JSON type, a missing key
        return
    assert len(result) == len(PAYLOAD)
    assert list(result["id"]) == list(PAYLOAD["id"])
    for constraint_id in constraint_set.constraints:
        assert set(result[constraint_id].tolist()) <= {0, 1}, constraint_id


def test_base_document_flags_the_rows_it_should():
    constraint_set = TableConstraintSet()
    constraint_set.from_json(copy.deepcopy(DOCUMENT))
    result = TableConstraintMgr.check_violations(
        constraint_set, PAYLOAD.copy(), Counter(), "id", feature_columns=["s", "t", "x"]
    )
    flagged = {cid: [i for i, v in enumerate(result[cid]) if v] for cid in ("cf", "cc")}
    # A missing and an unseen category; the one pair listed as rare ("west", "b").
    assert flagged == {"cf": [2, 3], "cc": [5]}
