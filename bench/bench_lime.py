"""Tabular LIME throughput: explanations per second of TabularLimeExplainer against the LIME
package's own LimeTabularExplainer on the same model, statistics and settings, same run.
Ours runs LIME once per record and once more for a record whose negative weights dominate:
the figure held to its target is LIME runs per second, against LIME's explanations per second.

Target: per LIME run, at least the LIME package's own throughput (ratio >= 1.0). The last line
of each size shows what the frame-taking scoring contract costs the caller per run, against
LIME's direct call of the model on coded rows.
Run: PYTHONPATH=$PWD:$PWD/platform_layer python3 bench/bench_lime.py
"""

import json
import os
import time
import warnings
from unittest import mock

# One BLAS thread: on a shared machine threaded BLAS turns small products into contention.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from lime.lime_tabular import LimeTabularExplainer  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from timing import interleaved_medians  # noqa: E402
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig  # noqa: E402
from vantel_metrics_plugin.metrics.explainability.explainers.lime.tabular_lime_explainer import (  # noqa: E402
    TabularLimeExplainer,
)

FEATURES = ["age", "income", "hours", "color", "size"]
CATEGORICAL = {"color": ["blue", "green", "red"], "size": ["L", "M", "S"]}
NUMERIC = ["age", "income", "hours"]
SIZES = (20, 100)
PERTURBATIONS = 5000


def make_frame(n, seed):
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame(
        {
            "age": rng.uniform(18, 70, n),
            "income": rng.uniform(10, 200, n),
            "hours": rng.uniform(0, 60, n),
            "color": rng.choice(CATEGORICAL["color"], n),
            "size": rng.choice(CATEGORICAL["size"], n),
        }
    )
    score = (
        0.05 * (frame["age"] - 40)
        - 0.02 * (frame["income"] - 100)
        + (frame["color"] == "red") * 1.0
    )
    frame["label"] = np.where(score + rng.normal(0, 0.5, n) > 0, "yes", "no")
    return frame


def one_hot_codes(numeric, codes):
    """Model matrix from numeric columns and category codes (positions in the sorted lists)."""
    blocks = [numeric]
    for j, cats in enumerate(CATEGORICAL.values()):
        blocks.append((codes[:, [j]] == np.arange(len(cats))).astype(float))
    return np.hstack(blocks)


def encode(frame):
    codes = np.column_stack(
        [pd.Categorical(frame[c], categories=v).codes for c, v in CATEGORICAL.items()]
    )
    return one_hot_codes(frame[NUMERIC].to_numpy(dtype=float), codes)


def statistics(frame):
    stats = {
        k: {}
        for k in [
            "d_means",
            "d_maxs",
            "d_mins",
            "d_stds",
            "d_bins",
            "feature_values",
            "feature_frequencies",
            "stds",
            "maxs",
            "categorical_counts",
            "categorical_columns_encoding_mapping",
        ]
    }
    for i, name in enumerate(FEATURES):
        if name in CATEGORICAL:
            cats = CATEGORICAL[name]
            counts = frame[name].value_counts()
            stats["categorical_columns_encoding_mapping"][i] = cats
            stats["categorical_counts"][i] = {c: int(counts[c]) for c in cats}
            stats["feature_values"][i] = list(range(len(cats)))
            stats["feature_frequencies"][i] = [int(counts[c]) for c in cats]
            continue
        values = frame[name].to_numpy(dtype=float)
        qts = np.unique(np.percentile(values, [25, 50, 75]))
        binned = np.searchsorted(qts, values)
        sel = [values[binned == b] for b in range(len(qts) + 1)]
        stats["d_bins"][i] = qts.tolist()
        stats["d_means"][i] = [float(s.mean()) for s in sel]
        stats["d_stds"][i] = [float(s.std()) + 1e-11 for s in sel]
        stats["d_mins"][i] = [float(values.min())] + qts.tolist()
        stats["d_maxs"][i] = qts.tolist() + [float(values.max())]
        stats["feature_values"][i] = list(range(len(qts) + 1))
        stats["feature_frequencies"][i] = [len(s) for s in sel]
        stats["stds"][i] = float(values.std())
        stats["maxs"][i] = float(values.max())
    stats["class_labels"] = ["no", "yes"]
    return json.loads(json.dumps(stats))


def main():
    warnings.filterwarnings("ignore")
    train = make_frame(2000, 0)
    model = LogisticRegression(max_iter=1000).fit(encode(train), train["label"])
    stats = statistics(train)
    config = ExplainConfig(
        input_data_type="structured",
        problem_type="binary",
        features=FEATURES,
        categorical_features=list(CATEGORICAL),
        training_stats=stats,
        metric_types=["lime"],
        parameters={"lime": {"perturbations_count": PERTURBATIONS, "features_count": 5}},
    )

    # Seconds and calls inside the caller's scoring function and inside LIME's direct model
    # call: what the frame-taking contract costs the caller, apart from the explainer.
    spent = {"scoring": [0.0, 0], "direct": [0.0, 0], "through_frame": [0.0, 0]}

    def timed(name, fn, *args):
        start = time.perf_counter()
        out = fn(*args)
        spent[name][0] += time.perf_counter() - start
        spent[name][1] += 1
        return out

    def score(frame):
        probabilities = model.predict_proba(encode(frame))
        return model.classes_[probabilities.argmax(axis=1)], probabilities

    def scoring_fn(frame, meta_values):
        return timed("scoring", score, frame)

    # The baseline: LIME's own explainer on the coded rows, scoring the same model directly.
    explainer = TabularLimeExplainer(config)
    explainer.initialize()
    cat_idx = [FEATURES.index(c) for c in CATEGORICAL]
    num_idx = [FEATURES.index(c) for c in NUMERIC]

    def predict_proba(rows):
        return timed(
            "direct",
            lambda: model.predict_proba(
                one_hot_codes(rows[:, num_idx], rows[:, cat_idx].astype(int))
            ),
        )

    for n in SIZES:
        records = make_frame(n, 1)
        probabilities = model.predict_proba(encode(records))
        records["prediction"] = model.classes_[probabilities.argmax(axis=1)]
        records["probability"] = [json.dumps(p.tolist()) for p in probabilities]

        def run_ours():
            result = TabularLimeExplainer(config).explain(data=records, scoring_fn=scoring_fn)
            assert len(result) == n and all("predictions" in r for r in result)

        coded = records[FEATURES].copy()
        for c, cats in CATEGORICAL.items():
            coded[c] = pd.Categorical(coded[c], categories=cats).codes
        rows = coded.to_numpy(dtype=float)

        def run_lime(predict_fn):
            for row, p in zip(rows, probabilities):
                lime = LimeTabularExplainer(
                    training_data=np.zeros((1, len(FEATURES))),
                    feature_names=FEATURES,
                    categorical_features=cat_idx,
                    categorical_names=explainer.cat_cols_encoding_map,
                    mode="classification",
                    random_state=10,
                    training_data_stats=explainer.lime_stats,
                    discretize_continuous=True,
                    feature_selection="lasso_path",
                )
                lime.explain_instance(
                    data_row=row,
                    predict_fn=predict_fn,
                    num_features=5,
                    num_samples=PERTURBATIONS,
                    labels=[int(np.argmax(p))],
                )

        def predict_through_frame(samples):
            # What the LIME package needs to explain the same scoring function: the coded
            # samples as the frame of feature values that the function takes.
            frame = pd.DataFrame(
                {
                    name: (
                        np.asarray(CATEGORICAL[name], dtype=object)[samples[:, j].astype(int)]
                        if name in CATEGORICAL
                        else samples[:, j]
                    )
                    for j, name in enumerate(FEATURES)
                }
            )
            return timed("through_frame", score, frame)[1]

        runs = []
        real_explain = LimeTabularExplainer.explain_instance

        def counted(self, *args, **kwargs):
            runs.append(1)
            return real_explain(self, *args, **kwargs)

        with mock.patch.object(LimeTabularExplainer, "explain_instance", counted):
            run_ours()
        for entry in spent.values():
            entry[:] = [0.0, 0]
        times = interleaved_medians(
            {
                "ours": run_ours,
                "lime": lambda: run_lime(predict_proba),
                "through_frame": lambda: run_lime(predict_through_frame),
            },
            3,
        )
        per_run = len(runs) / times["ours"]
        lime_rate, frame_rate = n / times["lime"], n / times["through_frame"]
        print(
            f"tabular LIME, {n} records x {PERTURBATIONS} perturbations: "
            f"{n / times['ours']:.1f} explanations/s ({len(runs)} LIME runs, {per_run:.1f} "
            f"runs/s) vs LIME {lime_rate:.1f}/s; per run ratio {per_run / lime_rate:.2f} "
            "(target >= 1.0)"
        )
        print(
            f"    LIME scoring the same frame-taking function: {frame_rate:.1f}/s; "
            f"per run ratio {per_run / frame_rate:.2f}"
        )
        per_call = {k: 1000 * t / max(c, 1) for k, (t, c) in spent.items()}
        print(
            f"    per run: {1000 / per_run:.2f} ms ours, {1000 / lime_rate:.2f} ms LIME; the "
            f"caller's frame-taking scoring {per_call['scoring']:.2f} ms vs LIME's direct model "
            f"call {per_call['direct']:.2f} ms"
        )


if __name__ == "__main__":
    main()
