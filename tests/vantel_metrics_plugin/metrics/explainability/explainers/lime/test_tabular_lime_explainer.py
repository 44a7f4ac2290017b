"""Tabular LIME on real scikit-learn models with statistics computed from the training frame."""

import json
import pickle
from unittest import mock

import numpy as np
import pytest
from lime_models import COLORS, SIZES, encode
from vantel_metrics_plugin.metrics.explainability.explainers.lime.tabular_lime_explainer import (
    LimeTabularResponse,
    TabularLimeExplainer,
)

SURROGATE = (
    "vantel_metrics_plugin.metrics.explainability.explainers.lime.positive_dominant_regressor."
    "PositiveDominantRegressor"
)
MESSAGE = "There was an error while computing the explanation. "


def explain(config, frame, scoring_fn):
    return TabularLimeExplainer(config).explain(data=frame, scoring_fn=scoring_fn)


def test_classification_explains_every_record(make_config, scoring_frame, classify):
    result = explain(make_config(), scoring_frame, classify)
    assert len(result) == len(scoring_frame)
    for entry, (_, record) in zip(result, scoring_frame.iterrows()):
        first, others = entry["predictions"]
        probabilities = np.array(json.loads(record["probability"]))
        assert first["value"] == record["prediction"]
        assert first["probability"] == round(probabilities.max(), 2)
        assert others == {
            "value": "no" if record["prediction"] == "yes" else "yes",
            "probability": round(1 - first["probability"], 2),
        }
        features = first["explanation_features"]
        assert sorted(f["feature_name"] for f in features) == ["age", "color", "income", "size"]
        assert sum(abs(f["weight"]) for f in features) == pytest.approx(1.0)
        by_name = {f["feature_name"]: f for f in features}
        assert by_name["color"]["feature_value"] == record["color"]
        assert by_name["size"]["feature_value"] == str(record["size"])
        assert "feature_range" in by_name["age"] and "feature_value" not in by_name["age"]


def test_failing_records_become_error_entries(make_config, scoring_frame, classify):
    frame = scoring_frame.assign(region=["ok", "bad", "ok", "empty", "ok", "ok"])

    def scoring_fn(data, meta):
        region = meta["region"].iloc[0]
        if region == "bad":
            raise ValueError("boom")
        if region == "empty":
            raise RuntimeError()
        return classify(data, meta)

    result = explain(make_config(meta_fields=["region"]), frame, scoring_fn)
    assert [("error" in r) for r in result] == [False, True, False, True, False, False]
    assert result[1] == {
        "error": {
            "code": "KRVES1001E",
            "message": MESSAGE + "boom",
            "target": {"type": "field", "name": "lime"},
            "vals": ["boom"],
        }
    }
    assert result[3]["error"]["message"] == MESSAGE and result[3]["error"]["vals"] == [""]


def test_interrupts_are_not_turned_into_entries(make_config, scoring_frame):
    def scoring_fn(data, meta):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        explain(make_config(), scoring_frame, scoring_fn)


def test_dominating_negative_weights_explain_again_with_surrogate(
    make_config, scoring_frame, classify
):
    from vantel_metrics_plugin.metrics.explainability.explainers.lime.positive_dominant_regressor import (
        PositiveDominantRegressor,
    )

    frame = scoring_frame.head(2)
    with (
        mock.patch.object(LimeTabularResponse, "negative_weights_dominate", return_value=True),
        mock.patch(SURROGATE, side_effect=PositiveDominantRegressor) as surrogate,
    ):
        result = explain(make_config(), frame, classify)
    assert surrogate.call_count == 2 and surrogate.call_args == mock.call()
    for entry in result:
        weights = [f["weight"] for f in entry["predictions"][0]["explanation_features"]]
        # The surrogate's coefficients do not lean negative.
        assert sum(w for w in weights if w > 0) >= sum(-w for w in weights if w < 0) - 1e-6


def test_failing_surrogate_keeps_first_explanation(make_config, scoring_frame, classify):
    frame = scoring_frame.head(2)
    expected = explain(make_config(), frame, classify)
    broken = mock.MagicMock()
    broken.return_value.fit.side_effect = Exception("Unable to find an optimal solution")
    with (
        mock.patch.object(LimeTabularResponse, "negative_weights_dominate", return_value=True),
        mock.patch(SURROGATE, broken),
    ):
        assert explain(make_config(), frame, classify) == expected
    assert broken.return_value.fit.called


def test_regression_explains_and_resigns_by_scoring(make_config, scoring_frame, regressor, regress):
    config = make_config(problem_type="regression", prediction_column="regression_prediction")
    frame = scoring_frame.drop(columns=["probability"])
    plain = explain(config, frame, regress)
    assert all(
        len(r["predictions"]) == 1 and "probability" not in r["predictions"][0] for r in plain
    )

    nudged_frames = []

    def scoring_fn(data, meta):
        if len(data) <= 4:
            nudged_frames.append(data.copy())
        return regress(data, meta)

    with mock.patch.object(LimeTabularResponse, "negative_weights_dominate", return_value=True):
        result = explain(config, frame, scoring_fn)
    assert len(nudged_frames) == len(frame)
    stds = config.get_stats(["stds"])["stds"]
    for entry, nudged, (_, record) in zip(result, nudged_frames, frame.iterrows()):
        # Nudged rows reach the model decoded: category values, not codes.
        assert set(nudged["color"]) <= set(COLORS) and set(nudged["size"]) <= set(SIZES)
        features = entry["predictions"][0]["explanation_features"]
        assert [f["feature_name"] for f in features] == list(
            nudged.index.map(lambda i: features[i]["feature_name"])
        )
        for i, f in enumerate(features):
            row = nudged.iloc[[i]]
            name = f["feature_name"]
            changed = [c for c in ["age", "income", "color", "size"] if row[c].iloc[0] != record[c]]
            assert changed == [name]
            if name in ("color", "size"):
                others = [c for c in (COLORS if name == "color" else SIZES) if c != record[name]]
                assert row[name].iloc[0] == others[0]
            else:
                assert row[name].iloc[0] == pytest.approx(
                    record[name] + 0.1 * stds[["age", "income"].index(name)]
                )
            rises = regressor.predict(encode(nudged))[i] - record["regression_prediction"] > 0
            assert (f["weight"] > 0) == rises, (name, row.to_dict("records"), record.to_dict())
    assert [
        [abs(f["weight"]) for f in r["predictions"][0]["explanation_features"]] for r in result
    ] == [[abs(f["weight"]) for f in r["predictions"][0]["explanation_features"]] for r in plain]


def test_regression_without_scoring_keeps_lime_signs(make_config, scoring_frame, regress):
    config = make_config(
        problem_type="regression",
        prediction_column="regression_prediction",
        lime={"is_scoring_available": False},
    )
    frame = scoring_frame.drop(columns=["probability"]).head(2)
    calls = []

    def scoring_fn(data, meta):
        calls.append(len(data))
        return regress(data, meta)

    with mock.patch.object(LimeTabularResponse, "negative_weights_dominate", return_value=True):
        explain(config, frame, scoring_fn)
    assert calls == [400, 400]
    assert explain(config, frame.head(0), regress) == []


def test_explainer_ships_to_spark_executors(spark, make_config, scoring_frame, classify):
    import sys

    import lime_models
    from pyspark import cloudpickle

    explainer = TabularLimeExplainer(make_config())
    assert pickle.loads(pickle.dumps(explainer)).config.features == explainer.config.features
    frame = scoring_frame.head(1)
    local = explainer.explain(data=frame, scoring_fn=classify)
    # The test's own helpers travel by value; the explainer and its entities by reference.
    test_modules = [lime_models, sys.modules[__name__]]
    for module in test_modules:
        cloudpickle.register_pickle_by_value(module)
    try:
        remote = (
            spark.sparkContext.parallelize([0], 1)
            .map(lambda _: explainer.explain(data=frame, scoring_fn=classify))
            .collect()
        )
    finally:
        for module in test_modules:
            cloudpickle.unregister_pickle_by_value(module)
    assert remote == [local]
