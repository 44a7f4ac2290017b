"""Text LIME explainer: settings, text rows and stop words, the scoring adapter with its label map,
the response with weighted words and positions, and record errors."""

import json
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from vantel_metrics_plugin.common.utils.constants import ProblemType
from vantel_metrics_plugin.metrics.explainability.entity.constants import LimeFeatureSelection
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.lime.text_lime_explainer import (
    LimeTextResponse,
    TextLimeExplainer,
)

NO_INSIGHT = (
    "Local explanation could not be generated. An attempt to learn the model behavior around the "
    "transaction did not provide any meaningful insights."
)
PREFIX = "There was an error while computing the explanation. "


def make_explainer(
    lime=None, features=("text",), meta_fields=None, problem_type="binary", initialize=True
):
    config = ExplainConfig(
        input_data_type="unstructured_text",
        problem_type=problem_type,
        features=list(features),
        metric_types=["lime"],
        parameters={"lime": lime} if lime is not None else {},
        meta_fields=meta_fields,
    )
    explainer = TextLimeExplainer(config)
    if initialize:
        explainer.initialize()
    return explainer


def private(obj, name):
    return getattr(obj, "_" + type(obj).__name__ + "__" + name)


# ---------------------------------------------------------------------------------------
# Settings


def test_support_needs_text_input_and_lime():
    assert make_explainer(initialize=False).is_supported()
    config = ExplainConfig(input_data_type="unstructured_image", metric_types=["lime"])
    assert not TextLimeExplainer(config).is_supported()
    config = ExplainConfig(input_data_type="unstructured_text", metric_types=["protodash"])
    assert not TextLimeExplainer(config).is_supported()


@pytest.mark.parametrize("lime", [None, {}, {"unknown": 1}])
def test_defaults(lime):
    explainer = make_explainer(lime)
    assert (
        explainer.features_count,
        explainer.perturbations_count,
        explainer.bag_of_words,
        explainer.exclude_stopwords,
        explainer.ngrams,
        explainer.feature_selection,
        explainer.kernel_width,
        explainer.split_expression,
        explainer.stop_words,
    ) == (10, 5000, True, False, [1], LimeFeatureSelection("auto"), 25, r"\W+", None)
    assert (
        explainer.feature == "text"
        and explainer.label_map == {}
        and explainer.possible_predictions == []
    )


@pytest.mark.parametrize(
    "setting, value, expected",
    [
        ("features_count", 0, 10),
        ("features_count", -7, 7),
        ("features_count", 3.9, 3),
        ("features_count", 0.5, 0),
        ("features_count", " 12 ", 12),
        ("perturbations_count", None, 5000),
        ("perturbations_count", -20, 20),
        ("kernel_width", -4, -4),
        ("kernel_width", 2.5, 2),
        ("kernel_width", 0, 25),
        ("bag_of_words", 0, False),
        ("bag_of_words", "", False),
        ("bag_of_words", "false", True),
        ("exclude_stopwords", 1, True),
        ("exclude_stopwords", None, False),
        ("ngrams", [], [1]),
        ("ngrams", 0, [1]),
        ("ngrams", [1, 2], [1, 2]),
        ("ngrams", 2, 2),
        ("split_expression", "", r"\W+"),
        ("split_expression", str.split, str.split),
        ("feature_selection", "lasso_path", LimeFeatureSelection("lasso_path")),
    ],
)
def test_setting_rules(setting, value, expected):
    assert getattr(make_explainer({setting: value}), setting) == expected


def test_settings_that_fail_keep_their_value():
    explainer = make_explainer({"features_count": 3})
    with pytest.raises(ValueError):
        explainer.features_count = "twelve"
    assert explainer.features_count == 3
    valid = [m.value for m in LimeFeatureSelection]
    for value in ("", "AUTO"):
        with pytest.raises(ValueError) as info:
            explainer.feature_selection = value
        assert (
            str(info.value)
            == f"The feature selection value {value} is invalid. Valid types are {valid}"
        )
    assert explainer.feature_selection is LimeFeatureSelection("auto")


def test_stop_words_given_as_a_text_are_refused():
    with pytest.raises(ValueError) as info:
        make_explainer({"stop_words": "the"})
    assert str(info.value) == (
        'The setting "stop_words" must be a list, not a text: write ["the"] instead of "the"'
    )


@pytest.mark.parametrize("features", [(), ("a", "b")])
def test_exactly_one_feature_column(features):
    with pytest.raises(ValueError, match="There are more than one feature column"):
        make_explainer(features=features)


# ---------------------------------------------------------------------------------------
# Rows, stop words, meta values


def test_prepared_columns_and_meta_values():
    explainer = make_explainer(meta_fields=["m1", "m2"])
    data = pd.DataFrame(
        {
            "m2": [2],
            "extra": [0],
            "probability": [[1.0]],
            "text": ["x"],
            "m1": [1],
            "prediction": [0],
        }
    )
    prepared = private(explainer, "prepare_data")(data=data)
    assert list(prepared.columns) == ["text", "prediction", "probability", "m1", "m2"]
    meta = private(explainer, "get_meta_values")(data_row=prepared.to_dict(orient="records")[0])
    pd.testing.assert_frame_equal(meta, pd.DataFrame([[1, 2]], columns=["m1", "m2"]))
    assert private(make_explainer(), "get_meta_values")(data_row={}) is None


@pytest.mark.parametrize(
    "lime, texts, expected",
    [
        (
            {"exclude_stopwords": True, "stop_words": ["the", "a"]},
            ["The  cat sat on a Mat", "\tnone here \n"],
            ["cat sat on Mat", "none here"],
        ),
        (
            {"exclude_stopwords": True, "stop_words": []},
            ["The cat, and the Dog were here"],
            ["cat, Dog"],
        ),
        ({"exclude_stopwords": True, "stop_words": ["The"]}, ["The cat"], ["The cat"]),
        ({"exclude_stopwords": True}, ["the a an", ""], ["", ""]),
        ({"exclude_stopwords": True, "bag_of_words": False}, ["The  cat "], ["The  cat "]),
        ({}, ["The  cat "], ["The  cat "]),
    ],
)
def test_stop_words(lime, texts, expected):
    data = pd.DataFrame({"text": texts, "prediction": 0, "probability": [[1.0]] * len(texts)})
    original = data.copy()
    prepared = private(make_explainer(lime), "prepare_data")(data=data)
    assert prepared["text"].tolist() == expected
    pd.testing.assert_frame_equal(data, original)


def test_a_missing_text_fails_only_its_own_record():
    data = pd.DataFrame(
        {"text": [None, "good film"], "prediction": [1, 1], "probability": [[0.2, 0.8]] * 2}
    )
    explainer = make_explainer({"exclude_stopwords": True, "perturbations_count": 50})
    answers = explainer.explain(
        data, scoring_fn=lambda frame, meta: (None, [[0.2, 0.8]] * len(frame))
    )
    assert answers[0]["error"]["code"] == "KRVES1001E"
    assert "predictions" in answers[1]


# ---------------------------------------------------------------------------------------
# Scoring adapter and label map


def test_each_distinct_text_is_scored_once_and_spread_back():
    explainer = make_explainer(meta_fields=["m"])
    explainer.meta_values = "meta"
    calls = []

    def scoring_fn(frame, meta):
        calls.append((frame["text"].tolist(), meta))
        return None, [{"A": [0.2, 0.8], "B": [0.6, 0.4], "C": [0.5, 0.5]}[t] for t in frame["text"]]

    explainer.explain_data(
        pd.DataFrame(columns=["text", "prediction", "probability", "m"]), scoring_fn
    )
    result = private(explainer, "scoring_fn")(["A", "B", "A", "C", "B"])
    assert calls == [(["A", "B", "C"], "meta")]
    assert result.tolist() == [[0.2, 0.8], [0.6, 0.4], [0.2, 0.8], [0.5, 0.5], [0.6, 0.4]]
    assert explainer.possible_predictions.tolist() == [0, 1]
    assert explainer.label_map == {1: 1, 0: 0}  # the tie of C adds nothing


def test_texts_that_differ_only_after_a_nul_are_scored_apart():
    explainer = make_explainer()
    explainer.meta_values = None
    scored = []

    def scoring_fn(frame, meta):
        scored.append(frame["text"].tolist())
        return None, [[0.9, 0.1] if t.endswith("x") else [0.2, 0.8] for t in frame["text"]]

    explainer.scoring_fn = scoring_fn
    result = private(explainer, "scoring_fn")(["a\x00x", "a\x00y", "a\x00x"])
    assert scored == [["a\x00x", "a\x00y"]]
    assert result.tolist() == [[0.9, 0.1], [0.2, 0.8], [0.9, 0.1]]


def test_label_map_keeps_the_latest_unique_maximum():
    explainer = make_explainer()
    explainer.scoring_fn = lambda frame, meta: (
        [1, 1, 2],
        [[0.1, 0.9, 0.0], [0.7, 0.3, 0.0], [0.4, 0.4, 0.2]],
    )
    explainer.meta_values = None
    private(explainer, "scoring_fn")(["x", "y", "z"])
    assert explainer.label_map == {1: 0}
    assert explainer.possible_predictions.tolist() == [1, 2]


@pytest.mark.parametrize(
    "result, error",
    [
        ((None, [[1.0]], 3), ValueError),
        ((None, [[1.0]]), ValueError),
        (RuntimeError("down"), RuntimeError),
    ],
)
def test_scoring_failures_reach_the_record(result, error):
    explainer = make_explainer()
    explainer.meta_values = None

    def scoring_fn(frame, meta):
        if isinstance(result, Exception):
            raise result
        return result

    explainer.scoring_fn = scoring_fn
    with pytest.raises(error):
        private(explainer, "scoring_fn")(["x", "y"])
    assert explainer.label_map == {}


@pytest.mark.parametrize(
    "probability, labels",
    [
        ([0.1, 0.7, 0.2], [1]),
        ([0.4, 0.4, 0.2], [0, 1]),
        ([1.0], [0]),
        (np.array([0.3, 0.7]), [1]),
    ],
)
def test_labels_to_explain(probability, labels):
    assert private(make_explainer(), "get_labels")({"probability": probability}) == labels


# ---------------------------------------------------------------------------------------
# Response


class FakeExplanation:
    def __init__(self, weights, local_exp=None, labels=(0, 1)):
        self.weights = weights
        self.local_exp = local_exp or {}
        self.labels = list(labels)

    def as_list(self, label):
        return self.weights[label]

    def available_labels(self):
        return self.labels


def response(
    weights,
    prediction="B",
    probability=(0.2, 0.8),
    labels=(1,),
    problem_type=ProblemType.BINARY,
    possible=("A", "B"),
    label_map=None,
    text="good movie",
    bow=True,
    split=r"\W+",
    explanation=None,
):
    return LimeTextResponse(
        input_text=text,
        split_expression=split,
        problem_type=problem_type,
        lime_explanation=explanation or FakeExplanation(weights),
        possible_predictions=np.array(possible),
        label_map={} if label_map is None else label_map,
        prediction=prediction,
        probability=list(probability),
        labels=list(labels),
        bow=bow,
    )


def dumped(predictions):
    from vantel_metrics_plugin.metrics.explainability.entity.explain_response import (
        LimeExplanation,
        LimeExplanationSchema,
    )

    return LimeExplanationSchema().dump(LimeExplanation(predictions=predictions))["predictions"]


@pytest.mark.parametrize(
    "kwargs, first, second",
    [
        ({}, ("B", 0.8), ("A", 0.2)),
        ({"prediction": "A"}, ("A", 0.8), ("B", 0.2)),
        ({"possible": ("B",)}, ("B", 0.8), ("Others", 0.2)),
        (
            {"problem_type": ProblemType.MULTICLASS, "probability": (0.2, 0.67, 0.13)},
            ("B", 0.67),
            ("Others", 0.33),
        ),
        (
            {"problem_type": ProblemType.MULTICLASS, "probability": (0.17, 0.415, 0.415)},
            ("B", 0.41),
            ("Others", 0.59),
        ),
        ({"problem_type": ProblemType.REGRESSION}, ("B", 0.8), ("Others", 0.2)),
        ({"problem_type": "binary"}, ("B", 0.8), ("Others", 0.2)),
    ],
)
def test_the_two_predictions(kwargs, first, second):
    answer = dumped(response({1: [("good", 0.3), ("movie", -0.1)]}, **kwargs).predictions)
    assert (answer[0]["value"], answer[0]["probability"]) == first
    assert answer[1] == {"value": second[0], "probability": second[1]}
    assert answer[0]["explanation_features"] == [
        {"feature_value": "good", "weight": 0.75, "positions": [[0, 4]]},
        {"feature_value": "movie", "weight": -0.25, "positions": [[5, 10]]},
    ]


@pytest.mark.parametrize("label_map, explained", [({"B": 1}, 1), ({}, 0), ({"A": 1}, 0)])
def test_a_tie_explains_the_label_map_entry_else_the_first_explained_label(label_map, explained):
    weights = {0: [("good", 0.5)], 1: [("movie", 0.5)]}
    answer = response(
        weights, probability=(0.5, 0.5), labels=(0, 1), label_map=label_map
    ).predictions
    assert answer[0].explanation_features[0].feature_value == weights[explained][0][0]


@pytest.mark.parametrize("weights", [[("good", 0.0), ("movie", 0)], []])
def test_all_zero_weights_raise(weights):
    with pytest.raises(Exception) as info:
        response({1: weights})
    assert str(info.value) == NO_INSIGHT
    assert response({1: [("good", 0.0), ("movie", -0.01)]}).predictions


@pytest.mark.parametrize(
    "text, split, word, positions",
    [
        ("Good good goodness good.", r"\W+", "good", [[5, 9], [19, 23]]),
        ("very good.", r"\s+", "good.", [[5, 10]]),
        ("nothing here", r"\W+", "absent", []),
        ("é cat", r"\W+", "cat", [[2, 5]]),
    ],
)
def test_positions_found_in_the_text_with_bag_of_words(text, split, word, positions):
    answer = response({1: [(word, 1.0)]}, text=text, split=split).predictions
    assert answer[0].explanation_features[0].positions == positions


def lime_explanation(text, **settings):
    from vantel_metrics_plugin.metrics.explainability.explainers.lime import lime_text

    explainer = lime_text.LimeTextExplainer(random_state=7, bow=False, **settings)
    scores = lambda texts: np.array(
        [[0.3 + 0.1 * t.count("UNK"), 0.7 - 0.1 * t.count("UNK")] for t in texts]
    )
    return explainer.explain_instance(text, scores, labels=[1], num_samples=200)


@pytest.mark.parametrize(
    "text, settings",
    [
        ("the cat saw the dog", {}),
        (
            "don't stop-me now, don't",
            {"split_expression": r"\s+"},
        ),  # tokens that the default split would cut
        ("the cat saw the dog and ran", {"ngram": 2}),
    ],
)
def test_positions_of_lime_features_without_bag_of_words(text, settings):
    explanation = lime_explanation(text, **settings)
    answer = response(
        None,
        text=text,
        bow=False,
        split=settings.get("split_expression", r"\W+"),
        explanation=mock.Mock(
            wraps=explanation,
            local_exp=explanation.local_exp,
            domain_mapper=explanation.domain_mapper,
        ),
    ).predictions
    for feature in answer[0].explanation_features:
        assert feature.positions
        for begin, end in feature.positions:
            assert text[begin:end] == feature.feature_value


def test_words_that_stand_twice_carry_both_places():
    text = "the cat saw the dog"
    explanation = lime_explanation(text)
    answer = response(None, text=text, bow=False, explanation=explanation).predictions
    the = [f for f in answer[0].explanation_features if f.feature_value == "the"]
    assert len(the) == 2 and all(f.positions == [[0, 3], [12, 15]] for f in the)


def test_a_split_function_gives_the_tokens():
    tokens = [{"begin_index": 0, "text": "good", "end_index": 4}]
    answer = response({1: [("good", 1.0)]}, split=lambda text: tokens).predictions
    assert answer[0].explanation_features[0].positions == [[0, 4]]
    with pytest.raises(TypeError):
        response({1: [("good", 1.0)]}, split=str.split)


# ---------------------------------------------------------------------------------------
# Records


def scoring(frame, meta):
    probabilities = np.array([[0.3, 0.7] if "good" in t else [0.6, 0.4] for t in frame["text"]])
    return probabilities.argmax(axis=1), probabilities


@pytest.mark.parametrize(
    "lime, data, message",
    [
        (
            {},
            pd.DataFrame({"text": ["good"], "prediction": [1], "probability": [[]]}),
            "max() arg is an empty sequence",
        ),
        (
            {"ngrams": 2},
            pd.DataFrame({"text": ["good"], "prediction": [1], "probability": [[0.3, 0.7]]}),
            "'int' object is not subscriptable",
        ),
        (
            {"ngrams": [0]},
            pd.DataFrame({"text": ["good"], "prediction": [1], "probability": [[0.3, 0.7]]}),
            "ngram must be a positive integer, got 0",
        ),
    ],
)
def test_record_errors(lime, data, message):
    answers = make_explainer({"perturbations_count": 20, **lime}).explain(data, scoring_fn=scoring)
    error = answers[0]["error"]
    assert error["code"] == "KRVES1001E" and error["target"] == {"type": "field", "name": "lime"}
    assert error["vals"] == [message] and error["message"] == PREFIX + message


def test_failing_records_do_not_stop_the_others_and_reruns_draw_alike():
    data = pd.DataFrame(
        {
            "text": ["a good film", "a bad film", "good and good"],
            "prediction": [1, 0, 1],
            "probability": [[0.3, 0.7], [0.6, 0.4], [0.3, 0.7]],
        }
    )
    explainer = make_explainer({"perturbations_count": 100})
    calls = []

    def flaky(frame, meta):
        calls.append(frame["text"].tolist())
        if "bad" in frame["text"][0]:
            raise RuntimeError("scorer down")
        return scoring(frame, meta)

    answers = explainer.explain(data, scoring_fn=flaky)
    assert answers[1]["error"]["vals"] == ["scorer down"]
    assert "predictions" in answers[0] and "predictions" in answers[2]
    json.dumps(answers)
    first = list(calls)
    calls.clear()
    assert explainer.explain(data, scoring_fn=flaky) == answers
    assert calls == first


# ---------------------------------------------------------------------------------------
# Runs of words and odd texts


def love_scoring(frame, meta):
    probabilities = np.array(
        [[0.2, 0.8] if "love" in t else [0.6, 0.4] for t in frame["text"]], dtype=float
    )
    return probabilities.argmax(axis=1), probabilities


def explain_text(text, **lime):
    data = pd.DataFrame({"text": [text], "prediction": [1], "probability": [[0.2, 0.8]]})
    explainer = make_explainer({"perturbations_count": 200, **lime})
    answer = explainer.explain(data, scoring_fn=love_scoring)[0]
    json.dumps(answer)
    return answer


def positions_of(answer):
    features = answer["predictions"][0]["explanation_features"]
    return {f["feature_value"]: f["positions"] for f in features}


# LIME's runs of two words in this text: "I love"@0, "this and"@7, "so I"@16, "love this"@21;
# "I love" and "love this" also stand at places that were never one run.
RUNS = {"I love": [[0, 6]], "this and": [[7, 15]], "so I": [[16, 20]], "love this": [[21, 30]]}


@pytest.mark.parametrize("bag_of_words", [True, False])
def test_runs_of_words_stand_only_where_the_explainer_grouped_them(bag_of_words):
    answer = explain_text("I love this and so I love this", ngrams=[2], bag_of_words=bag_of_words)
    positions = positions_of(answer)
    assert positions and positions == {word: RUNS[word] for word in positions}


@pytest.mark.parametrize(
    "bag_of_words, expected",
    # A run whose text recurs: one feature with bag of words; otherwise one feature per run,
    # each listing the runs of its text, as words do.
    [(True, [[[0, 3], [4, 7]]]), (False, [[[0, 3], [4, 7]], [[0, 3], [4, 7]]])],
)
def test_a_recurring_run(bag_of_words, expected):
    answer = explain_text("a b a b love", ngrams=[2], bag_of_words=bag_of_words)
    features = answer["predictions"][0]["explanation_features"]
    assert [sorted(f["positions"]) for f in features if f["feature_value"] == "a b"] == expected


@pytest.mark.parametrize(
    "text, lime, expected",
    [
        # A NUL is a character like any other.
        ("I love\x00 it", {}, {"love": [[2, 6]], "I": [[0, 1]], "it": [[8, 10]]}),
        (
            "I love\x00 it",
            {"bag_of_words": False},
            {"love": [[2, 6]], "I": [[0, 1]], "it": [[8, 10]]},
        ),
        ("I\x00 love it", {"ngrams": [2]}, {"I\x00 love": [[0, 7]], "it": [[8, 10]]}),
        # Fewer words than the run length: one shorter run.
        ("love", {"ngrams": [2]}, {"love": [[0, 4]]}),
        ("love", {"ngrams": [3], "bag_of_words": False}, {"love": [[0, 4]]}),
        ("love", {"bag_of_words": False}, {"love": [[0, 4]]}),
        # Texts LIME cannot perturb, and texts that are not Unicode.
        ("", {}, "The text holds no words to explain"),
        (" ,; ", {"ngrams": [2]}, "The text holds no words to explain"),
        ("I love \ud800 it", {}, "The text 'I love \\ud800 it' holds a lone surrogate"),
    ],
)
def test_odd_texts_explain_or_say_why(text, lime, expected):
    answer = explain_text(text, **lime)
    if isinstance(expected, str):
        assert answer["error"]["vals"][0].startswith(expected)
    else:
        positions = positions_of(answer)
        assert positions and positions == {word: expected[word] for word in positions}
