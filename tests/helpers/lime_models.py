"""Fixtures of the LIME tests: a small training frame, real fitted models, their scoring
functions and the training statistics the tabular explainer needs, computed from the frame."""

import json

import numpy as np
import pandas as pd
import pytest

FEATURES = ["age", "income", "color", "size"]
CATEGORICAL = ["color", "size"]
COLORS = ["blue", "green", "red"]
SIZES = [1, 2, 3]


def make_frame(n=400, seed=0):
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame(
        {
            "age": rng.uniform(18, 70, n).round(1),
            "income": rng.randint(10, 200, n),
            "color": rng.choice(COLORS, n, p=[0.5, 0.3, 0.2]),
            "size": rng.choice(SIZES, n, p=[0.2, 0.5, 0.3]),
        }
    )
    score = (
        0.05 * (frame["age"] - 40)
        + 0.02 * (frame["income"] - 100)
        + (frame["color"] == "red") * 1.5
    )
    frame["label"] = np.where(score + rng.normal(0, 0.5, n) > 0, "yes", "no")
    frame["target"] = (
        3 * frame["age"]
        + 0.5 * frame["income"]
        + frame["size"] * 10
        + (frame["color"] == "red") * 20
    )
    return frame


def encode(frame):
    """Model matrix: numeric columns and one-hot categories in a fixed layout."""
    out = frame[["age", "income"]].astype(float).copy()
    for c in COLORS:
        out["color_" + c] = (frame["color"] == c).astype(float)
    for s in SIZES:
        out["size_%d" % s] = (frame["size"].astype(int) == s).astype(float)
    return out.to_numpy()


def training_statistics(frame, labels):
    """Statistics of a training frame in the layout the tabular explainer reads, through JSON."""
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
        col = frame[name]
        if name in CATEGORICAL:
            cats = sorted(col.unique().tolist())
            counts = col.value_counts()
            stats["categorical_columns_encoding_mapping"][i] = cats
            stats["categorical_counts"][i] = {str(c): int(counts[c]) for c in cats}
            stats["feature_values"][i] = list(range(len(cats)))
            stats["feature_frequencies"][i] = [int(counts[c]) for c in cats]
            continue
        values = col.to_numpy(dtype=float)
        qts = np.unique(np.percentile(values, [25, 50, 75]))
        binned = np.searchsorted(qts, values)
        means, stds = [], []
        for b in range(len(qts) + 1):
            sel = values[binned == b]
            means.append(float(sel.mean()) if len(sel) else 0.0)
            stds.append(float(sel.std()) + 1e-11 if len(sel) else 1e-11)
        stats["d_bins"][i] = qts.tolist()
        stats["d_means"][i] = means
        stats["d_stds"][i] = stds
        stats["d_mins"][i] = [float(values.min())] + qts.tolist()
        stats["d_maxs"][i] = qts.tolist() + [float(values.max())]
        stats["feature_values"][i] = list(range(len(qts) + 1))
        stats["feature_frequencies"][i] = [int((binned == b).sum()) for b in range(len(qts) + 1)]
        stats["stds"][i] = float(values.std())
        stats["maxs"][i] = float(values.max())
    stats["class_labels"] = list(labels)
    return json.loads(json.dumps(stats))


@pytest.fixture(scope="session")
def train_frame():
    return make_frame()


@pytest.fixture(scope="session")
def classifier(train_frame):
    from sklearn.linear_model import LogisticRegression

    return LogisticRegression(max_iter=1000).fit(encode(train_frame), train_frame["label"])


@pytest.fixture(scope="session")
def regressor(train_frame):
    from sklearn.linear_model import LinearRegression

    return LinearRegression().fit(encode(train_frame), train_frame["target"])


@pytest.fixture
def classify(classifier):
    def scoring_fn(frame, meta_values):
        probabilities = classifier.predict_proba(encode(frame))
        return classifier.classes_[probabilities.argmax(axis=1)], probabilities

    return scoring_fn


@pytest.fixture
def regress(regressor):
    def scoring_fn(frame, meta_values):
        return regressor.predict(encode(frame)), None

    return scoring_fn


@pytest.fixture
def make_config(train_frame):
    from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig

    def build(problem_type="binary", lime=None, **kwargs):
        labels = ["no", "yes"] if problem_type != "regression" else []
        params = {"lime": {"perturbations_count": 400, **(lime or {})}}
        return ExplainConfig(
            input_data_type="structured",
            problem_type=problem_type,
            features=list(FEATURES),
            categorical_features=list(CATEGORICAL),
            training_stats=training_statistics(train_frame, labels),
            metric_types=["lime"],
            parameters=params,
            **kwargs,
        )

    return build


@pytest.fixture
def scoring_frame(train_frame, classifier, regressor):
    frame = make_frame(n=6, seed=1)
    probabilities = classifier.predict_proba(encode(frame))
    frame["prediction"] = classifier.classes_[probabilities.argmax(axis=1)]
    frame["probability"] = [json.dumps(p.tolist()) for p in probabilities]
    frame["regression_prediction"] = regressor.predict(encode(frame))
    return frame
