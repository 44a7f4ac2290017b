"""Fixtures of the Shapley tests: a small scoring frame, scikit-learn models fitted on it and
explanation configurations."""

import numpy as np
import pandas as pd
import pytest
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig

SHAP_FEATURES = ["age", "income", "debt"]


@pytest.fixture(scope="session")
def shap_frame():
    """120 records: three numeric features, a binary label, a regression target and an id."""
    rng = np.random.RandomState(7)
    frame = pd.DataFrame(
        {
            "record_id": np.arange(120, dtype=np.int64),
            "age": rng.uniform(20, 70, 120).round(1),
            "income": rng.normal(50, 15, 120).round(2),
            "debt": rng.normal(10, 5, 120).round(2),
        }
    )
    score = 0.05 * (frame["age"] - 45) + 0.08 * (frame["income"] - 50) - 0.2 * (frame["debt"] - 10)
    frame["label"] = (score + rng.normal(0, 0.5, 120) > 0).astype(int)
    frame["target"] = 2 * frame["age"] + frame["income"] - 3 * frame["debt"]
    return frame


@pytest.fixture(scope="session")
def shap_models(shap_frame):
    from sklearn.ensemble import GradientBoostingClassifier, RandomForestClassifier
    from sklearn.linear_model import LinearRegression, LogisticRegression
    from sklearn.tree import DecisionTreeRegressor

    x, label, target = shap_frame[SHAP_FEATURES], shap_frame["label"], shap_frame["target"]
    return {
        "logistic": LogisticRegression(max_iter=500).fit(x, label),
        "linear": LinearRegression().fit(x, target),
        "forest": RandomForestClassifier(n_estimators=10, max_depth=4, random_state=0).fit(
            x, label
        ),
        "boosted": GradientBoostingClassifier(n_estimators=10, max_depth=2, random_state=0).fit(
            x, label
        ),
        "tree": DecisionTreeRegressor(max_depth=4, random_state=0).fit(x, target),
    }


@pytest.fixture
def shap_config():
    """Builds an ExplainConfig of the SHAP tests: structured input, the three features."""

    def make(problem_type="binary", parameters=None, **changes):
        settings = {
            "input_data_type": "structured",
            "problem_type": problem_type,
            "features": list(SHAP_FEATURES),
            "metric_types": ["shap"],
            "parameters": {"shap": parameters} if parameters is not None else {},
        }
        settings.update(changes)
        return ExplainConfig(**settings)

    return make
