"""A generated table whose scores and labels depend on the protected group."""

import numpy as np


def biased_rows(n=300, seed=7):
    """Scores and 0/1 labels per group; group means about 0.7, 0.45 and 0.3."""
    rng = np.random.default_rng(seed)
    groups = rng.choice(["a", "b", "c"], n, p=[0.5, 0.3, 0.2])
    base = {"a": 0.7, "b": 0.45, "c": 0.3}
    scores = np.clip([base[x] + rng.normal(0, 0.15) for x in groups], 0.02, 0.98)
    labels = (rng.uniform(size=n) < scores).astype(int)
    return [(float(r), str(a), int(y)) for r, a, y in zip(scores, groups, labels)]


def biased_frame(spark, seed):
    return spark.createDataFrame(biased_rows(seed=seed), ["r", "A", "y"]).cache()
