"""LIME's text explainer with n-gram features: one word per feature is LIME itself; longer runs
index, remove and locate whole stretches of the text."""

import numpy as np
import pytest
from lime import lime_text as lime_package

from vantel_metrics_plugin.metrics.explainability.explainers.lime import lime_text

TEXT = "the cat sat on the mat, the cat ran"


def scorer(texts):
    """Deterministic probabilities that depend on the words left in each text."""
    score = np.array([(" cat" in t) * 0.4 + ("mat" in t) * 0.3 + len(t) / 200 for t in texts])
    return np.column_stack([score, 1 - score])


@pytest.mark.parametrize("settings", [{}, {"bow": False}, {"split_expression": r"\s+"}])
def test_one_word_per_feature_is_lime_itself(settings):
    ours = lime_text.IndexedString(TEXT, ngram=1, **settings)
    theirs = lime_package.IndexedString(TEXT, **settings)
    assert ours.inverse_vocab == theirs.inverse_vocab
    assert ours.inverse_removing([0, 2]) == theirs.inverse_removing([0, 2])
    assert ours.string_position(1).tolist() == theirs.string_position(1).tolist()
    explanation = lime_text.LimeTextExplainer(random_state=7, ngram=1, **settings).explain_instance(
        TEXT, scorer, labels=[0], num_samples=300
    )
    expected = lime_package.LimeTextExplainer(random_state=7, **settings).explain_instance(
        TEXT, scorer, labels=[0], num_samples=300
    )
    assert explanation.as_list(label=0) == expected.as_list(label=0)


def test_runs_of_words_with_bag_of_words():
    indexed = lime_text.IndexedString(TEXT, ngram=2)
    assert indexed.inverse_vocab == [
        "the cat",
        "sat on",
        "the mat",
        "ran",
    ]  # the last run is shorter
    assert [indexed.string_position(i).tolist() for i in range(4)] == [[0, 24], [8], [15], [32]]
    assert indexed.inverse_removing([0]) == "  sat on the mat,   ran"
    mapper = lime_text.TextDomainMapper(indexed)
    assert mapper.map_exp_ids([(0, 0.5), (2, 0.1)], positions=True) == [
        ("the cat_0-24", 0.5),
        ("the mat_15", 0.1),
    ]


def test_runs_of_words_without_bag_of_words():
    indexed = lime_text.IndexedString(TEXT, bow=False, ngram=3)
    assert indexed.inverse_vocab == ["the cat sat", "on the mat", "the cat ran"]
    assert [indexed.string_position(i).tolist() for i in range(3)] == [[0], [12], [24]]
    assert indexed.inverse_removing([1]) == "the cat sat UNKWORDZ UNKWORDZ UNKWORDZ, the cat ran"
    for feature in range(3):
        begin = indexed.string_position(feature)[0]
        assert TEXT[begin : begin + len(indexed.word(feature))] == indexed.word(feature)


def test_explanations_of_runs_name_stretches_of_the_text():
    explanation = lime_text.LimeTextExplainer(random_state=7, ngram=2).explain_instance(
        TEXT, scorer, labels=[0], num_samples=300
    )
    assert {word for word, _ in explanation.as_list(label=0)} == {
        "the cat",
        "sat on",
        "the mat",
        "ran",
    }
    assert explanation.domain_mapper.indexed_string.ngram == 2


@pytest.mark.parametrize("bow", [True, False])
@pytest.mark.parametrize("ngram", [1, 2])
@pytest.mark.parametrize("text", ["love", "a \x00b\x00 c d\x00"])
def test_offsets_count_every_character(text, ngram, bow):
    # NumPy's copy of the tokens drops trailing NULs, and one token gave float offsets.
    indexed = lime_text.IndexedString(text, bow=bow, ngram=ngram)
    mapper = lime_text.TextDomainMapper(indexed)
    for entry, _ in mapper.map_exp_ids([(i, 0) for i in range(indexed.num_words())], True):
        word, starts = entry.rsplit("_", 1)
        for start in map(int, starts.split("-")):
            assert text[start : start + len(word)] == word


def test_a_run_longer_than_any_text_is_the_whole_text():
    indexed = lime_text.IndexedString(TEXT, ngram=10**30)
    assert indexed.inverse_vocab == [TEXT] and indexed.string_position(0).tolist() == [0]


@pytest.mark.parametrize(
    "ngram, error",
    [
        (0, ValueError),
        (-1, ValueError),
        (-(10**30), ValueError),
        ("2", TypeError),
        (1.5, TypeError),
    ],
)
def test_ngram_must_be_a_positive_integer(ngram, error):
    with pytest.raises(error):
        lime_text.LimeTextExplainer(ngram=ngram)
    with pytest.raises(error):
        lime_text.IndexedString(TEXT, ngram=ngram)
