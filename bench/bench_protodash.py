"""Prototype selection: HeuristicSetSelection against the plain NumPy/SciPy form of the same
greedy selection (bench/protodash_numpy_form.py), m = 5, 30 columns, one row to explain and a
group of 50, candidates of 2,000 and 20,000 rows; both runs in the same process.

Run: PYTHONPATH=$PWD:$PWD/platform_layer python3 bench/bench_protodash.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
from protodash_numpy_form import heuristic_set_selection
from timing import interleaved_medians
from vantel_metrics_plugin.metrics.explainability.explainers.protodash.protodash_algo import (
    HeuristicSetSelection,
)

COLUMNS = 30
PROTOTYPES = 5
# Expected: the selection in C++ takes at most the time of the NumPy/SciPy form.
RATIO_TARGET = 1.0


def main():
    rng = np.random.default_rng(5)
    print(
        f"{'rows to explain':>15} {'candidates':>10} {'ours ms':>9} {'numpy ms':>9} {'ratio':>6} target"
    )
    for rows in (1, 50):
        for candidates in (2_000, 20_000):
            X = rng.normal(size=(rows, COLUMNS))
            Y = rng.normal(size=(candidates, COLUMNS)) * 1.5
            ours = HeuristicSetSelection(X, Y, m=PROTOTYPES)
            base = heuristic_set_selection(X, Y, PROTOTYPES)
            assert ours[1].tolist() == base[1].tolist(), "the two forms chose different rows"
            times = interleaved_medians(
                {
                    "ours": lambda X=X, Y=Y: HeuristicSetSelection(X, Y, m=PROTOTYPES),
                    "numpy": lambda X=X, Y=Y: heuristic_set_selection(X, Y, PROTOTYPES),
                },
                repeat=5,
            )
            ratio = times["ours"] / times["numpy"]
            print(
                f"{rows:>15} {candidates:>10} {times['ours'] * 1e3:>9.2f} {times['numpy'] * 1e3:>9.2f} "
                f"{ratio:>6.2f} <= {RATIO_TARGET}"
            )


if __name__ == "__main__":
    main()
