"""The undiscretize of the explainer's own LIME instances against LIME's own: the same samples
bit for bit, the same draws taken from the random state, and LIME's errors where it fails."""

import warnings
from unittest import mock

import numpy as np
import pytest
from lime.discretize import BaseDiscretizer
from vantel_metrics_plugin.metrics.explainability.explainers.lime.tabular_lime_explainer import (
    TabularLimeExplainer,
)


@pytest.fixture
def discretizer(make_config):
    explainer = TabularLimeExplainer(make_config())
    explainer.initialize()
    own = explainer._TabularLimeExplainer__get_lime_explainer("classification")
    return own.discretizer


def binned_rows(seed=0, n=2000):
    # Bins of the two continuous columns (0 and 1), codes of the categorical ones (2 and 3).
    rng = np.random.RandomState(seed)
    return np.column_stack(
        [rng.randint(0, 4, n), rng.randint(0, 4, n), rng.randint(0, 3, n), rng.randint(0, 3, n)]
    ).astype(float)


def both(discretizer, data):
    """Ours, then LIME's from the same random state: each result (or error) and final state,
    and whether ours left the work to LIME's own undiscretize."""
    start = discretizer.random_state.get_state()
    outcomes = []
    for undiscretize in (
        discretizer.undiscretize,
        BaseDiscretizer.undiscretize.__get__(discretizer),
    ):
        discretizer.random_state.set_state(start)
        with (
            warnings.catch_warnings(record=True) as seen,
            mock.patch.object(
                BaseDiscretizer, "undiscretize", wraps=BaseDiscretizer.undiscretize
            ) as lime_own,
        ):
            warnings.simplefilter("always")
            try:
                result = undiscretize(data)
            except Exception as error:
                result = (type(error), str(error))
        outcomes.append((result, discretizer.random_state.get_state()[1].copy(), len(seen)))
        if len(outcomes) == 1:
            ours_left_to_lime = lime_own.called
    return (*outcomes, ours_left_to_lime)


@pytest.fixture(autouse=True)
def checked_once(discretizer):
    # The first grouped draw of a process checks itself against SciPy's: not in the counts.
    discretizer.undiscretize(binned_rows(n=2))


def assert_same(ours, lime, *_):
    (result, state, warned), (expected, expected_state, expected_warned) = ours, lime
    if isinstance(expected, tuple):
        assert result == expected
    else:
        assert result.dtype == expected.dtype
        np.testing.assert_array_equal(result, expected, strict=True)
        # Bit for bit, signed zeros included.
        assert result.tobytes() == expected.tobytes()
    np.testing.assert_array_equal(state, expected_state)
    assert warned == expected_warned


def test_samples_equal_lime_bit_for_bit(discretizer):
    for seed in range(3):
        outcome = both(discretizer, binned_rows(seed))
        assert_same(*outcome)
        assert not outcome[-1]


def with_stats(discretizer, name, feature, values):
    setattr(discretizer, name, {**getattr(discretizer, name), feature: values})


@pytest.mark.parametrize(
    "change, grouped",
    [
        # A bin of no width keeps LIME's standardised bound and takes no draw.
        pytest.param(
            lambda d, data: with_stats(d, "maxs", 0, [d.mins[0][0]] + list(d.maxs[0][1:])),
            True,
            id="zero-width bin",
        ),
        pytest.param(
            lambda d, data: with_stats(d, "means", 1, [1, 2, 3, 4]), True, id="integer stats"
        ),
        pytest.param(
            lambda d, data: data.__setitem__((slice(None), 0), 2.0), True, id="one bin used"
        ),
        pytest.param(
            lambda d, data: with_stats(d, "mins", 1, [v + 1e6 for v in d.mins[1]]),
            False,
            id="inverted bounds",
        ),
        pytest.param(lambda d, data: data.__setitem__((7, 0), 9.0), False, id="bin out of range"),
        pytest.param(
            lambda d, data: with_stats(d, "stds", 0, [0.0] * 4), False, id="zero deviation"
        ),
    ],
)
def test_unusual_statistics_and_rows_behave_as_lime(discretizer, change, grouped):
    data = binned_rows(4, n=50)
    change(discretizer, data)
    outcome = both(discretizer, data)
    assert_same(*outcome)
    assert outcome[-1] is not grouped


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(binned_rows(5, n=1)[0], id="one row as a vector"),
        pytest.param(binned_rows(5, n=0), id="no rows"),
        pytest.param(binned_rows(5, n=30).astype(np.float32), id="float32 rows"),
    ],
)
def test_other_row_shapes_behave_as_lime(discretizer, data):
    assert_same(*both(discretizer, data))


SCIPY_COMPUTES_OTHERWISE = """
import numpy as np
from lime.discretize import BaseDiscretizer
from scipy.stats._continuous_distns import truncnorm_gen

# Another SciPy's truncated normal, which the grouped draw does not reproduce.
ppf = truncnorm_gen._ppf
truncnorm_gen._ppf = lambda self, q, a, b: np.nextafter(ppf(self, q, a, b), np.inf)

from lime_models import make_frame, training_statistics
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.lime.tabular_lime_explainer import (
    TabularLimeExplainer,
)

config = ExplainConfig(
    input_data_type="structured", problem_type="binary", features=["age", "income", "color", "size"],
    categorical_features=["color", "size"], metric_types=["lime"],
    training_stats=training_statistics(make_frame(), ["no", "yes"]),
)
explainer = TabularLimeExplainer(config)
explainer.initialize()
discretizer = explainer._TabularLimeExplainer__get_lime_explainer("classification").discretizer
data = np.tile([[1.0, 2.0, 0.0, 1.0], [3.0, 0.0, 2.0, 2.0]], (20, 1))
start = discretizer.random_state.get_state()
ours = discretizer.undiscretize(data)
discretizer.random_state.set_state(start)
print(ours.tobytes() == BaseDiscretizer.undiscretize(discretizer, data).tobytes())
"""


def test_another_scipy_leaves_the_draw_to_lime():
    import os
    import subprocess
    import sys

    helpers = os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "..", "helpers")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(helpers), env.get("PYTHONPATH", "")])
    done = subprocess.run(
        [sys.executable, "-c", SCIPY_COMPUTES_OTHERWISE],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "True"
