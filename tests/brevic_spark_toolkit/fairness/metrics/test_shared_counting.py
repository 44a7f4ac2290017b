"""The private shared-counting scope of the fairness counters: no order of enter, exit and
deletion may crash the process or change a count."""

import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.spark

# Each sequence misuses the scope, drops it, then counts again. Run in a child process: a
# dangling scope would take the interpreter down with it.
SEQUENCES = {
    "entered twice, left once": "s = S(); s.__enter__(); s.__enter__(); s.__exit__(None, None, None)",
    "left without entering": "s = S(); s.__exit__(None, None, None)",
    "entered, never left": "s = S(); s.__enter__()",
    "outer left before inner": (
        "a = S(); b = S(); a.__enter__(); b.__enter__(); a.__exit__(None, None, None)"
    ),
}

SCRIPT = """
import gc
from pyspark.sql import SparkSession
from brevic_spark_toolkit.fairness.metrics import metrics, utils

spark = SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false").getOrCreate()
df = spark.createDataFrame([("A", 1), ("A", 0), ("A", 0), ("B", 1)], ["g", "y"])
frame, w = utils.select_df_cols(df, ["g"], "y")
S = utils._SharedCounting
for name, sequence in {sequences!r}.items():
    exec(sequence)
    for value in ("s", "a", "b"):
        locals().pop(value, None)
    gc.collect()
    favourable = utils.compute_num_pos_neg(frame, "y", w, 1, condition=[{{"g": "A"}}], aggregate=True)
    total = utils.compute_num_instances(frame, w, condition=[{{"g": "B"}}], aggregate=True)
    rate = metrics.base_rate(frame, "y", 1, w, [{{"g": "A"}}])
    print(name, favourable, total, round(rate, 6), flush=True)
spark.stop()
"""


def test_misused_scope_neither_crashes_nor_changes_counts():
    script = SCRIPT.format(sequences=SEQUENCES)
    run = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr[-3000:]
    lines = [line for line in run.stdout.splitlines() if line]
    assert lines == ["{} 1 1 0.333333".format(name) for name in SEQUENCES]
