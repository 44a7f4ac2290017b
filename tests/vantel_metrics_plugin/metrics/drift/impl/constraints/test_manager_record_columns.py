"""The record columns a check copies into its result: a missing one is named with its setting."""

import pandas as pd
import pytest
from vantel_metrics_plugin.metrics.drift.impl.constraints.entity import TableConstraintSet
from vantel_metrics_plugin.metrics.drift.impl.constraints.manager import TableConstraintMgr


class Counter:
    def add(self, value):
        self.value = value


@pytest.mark.parametrize(
    "id_column, timestamp_column, setting, missing",
    [
        ("scoring_id", "scoring_timestamp", "record_timestamp_column", "scoring_timestamp"),
        ("record", None, "record_id_column", "record"),
    ],
)
def test_missing_record_column_names_its_setting(id_column, timestamp_column, setting, missing):
    payload = pd.DataFrame({"scoring_id": [1, 2], "x": [0.5, 1.5]})
    with pytest.raises(KeyError) as error:
        TableConstraintMgr.check_violations(
            TableConstraintSet(),
            payload,
            Counter(),
            id_column,
            timestamp_column,
            feature_columns=["x"],
        )
    assert error.value.args[0] == (
        "The payload has no column '{0}', which the setting \"{1}\" names: add that column to "
        'the scoring data or name an existing one in "{1}"'.format(missing, setting)
    )
