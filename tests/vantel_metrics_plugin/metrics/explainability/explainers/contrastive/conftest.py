"""A real scikit-learn classifier behind the contrastive searches' scoring model."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive.model_base import ModelBase

FEATURES = ["colour", "income", "age", "debt"]
COLOURS = ["red", "green", "blue"]


class ClassifierModel(ModelBase):
    """Encodes the text category inside the wrapper and scores with a fitted classifier."""

    def __init__(self, classifier):
        self.classifier = classifier
        self.transaction = SimpleNamespace(
            config=SimpleNamespace(features=list(FEATURES), categorical_features=["colour"])
        )
        self.calls = []

    @staticmethod
    def encode(data):
        frame = pd.DataFrame(np.asarray(data, dtype=object), columns=FEATURES)
        onehot = np.stack([(frame["colour"] == c).to_numpy(float) for c in COLOURS], axis=1)
        return np.hstack([onehot, frame[FEATURES[1:]].to_numpy(float)])

    def predict(self, data):
        self.calls.append(len(data))
        x = self.encode(data)
        return self.classifier.predict_proba(x), self.classifier.predict(x)


@pytest.fixture(scope="module")
def classifier_model():
    rs = np.random.RandomState(0)
    n = 600
    rows = np.empty((n, 4), dtype=object)
    rows[:, 0] = rs.choice(COLOURS, n, p=[0.5, 0.3, 0.2])
    rows[:, 1] = rs.uniform(0, 10, n)
    rows[:, 2] = rs.randint(18, 80, n)
    rows[:, 3] = rs.uniform(0, 5, n)
    score = rows[:, 1].astype(float) - 2 * rows[:, 3].astype(float) + 2.0 * (rows[:, 0] == "blue")
    labels = np.where(score > 2.0, "approved", "denied")
    classifier = LogisticRegression(max_iter=2000).fit(ClassifierModel.encode(rows), labels)
    model = ClassifierModel(classifier)
    stats = {
        "categorical_counts": {0: {c: int((rows[:, 0] == c).sum()) for c in COLOURS}},
        "lb": np.array([[0, 0.0, 18, 0.0]], dtype=object),
        "ub": np.array([[0, 10.0, 79, 5.0]], dtype=object),
        "base_values": ["red", 5.0, 50, 2.5],
        "stds": np.array([0.0, 2.9, 17.0, 1.4]),
    }
    return model, stats
