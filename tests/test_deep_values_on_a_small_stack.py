"""The walks over a caller's values hold their depth bound on a small thread stack: with the
recursion limit raised, a value nested deeper than the thread's stack holds raises RecursionError,
as json.dumps does, instead of crashing the process."""

import subprocess
import sys
import textwrap

import pytest

# Runs in a process of its own, so that a crash fails the test rather than pytest. The value is
# built (and freed) on the main thread; only the walk runs on the 256 KiB thread: first a
# shallow value, which must give its result, then one just inside the walks' bound of 2,000.
RUNNER = """
import sys, threading
sys.setrecursionlimit(1_000_000)
{setup}

def nested(depth, wrap, leaf):
    value = leaf
    for _ in range(depth):
        value = wrap(value)
    return value

def outcome(depth):
    value = build(depth)
    answer = []

    def run():
        try:
            answer.append(walk(value))
            answer[-1] = "result"
        except RecursionError as error:
            answer.append(f"RecursionError: {{error}}")

    threading.stack_size(256 * 1024)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return answer[-1]

print(outcome(20))
print(outcome(1999))
"""

DUMP = """
from vantel_metrics_plugin.metrics.explainability.entity import explain_response as resp
walk = resp.LimeExplanationSchema().dump
"""

CASES = [
    (
        DUMP + "build = lambda d: resp.LimeExplanation(predictions=nested(d, lambda v: [v], 1))",
        "in a schema dump",
    ),
    (
        DUMP
        + "build = lambda d: resp.LimeExplanation(predictions=nested("
        + "d, lambda v: resp.ExplanationFeature(feature_value=v), 1))",
        "in a schema dump",
    ),
    (
        """
from vantel_metrics_plugin.common.utils.object_helpers import cleanup_null_values as walk
build = lambda d: nested(d, lambda v: {"a": v, "gone": None}, {"gone": None})
""",
        "in cleanup_null_values",
    ),
    (
        """
from vantel_metrics_plugin.common.utils.map_accumulator import merge_two_dicts
build = lambda d: nested(d, lambda v: {"a": v, "n": 1}, {"n": 1})
walk = lambda value: merge_two_dicts(value, value)
""",
        "in merge_two_dicts",
    ),
    (
        """
import numpy as np
from vantel_metrics_plugin.common.utils.object_helpers import get_python_types as walk
build = lambda d: nested(d, lambda v: {"a": [v, np.float64(1.5)]}, np.int64(1))
""",
        "in get_python_types",
    ),
    (
        """
import numpy as np, pandas as pd
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.shap.shapley_explanation import (
    ShapleyExplanation,
)
config = ExplainConfig(input_data_type="structured", problem_type="regression",
                       features=["age"], metric_types=["shap"], parameters={})

def build(depth):
    frame = pd.DataFrame({"age": [20.0, 30.0]})
    frame["probability"] = [nested(depth, lambda v: [v], 0.5), [0.5, 0.5]]
    return frame

walk = lambda frame: ShapleyExplanation(
    data_rows=frame, shap_values=np.zeros((2, 1)), base_values=np.float64(1.0), config=config,
    algorithm="kernel", aggregation_methods=[], class_names=None).get_response()
""",
        "in a cell's values",
    ),
    (
        """
from vantel_metrics_plugin.metrics.drift.impl.constraints import learner
build = lambda d: nested(d, lambda v: [v], "c")

def walk(categorical):
    try:
        learner.TableConstraintLearner(None, ["x"], categorical, print)
    except TypeError as error:  # the settings passed; the frame is refused next
        assert "'training_data' must be a Spark" in str(error)
""",
        "in a setting's texts",
    ),
    (
        """
from vantel_metrics_plugin.metrics.fairness.transformers.utils import get_all_subclasses

def build(depth):
    base = last = type("Base", (), {})
    for i in range(depth):
        last = type(f"Level{i}", (last,), {})
    return base, last  # classes list their subclasses weakly: the chain's end keeps it

walk = lambda chain: get_all_subclasses(chain[0])
""",
        "in get_all_subclasses",
    ),
]


@pytest.mark.parametrize(
    "setup, where",
    CASES,
    ids=[
        "schema-dump-lists",
        "schema-dump-records",
        "cleanup_null_values",
        "merge_two_dicts",
        "get_python_types",
        "shapley-cell-values",
        "setting-texts",
        "get_all_subclasses",
    ],
)
def test_a_deep_value_on_a_small_thread_stack_gives_a_result_or_recursion_error(setup, where):
    script = RUNNER.format(setup=textwrap.dedent(setup))
    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr[-2000:]
    shallow, deep = run.stdout.split("\n")[:2]
    assert shallow == "result"
    assert deep in ("result", f"RecursionError: maximum recursion depth exceeded {where}")
