"""Stand-ins for the constraint learner's preparation of columns and training frames."""

import numpy as np
import pandas as pd
from pyspark.ml.feature import Bucketizer
from vantel_metrics_plugin.metrics.drift.impl.constraints.column import DataColumn
from vantel_metrics_plugin.metrics.drift.impl.util.constants import ColumnType


def stand_in_summary(frame, name):
    """The learner's numeric summary of one column, with its derived rows."""
    pdf = frame.select(name).summary().toPandas().set_index("summary")
    s = pdf[name].astype("float64")
    s["width"] = s["max"] - s["min"]
    s["iqr"] = s["75%"] - s["25%"]
    s["bin_width"] = (2 * s["iqr"] / (s["count"] ** (1 / 3))) / 3
    s["bins"] = s["width"] / s["bin_width"]
    s["expected"] = np.round(s["count"] / (10 * s["bins"]))
    return s


def prepared_column(frame, name, dtype, total_rows=None, skip=False):
    """A DataColumn prepared and computed the way the learner does it."""
    total_rows = frame.count() if total_rows is None else total_rows
    column = DataColumn(name, dtype)
    column.summary = None if dtype == ColumnType.CATEGORICAL else stand_in_summary(frame, name)
    column.skip_learning = skip
    column.compute_stats(frame, total_rows)
    return column


def with_buckets(frame, column):
    """The training frame with the column's bucket column, as the learner adds it."""
    bucketizer = Bucketizer(
        splits=[float(s) for s in column.splits],
        inputCol=column.name,
        outputCol="{}_buckets".format(column.name),
        handleInvalid="keep",
    )
    return bucketizer.transform(frame)


def result_frame(n, *ids):
    """The result frame the drift evaluation creates: one int64 column of zeros per id."""
    return pd.DataFrame({i: np.zeros(n, dtype="int64") for i in ids})
