"""The constraint base: fields, id, the missing-value filter and the check sequence."""

import pickle
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from drift_frames import result_frame
from vantel_metrics_plugin.metrics.drift.impl.constraints.table_constraint import TableConstraint
from vantel_metrics_plugin.metrics.drift.impl.util.constants import ConstraintKind, ConstraintName


class Recording(TableConstraint):
    """A kind whose hook records what it received and writes given verdicts."""

    def __init__(self, columns):
        super().__init__(ConstraintName.NUMERIC_BOUNDS_CONSTRAINT, ConstraintKind.SINGLE_COLUMN)
        self.columns = columns
        self.id = "c1"
        self.seen = []

    def _check_violations(self, payload, result_df):
        self.seen.append(list(payload.index))
        payload.loc[:, self.columns[0]] = -1  # scribbles on its input: the caller must not see it
        result_df[self.id] = result_df.index.isin(payload.index)  # true/false verdicts


def test_new_constraint_is_empty_and_unshared():
    a, b = TableConstraint(), TableConstraint()
    assert (a.name, a.kind, a.id, a.columns, a.content, a.constraint_learned) == (
        None,
        None,
        None,
        [],
        {},
        False,
    )
    a.columns.append("x")
    a.content["k"] = 1
    assert b.columns == [] and b.content == {}
    for call in (lambda: a.learn_constraints(), lambda: a._check_violations(None, None), a.to_json):
        with pytest.raises(NotImplementedError):
            call()
    assert pickle.loads(pickle.dumps(a)).columns == ["x"]


def test_generate_id_passes_member_and_current_columns():
    t = TableConstraint(ConstraintName.CAT_CAT_FREQUENCY_CONSTRAINT, ConstraintKind.TWO_COLUMN)
    t.columns = ["a", "b"]
    with mock.patch(
        "vantel_metrics_plugin.metrics.drift.impl.util.constraint_utils.get_constraint_id",
        return_value="ID",
    ) as fake:
        t.generate_id()
    fake.assert_called_once_with(
        constraint_name=ConstraintName.CAT_CAT_FREQUENCY_CONSTRAINT, columns=["a", "b"]
    )
    assert t.id == "ID"
    t.generate_id()
    first = t.id
    t.columns = ["a", "c"]
    t.generate_id()
    assert t.id != first


@pytest.mark.parametrize(
    "columns, data, seen",
    [
        (["x"], {"x": [1, None, 3, None, None, 6], "y": [None] * 6}, [0, 2, 5]),
        (["x", "y"], {"x": [1, 2, 3], "y": [1.0, np.nan, 3.0]}, [0, 2]),
        (["x"], {"x": [1.0, 2.0], "other": [np.nan, np.nan]}, [0, 1]),
    ],
)
def test_filter_keeps_row_labels(columns, data, seen):
    payload = pd.DataFrame(data)
    before = payload.copy()
    c = Recording(columns)
    result = result_frame(len(payload), "c1")
    c.check_violations(payload, result)
    assert c.seen == [seen]
    assert result["c1"].dtype == np.int64
    assert result["c1"].tolist() == [1 if i in seen else 0 for i in range(len(payload))]
    pd.testing.assert_frame_equal(payload, before)


@pytest.mark.parametrize("payload", [pd.DataFrame({"x": []}), pd.DataFrame({"x": [None, None]})])
def test_no_row_left_skips_hook_and_keeps_values(payload):
    c = Recording(["x"])
    result = pd.DataFrame({"c1": [True, False][: len(payload)]}, dtype=object)
    c.check_violations(payload, result)
    assert c.seen == [] and result["c1"].dtype == np.int64
    assert result["c1"].tolist() == [1, 0][: len(payload)]


def test_check_errors():
    c = Recording(["x", "z"])
    result = result_frame(1, "c1")
    with pytest.raises(KeyError, match="z"):
        c.check_violations(pd.DataFrame({"x": [1]}), result)
    assert c.seen == []
    c = Recording(["x"])
    with pytest.raises(KeyError):
        c.check_violations(pd.DataFrame({"x": []}), pd.DataFrame({"other": []}))


def test_from_json_reads_common_part():
    t = TableConstraint(ConstraintName.NUMERIC_BOUNDS_CONSTRAINT, ConstraintKind.SINGLE_COLUMN)
    t.from_json(
        {
            "name": "cat_cat_frequency_constraint",
            "id": "X",
            "kind": "two_column",
            "columns": ["a"],
            "content": {"k": 1},
        }
    )
    assert t.name is ConstraintName.NUMERIC_BOUNDS_CONSTRAINT
    assert (t.id, t.kind, t.columns, t.content, t.constraint_learned) == (
        "X",
        ConstraintKind.TWO_COLUMN,
        ["a"],
        {"k": 1},
        True,
    )
    t = TableConstraint()
    t.from_json({"kind": "single_column"})
    assert (t.id, t.columns, t.content, t.constraint_learned) == (None, None, None, True)
    t = TableConstraint()
    with pytest.raises(ValueError):
        t.from_json({"id": "Y", "kind": "sideways"})
    assert t.id == "Y" and t.constraint_learned is False
