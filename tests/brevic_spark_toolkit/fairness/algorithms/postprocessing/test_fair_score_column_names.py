"""The fair-score transformer takes its column names literally: names Spark would read as a
field path, a quoted name or two words fit and rescore like plain ones."""

import numpy as np
import pytest
from brevic_spark_toolkit.fairness.algorithms.postprocessing.fair_score_transformer import (
    FairScoreTransformer,
)

pytestmark = pytest.mark.spark


@pytest.fixture(scope="module")
def plain(spark, tmp_path_factory):
    spark.sparkContext.setCheckpointDir(str(tmp_path_factory.mktemp("cp")))
    rng = np.random.default_rng(3)
    groups = rng.choice(["a", "b"], 120)
    scores = np.clip([(0.7 if g == "a" else 0.4) + rng.normal(0, 0.1) for g in groups], 0.05, 0.95)
    labels = (rng.uniform(size=120) < scores).astype(int)
    rows = [(float(r), str(g), int(y)) for r, g, y in zip(scores, groups, labels)]
    return spark.createDataFrame(rows, ["r", "A", "y"]).cache()


@pytest.mark.parametrize("criteria", ["MSP", "MEO"])
def test_odd_names_fit_and_rescore_like_plain_ones(plain, criteria):
    odd = (
        plain.withColumnRenamed("r", "score.v1")
        .withColumnRenamed("A", "grp`x.y z")
        .withColumnRenamed("y", "label y")
    )
    expected = FairScoreTransformer(0.05, criteria, iterMax=100).fit(plain, "r", "A")
    fitted = FairScoreTransformer(0.05, criteria, iterMax=100).fit(odd, "score.v1", "grp`x.y z")
    assert fitted.lambdat == pytest.approx(expected.lambdat)
    out = fitted.predict(odd, "score.v1", "grp`x.y z", ["label y"], 0.5)
    assert out.columns == ["score.v1", "grp`x.y z", "label y", "score.v1_transformed_predictions"]
    assert [row[3] for row in out.collect()] == [
        row[3] for row in expected.predict(plain, "r", "A", ["y"], 0.5).collect()
    ]
    assert fitted.score(odd, "score.v1", "grp`x.y z", "label y") == pytest.approx(
        expected.score(plain, "r", "A", "y")
    )
