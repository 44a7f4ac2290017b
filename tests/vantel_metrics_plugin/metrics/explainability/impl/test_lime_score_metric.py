"""LIME score metric: choice of the LIME explainer, the adapter around it, and end to end through
MetricManager.evaluate on Spark with a real text pipeline and a real digits classifier."""

import io
import json
from unittest import mock

import h5py
import numpy as np
import pytest
from lime.lime_text import LimeTextExplainer
from vantel_metrics_plugin.metrics.explainability.impl.lime_score_metric import LimeScoreMetric

MODULE = "vantel_metrics_plugin.metrics.explainability.impl.lime_score_metric"
TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"
EXPLAINERS = ("TabularLimeExplainer", "TextLimeExplainer", "ImageLimeExplainer")


def run_configuration(input_data_type="unstructured_text", **inner):
    settings = {
        "input_data_type": input_data_type,
        "problem_type": "binary",
        "feature_columns": ["text"],
        "explainability": {"training_statistics": {}, "metrics_configuration": {"lime": {}}},
    }
    settings.update(inner)
    return {"configuration": settings}


def test_names():
    metric = LimeScoreMetric()
    assert metric.get_metric_family_type() == "explainability"
    assert metric.get_metric_type() == "lime"


@pytest.mark.parametrize(
    "input_data_type, chosen",
    [
        ("structured", 0),
        ("unstructured_text", 1),
        ("unstructured_image", 2),
    ],
)
def test_the_supporting_explainer_explains_the_collected_frame(input_data_type, chosen):
    frame = mock.Mock()
    frame.schema.fields = []  # a frame without columns to retype
    frame.sparkSession.conf.get.return_value = None
    with mock.patch.multiple(MODULE, **{name: mock.DEFAULT for name in EXPLAINERS}) as classes:
        for position, name in enumerate(EXPLAINERS):
            classes[name].return_value.is_supported.return_value = position == chosen
        classes[EXPLAINERS[chosen]].return_value.explain.return_value = ["answer"]
        result = LimeScoreMetric().compute_metrics(
            None, run_configuration(input_data_type), frame, scoring_fn=len, model="ignored"
        )
    assert result == {"lime": {"explanations": ["answer"]}}
    configs = {classes[name].call_args.args[0] for name in EXPLAINERS}
    assert len(configs) == 1  # one configuration for all three
    config = configs.pop()
    assert [t.value for t in config.metric_types] == ["lime"]
    assert (config.prediction_column, config.probability_column) == ("prediction", "probability")
    for position, name in enumerate(EXPLAINERS):
        assert classes[name].return_value.is_supported.called == (position <= chosen)
    classes[EXPLAINERS[chosen]].return_value.explain.assert_called_once_with(
        data=frame.toPandas.return_value, scoring_fn=len
    )


def test_without_a_supporting_explainer_the_frame_is_not_collected():
    frame = mock.Mock()
    with mock.patch(MODULE + ".MetricLogger") as logger_cls, pytest.raises(AttributeError):
        LimeScoreMetric().evaluate(None, run_configuration(None), frame)
    frame.toPandas.assert_not_called()
    logger_cls.return_value.log_info.assert_called_once_with("Evaluating lime")


@pytest.mark.parametrize(
    "configuration, missing",
    [
        ({"configuration": {"input_data_type": "unstructured_text"}}, "explainability"),
        ({"configuration": {"explainability": {}}}, "training_statistics"),
        ({}, "explainability"),
    ],
)
def test_training_statistics_are_required(configuration, missing):
    with pytest.raises(KeyError) as info:
        LimeScoreMetric().evaluate(None, configuration, mock.Mock())
    assert info.value.args == (missing,)


@pytest.fixture(scope="module")
def review_pipeline():
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline

    good = ["good", "great", "fine", "lovely", "superb"]
    bad = ["bad", "awful", "poor", "dull", "terrible"]
    filler = ["movie", "plot", "acting", "the", "a", "was", "and", "film"]
    rng = np.random.default_rng(3)
    texts, labels = [], []
    for i in range(200):
        words = list(rng.choice(filler, 5)) + list(rng.choice(good if i % 2 else bad, 2))
        rng.shuffle(words)
        texts.append(" ".join(words))
        labels.append(i % 2)
    return make_pipeline(TfidfVectorizer(), LogisticRegression()).fit(texts, labels)


@pytest.fixture(params=[False, True], ids=["rows", "arrow"])
def spark_conversion(request, spark):
    """Spark's two ways to pandas: probability lists by rows, NumPy arrays by Arrow."""
    key = "spark.sql.execution.arrow.pyspark.enabled"
    before = spark.conf.get(key)
    spark.conf.set(key, str(request.param).lower())
    yield spark
    spark.conf.set(key, before)


@pytest.mark.spark
def test_text_records_from_spark_match_lime_itself(spark_conversion, review_pipeline):
    from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

    spark = spark_conversion

    def scoring_fn(frame, meta_values):
        probabilities = review_pipeline.predict_proba(frame["text"].tolist())
        return probabilities.argmax(axis=1), probabilities

    texts = [
        "the acting was superb and the plot lovely",
        "a dull film, the plot was poor and the acting bad",
    ]
    probabilities = review_pipeline.predict_proba(texts)
    rows = [(t, int(p.argmax()), p.tolist()) for t, p in zip(texts, probabilities)]
    frame = spark.createDataFrame(rows, "text string, prediction long, probability array<double>")
    result = MetricManager().evaluate(spark, run_configuration(), frame, scoring_fn=scoring_fn)
    answers = result["metrics_result"]["explainability"]["lime"]["explanations"]
    json.dumps(answers)
    assert len(answers) == 2
    for text, p, answer in zip(texts, probabilities, answers):
        label = int(p.argmax())
        expected = LimeTextExplainer(random_state=7).explain_instance(
            text, review_pipeline.predict_proba, num_features=10, labels=[label], num_samples=5000
        )
        weights = expected.as_list(label=label)
        total = sum(abs(w) for _, w in weights)
        first, second = answer["predictions"]
        assert first["value"] == label and first["probability"] == round(max(p), 2)
        assert second == {"value": 1 - label, "probability": round(1 - round(max(p), 2), 2)}
        features = first["explanation_features"]
        assert [f["feature_value"] for f in features] == [w for w, _ in weights]
        assert [f["weight"] for f in features] == pytest.approx(
            [w / total for _, w in weights], rel=1e-9
        )
        for feature in features:
            for begin, end in feature["positions"]:
                assert text[begin:end] == feature["feature_value"]
            assert feature["positions"]  # every explained word stands in the text


def h5_image(array):
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as f:
        f.create_dataset("data", data=array)
    return buffer.getvalue()


@pytest.mark.spark
def test_digit_images_from_spark_are_explained(spark):
    from pyspark.sql.types import (
        ArrayType,
        BinaryType,
        DoubleType,
        LongType,
        StructField,
        StructType,
    )
    from sklearn.datasets import load_digits
    from sklearn.linear_model import LogisticRegression
    from vantel_metrics_plugin.core.metric_orchestrator import MetricManager

    digits = load_digits()
    images = (np.kron(digits.images, np.ones((3, 3))) * 15).astype(np.uint8)[..., None]
    model = LogisticRegression(max_iter=300).fit(images.reshape(len(images), -1), digits.target)

    def scoring_fn(batch, meta_values):
        probabilities = model.predict_proba(batch.reshape(len(batch), -1))
        return model.classes_[probabilities.argmax(axis=1)], probabilities

    picked = images[[0, 7]]
    probabilities = model.predict_proba(picked.reshape(2, -1))
    rows = [
        (bytearray(h5_image(img)), int(p.argmax()), p.tolist())
        for img, p in zip(picked, probabilities)
    ]
    schema = StructType(
        [
            StructField("image", BinaryType()),
            StructField("prediction", LongType()),
            StructField("probability", ArrayType(DoubleType())),
        ]
    )
    frame = spark.createDataFrame(rows, schema)
    configuration = run_configuration(
        "unstructured_image", problem_type="multiclass", feature_columns=["image"]
    )
    result = MetricManager().evaluate(spark, configuration, frame, scoring_fn=scoring_fn)
    answers = result["metrics_result"]["explainability"]["lime"]["explanations"]
    json.dumps(answers)
    assert [a["predictions"][0]["value"] for a in answers] == [
        int(p.argmax()) for p in probabilities
    ]
    assert all(a["predictions"][1]["value"] == "Others" for a in answers)
