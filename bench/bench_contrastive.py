"""Contrastive searches against plain NumPy/pandas forms of the same loops.

Prints, per search and number of records, the time of the library's search divided by the
time of the NumPy form (bench/contrastive_numpy_forms.py) measured in the same run; below 1 is
faster. Every record's result must be identical in both, or the run fails.
Workload: d = 20 features (5 categorical columns of 10 categories), a vectorised NumPy
logistic model; Pertinence(...).explain(x, "both") and LoneFeatureCounterfactual.explain over
all features, one new search object per record.
Run: PYTHONPATH=.:platform_layer python3 bench/bench_contrastive.py
"""

import os
import sys
from types import SimpleNamespace

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from contrastive_numpy_forms import NumpyLoneFeatureCounterfactual, NumpyPertinence
from timing import interleaved_medians
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive.lone_feature_counterfactual import (
    LoneFeatureCounterfactual,
)
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive.model_base import ModelBase
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive.pertinence import (
    Pertinence,
)

D, N_CAT, N_LEVELS = 20, 5, 10
FEATURES = [f"f{i:02d}" for i in range(D)]
CATEGORIES = [np.array(sorted(f"c{j}_{v}" for v in range(N_LEVELS))) for j in range(N_CAT)]


class LogisticModel(ModelBase):
    """Binary logistic model over codes of the categorical columns and the numeric columns."""

    def __init__(self, rng):
        self.cat_weights = [rng.normal(0, 1, N_LEVELS) for _ in range(N_CAT)]
        self.num_weights = rng.normal(0, 1, D - N_CAT)
        self.transaction = SimpleNamespace(
            config=SimpleNamespace(features=FEATURES, categorical_features=FEATURES[:N_CAT])
        )

    def predict(self, data):
        data = np.asarray(data, dtype=object)
        z = data[:, N_CAT:].astype(float) @ self.num_weights
        for j in range(N_CAT):
            z += self.cat_weights[j][np.searchsorted(CATEGORIES[j], data[:, j].astype(str))]
        p = 1.0 / (1.0 + np.exp(-z))
        return np.column_stack([1 - p, p]), (p > 0.5).astype(int)


def workload(n_records, rng):
    model = LogisticModel(rng)
    counts = {j: {c: int(rng.randint(2, 100)) for c in CATEGORIES[j]} for j in range(N_CAT)}
    base = [max(counts[j], key=counts[j].get) for j in range(N_CAT)] + [0.0] * (D - N_CAT)
    lb, ub = np.full((1, D), -3.0), np.full((1, D), 3.0)
    records = []
    for _ in range(n_records):
        cats = [str(rng.choice(CATEGORIES[j])) for j in range(N_CAT)]
        records.append(
            np.array(cats + list(np.round(rng.normal(0, 1, D - N_CAT), 4)), dtype=object)
        )
    return model, counts, base, lb, ub, records


def run_pertinence(cls, model, counts, base, lb, ub, records, **kw):
    return [
        cls(model, base, counts, np.ones(D), lb, ub, D, **kw).explain(r, "both") for r in records
    ]


def run_single_feature(cls, model, counts, base, lb, ub, records):
    out = []
    for r in records:
        prediction = model.predict(r.reshape(1, -1))[1][0]
        out.append(cls(model, base, counts, None, lb, ub).explain(r, prediction, FEATURES))
    return out


def compare(label, ours, theirs, repeat):
    results = {"ours": [], "numpy": []}
    seconds = interleaved_medians(
        {
            "ours": lambda: results["ours"].append(ours()),
            "numpy": lambda: results["numpy"].append(theirs()),
        },
        repeat,
    )
    if any(r != results["numpy"][0] for r in results["ours"] + results["numpy"]):
        print(f"{label}: results differ from the NumPy form")
        sys.exit(1)
    t_ours, t_base = seconds["ours"], seconds["numpy"]
    print(
        f"{label:<44} {1e3 * t_ours:8.1f} ms  numpy form {1e3 * t_base:8.1f} ms  "
        f"ratio {t_ours / t_base:.3f} (identical results)"
    )


def bench_size(n):
    w = workload(n, np.random.RandomState(11))
    repeats = 1 if n > 20 else 3
    compare(
        f"pertinence explain 'both', {n} records",
        lambda: run_pertinence(Pertinence, *w, debug=False),
        lambda: run_pertinence(NumpyPertinence, *w),
        repeats,
    )
    compare(
        f"single-feature search, {n} records",
        lambda: run_single_feature(LoneFeatureCounterfactual, *w),
        lambda: run_single_feature(NumpyLoneFeatureCounterfactual, *w),
        repeats,
    )


def main():
    for n in (20, 200):
        bench_size(n)


if __name__ == "__main__":
    main()
