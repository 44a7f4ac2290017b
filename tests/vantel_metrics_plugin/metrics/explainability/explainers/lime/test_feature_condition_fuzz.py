"""Generated feature texts for the LIME condition parser: any text gives a feature or one of the
parser's own errors, and well-formed conditions give the range they state."""

from hypothesis import given, settings
from hypothesis import strategies as st
from vantel_metrics_plugin.metrics.explainability.explainers.lime.feature_condition_parser import (
    FeatureConditionParser as Parser,
)

FUZZ = settings(max_examples=300, derandomize=True, database=None, deadline=None)
ERRORS = (
    "An error occurred while computing feature importance for ",
    "An invalid operator was found in the feature importance expression for ",
)

# Every kind of text, weighted towards the grammar's characters and lone surrogates.
ANY_TEXT = st.text(
    st.one_of(
        st.characters(codec=None, exclude_categories=()),
        st.sampled_from(list("<>=.+-eE 0123456789\t\udc80\ud800")),
    ),
    max_size=40,
)
NAME = st.text(
    st.characters(codec=None, exclude_categories=(), exclude_characters="<>="),
    min_size=1,
    max_size=12,
)
NUMBER = st.from_regex(r"\A[0-9+-]{1,6}(\.[0-9eE+-]{1,6})?\Z")
SPACE = st.sampled_from(["", " ", "  "])


def feature(text, categorical=False):
    return Parser.get_feature_object(
        weighted_feature=(text, 0.5), is_categorical=categorical, discretize_continuous=True
    )


@FUZZ
@given(text=ANY_TEXT)
def test_any_text_gives_a_feature_or_a_parser_error(text):
    try:
        obj = feature(text)
    except Exception as error:
        assert type(error) is Exception and str(error).startswith(ERRORS), repr(error)
    else:
        assert isinstance(obj.feature_name, str) and obj.weight == 0.5
        assert set(vars(obj.feature_range)) <= {"min", "min_inclusive", "max", "max_inclusive"}


@FUZZ
@given(name=NAME, value=ANY_TEXT)
def test_category_keeps_name_and_value(name, value):
    obj = feature(name + "=" + value, categorical=True)
    assert (obj.feature_name, obj.feature_value) == (name.strip(), value)


@FUZZ
@given(name=NAME, op=st.sampled_from(["<", "<=", ">", ">="]), number=NUMBER, gap=SPACE)
def test_one_sided_condition(name, op, number, gap):
    obj = feature(name + gap + op + gap + number)
    bound = "max" if op.startswith("<") else "min"
    assert obj.feature_name == name.strip()
    assert vars(obj.feature_range) == {bound: number, bound + "_inclusive": op.endswith("=")}


@FUZZ
@given(
    low=NUMBER,
    low_op=st.sampled_from(["<", "<="]),
    name=NAME,
    high_op=st.sampled_from(["<", "<="]),
    high=NUMBER,
    gap=SPACE,
)
def test_two_sided_condition(low, low_op, name, high_op, high, gap):
    obj = feature(gap.join([low, low_op, name, high_op, high]))
    assert obj.feature_name == name.strip()
    assert vars(obj.feature_range) == {
        "min": low,
        "min_inclusive": low_op == "<=",
        "max": high,
        "max_inclusive": high_op == "<=",
    }
