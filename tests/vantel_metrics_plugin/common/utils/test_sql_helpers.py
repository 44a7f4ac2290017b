"""SQL condition fragments: the texts built, the quoting, and the inputs refused."""

import numpy as np
import pytest
from vantel_metrics_plugin.common.utils.sql_helpers import SQLHelpers


@pytest.mark.parametrize(
    "args, expected",
    [
        (("gender", "=", ["F", "M"]), "`gender` = 'F' or `gender` = 'M'"),
        (("gender", "=", ["F", "M"], "and"), "`gender` = 'F' and `gender` = 'M'"),
        (("grade", "=", [1, 2]), "`grade` = '1' or `grade` = '2'"),
        (("grade", "!=", [2.5]), "`grade` != '2.5'"),
        (("gender", "=", []), ""),
        (("gender", "=", [], "and"), ""),
        # checked words are written as the caller spelled them
        (("name", "NOT LIKE", ["a%"], "AND"), "`name` NOT LIKE 'a%'"),
        (("flag", "<>", [True, None]), "`flag` <> 'True' or `flag` <> 'None'"),
    ],
)
def test_cat_filter_query(args, expected):
    assert SQLHelpers.get_cat_filter_query(*args) == expected


AGES = [[18, 30], [50, 65]]


@pytest.mark.parametrize(
    "args, expected",
    [
        (("age", AGES), "(`age` >= 18 and `age` <= 30) or (`age` >= 50 and `age` <= 65)"),
        (("age", AGES, False), "(`age` < 18 or `age` > 30) or (`age` < 50 or `age` > 65)"),
        (
            ("age", AGES, True, "and"),
            "(`age` >= 18 and `age` <= 30) and (`age` >= 50 and `age` <= 65)",
        ),
        (("x", [[2.5, 7]]), "(`x` >= 2.5 and `x` <= 7)"),
        (("x", [(1, 2, 99)]), "(`x` >= 1 and `x` <= 2)"),
        (("x", [np.array([np.int64(3), np.int64(4)])]), "(`x` >= 3 and `x` <= 4)"),
        (("x", [[np.float32(0.5), np.float64(-1e-05)]]), "(`x` >= 0.5 and `x` <= -1e-05)"),
        (("x", []), ""),
        (("x", [[1, 2]], 0), "(`x` < 1 or `x` > 2)"),
    ],
)
def test_num_filter_query(args, expected):
    assert SQLHelpers.get_num_filter_query(*args) == expected


@pytest.mark.parametrize(
    "args, expected",
    [
        (("", "or", "Q"), "() or (Q)"),
        (("A", "and", "(B)"), "(A) and ((B))"),
        (("A", "OR", "B"), "(A) OR (B)"),
    ],
)
def test_concat_query(args, expected):
    assert SQLHelpers.concat_query(*args) == expected


def test_named_arguments():
    cat = SQLHelpers.get_cat_filter_query(
        col_name="c", operator="=", values=["v"], concat_operator="and"
    )
    assert cat == "`c` = 'v'"
    num = SQLHelpers.get_num_filter_query(col_name="c", ranges=[[1, 2]], include=False)
    assert num == "(`c` < 1 or `c` > 2)"
    assert SQLHelpers.concat_query(query1="a", operator="and", query2="b") == "(a) and (b)"


def test_quoting_of_identifiers_and_literals():
    assert SQLHelpers.get_cat_filter_query("we`ird", "=", ["it's"]) == "`we``ird` = 'it\\'s'"
    assert SQLHelpers.get_cat_filter_query("c", "=", ["a\\"]) == "`c` = 'a\\\\'"
    assert SQLHelpers.get_num_filter_query("a`b", [[1, 2]]) == "(`a``b` >= 1 and `a``b` <= 2)"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: SQLHelpers.get_cat_filter_query("c", "= 1 or 1", ["v"]), "operator"),
        (lambda: SQLHelpers.get_cat_filter_query("c", "==", ["v"]), "operator"),
        (lambda: SQLHelpers.get_cat_filter_query("c", " like", ["v"]), "operator"),
        (lambda: SQLHelpers.get_cat_filter_query("c", None, ["v"]), "operator"),
        (lambda: SQLHelpers.get_cat_filter_query("c", "=", ["v"], "xor"), "logical operator"),
        (lambda: SQLHelpers.get_cat_filter_query("c", "=", [], "or 1=1 or"), "logical operator"),
        (lambda: SQLHelpers.get_num_filter_query("c", [[1, 2]], 1, "and not"), "logical operator"),
        (lambda: SQLHelpers.get_num_filter_query("c", [[1, 2]], True, None), "logical operator"),
        (lambda: SQLHelpers.concat_query("a", "union", "b"), "logical operator"),
        (lambda: SQLHelpers.get_num_filter_query("c", [["1) or (1=1", 2]]), "real number"),
        (lambda: SQLHelpers.get_num_filter_query("c", [[1, "2"]]), "real number"),
        (lambda: SQLHelpers.get_num_filter_query("c", [[True, 2]]), "real number"),
        (lambda: SQLHelpers.get_num_filter_query("c", [[np.bool_(False), 2]]), "real number"),
        (lambda: SQLHelpers.get_num_filter_query("c", [[None, 2]]), "real number"),
        (lambda: SQLHelpers.get_num_filter_query("c", [[1, 2j]]), "real number"),
        (lambda: SQLHelpers.get_num_filter_query("c", [[float("nan"), 2]]), "finite"),
        (lambda: SQLHelpers.get_num_filter_query("c", [[1, np.float32("inf")]]), "finite"),
        (lambda: SQLHelpers.get_num_filter_query("c", [[1, 2], [3, "x"]]), "real number"),
    ],
)
def test_rejected_words_and_bounds(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize(
    "call, text",
    [
        (
            lambda: SQLHelpers.get_cat_filter_query(1, "=", ["v"]),
            "Argument 'col_name' has incorrect type (expected str, got int)",
        ),
        (
            lambda: SQLHelpers.get_cat_filter_query("c", "=", ("v",)),
            "Argument 'values' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: SQLHelpers.get_cat_filter_query("c", 1, ["v"]),
            "Argument 'operator' has incorrect type (expected str, got int)",
        ),
        (
            lambda: SQLHelpers.get_num_filter_query("c", ((1, 2),)),
            "Argument 'ranges' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: SQLHelpers.get_num_filter_query("c", [[1, 2]], True, b"or"),
            "Argument 'concat_operator' has incorrect type (expected str, got bytes)",
        ),
        (
            lambda: SQLHelpers.concat_query("a", "or", ["b"]),
            "Argument 'query2' has incorrect type (expected str, got list)",
        ),
    ],
)
def test_wrong_argument_types(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_short_range_fails_with_index_error():
    with pytest.raises(IndexError):
        SQLHelpers.get_num_filter_query("c", [[1, 2], [3]])


@pytest.fixture(scope="module")
def people(spark):
    rows = [("it's", 1, 20), ("a\\b", 2, 40), ("x", 3, 60), ("x' or '1'='1", 4, 80)]
    return spark.createDataFrame(rows, ["we`ird name", "id", "age"])


def _ids(frame, condition):
    return sorted(r["id"] for r in frame.filter(condition).collect())


def test_fragments_filter_a_spark_frame(people):
    cat = SQLHelpers.get_cat_filter_query("we`ird name", "=", ["it's", "a\\b"])
    assert _ids(people, cat) == [1, 2]
    # a value shaped like an injected condition only matches itself
    trap = SQLHelpers.get_cat_filter_query("we`ird name", "=", ["x' or '1'='1"])
    assert _ids(people, trap) == [4]
    assert _ids(people, SQLHelpers.get_cat_filter_query("we`ird name", "like", ["x%"])) == [3, 4]
    inside = SQLHelpers.get_num_filter_query("age", [[10, 30], [55, 65.5]])
    assert _ids(people, inside) == [1, 3]
    outside = SQLHelpers.get_num_filter_query("age", [[10, 30], [35, 45]], False, "and")
    assert _ids(people, outside) == [3, 4]
    assert _ids(people, SQLHelpers.concat_query(cat, "and", inside)) == [1]
