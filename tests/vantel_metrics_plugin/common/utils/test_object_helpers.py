"""Nested lookup `get`, in-place null clean-up and NumPy-to-plain conversion."""

import collections
import copy
import math

import numpy as np
import pytest
from vantel_metrics_plugin.common.utils.object_helpers import (
    cleanup_null_values,
    get,
    get_python_types,
)

from vantel_metrics_plugin.common.utils import object_helpers

MISSING = object()


@pytest.mark.parametrize(
    "obj, path, default, expected",
    [
        ({"a": {"b": 1}}, "a.b", MISSING, 1),
        ({"a": {"b": 1}}, ["a", "b"], MISSING, 1),
        ({"a": {"b": 1}}, ("a", "b"), MISSING, 1),
        # a present last key wins even when false or null
        ({"a": {"b": 0}}, "a.b", 5, 0),
        ({"a": {"b": False}}, "a.b", 5, False),
        ({"a": None}, "a", 5, None),
        # a null, empty or false level before the last key gives the default
        ({"a": None}, "a.b", 5, 5),
        ({"a": {}}, "a.b", 5, 5),
        ({"a": 0}, "a.b", 5, 5),
        ({"a": []}, "a.0", 5, 5),
        ({}, "a", 5, 5),
        ({"a": None}, "a.b", MISSING, None),
        ({}, "a", MISSING, None),
        ({"a": 1}, "b", 5, 5),
        # the dotted text is split without trimming or escapes
        ({"a": 1}, "", 5, 5),
        ({"": 1}, "", MISSING, 1),
        ({"a": {"": {"b": 3}}}, "a..b", MISSING, 3),
        ({"a.b": 1}, "a.b", 5, 5),
        ({"a.b": 1}, ["a.b"], MISSING, 1),
        ({1: {"x": 2}}, [1, "x"], MISSING, 2),
        ({1: {"x": 2}}, "1.x", 5, 5),
        # nested levels of derived map types are walked like maps
        ({"a": collections.OrderedDict(b=7)}, "a.b", MISSING, 7),
    ],
)
def test_get_paths_and_defaults(obj, path, default, expected):
    before = copy.deepcopy(obj)
    result = get(obj, path) if default is MISSING else get(obj, path, default)
    assert result == expected and type(result) is type(expected)
    assert obj == before


def test_get_accepts_names_and_empty_path_returns_a_copy():
    m = {"a": {"b": 1}}
    assert get(obj=m, path="a.b", default=3) == 1
    result = get(m, [])
    assert result == m and result is not m
    result["z"] = 1
    assert "z" not in m


@pytest.mark.parametrize(
    "obj, path, error, message",
    [
        (None, "a", TypeError, "argument after ** must be a mapping, not NoneType"),
        (
            collections.OrderedDict(a=1),
            "a",
            TypeError,
            "Argument 'obj' has incorrect type (expected dict, got collections.OrderedDict)",
        ),
        ([("a", 1)], "a", TypeError, "Argument 'obj' has incorrect type (expected dict, got list)"),
        ({"a": [1, 2]}, "a.0", AttributeError, "keys"),
        ({"a": "xyz"}, "a.b", AttributeError, "keys"),
        ({"a": 1}, 5, TypeError, "not iterable"),
        ({"a": 1}, [["unhashable"]], TypeError, "unhashable"),
    ],
)
def test_get_failures(obj, path, error, message):
    with pytest.raises(error) as info:
        get(obj, path)
    assert message in str(info.value)


def test_get_type_check_comes_before_the_path():
    # an unusable path does not hide the wrong map type
    with pytest.raises(TypeError, match="expected dict, got collections.OrderedDict"):
        get(collections.OrderedDict(), 5)


def test_get_argument_count():
    with pytest.raises(TypeError):
        get({})
    with pytest.raises(TypeError):
        get({}, "a", 1, 2)


@pytest.mark.parametrize(
    "before, after",
    [
        (
            {"a": None, "b": {"c": None, "d": 1}, "e": [{"f": None}], "g": 0},
            {"b": {"d": 1}, "e": [{"f": None}], "g": 0},
        ),
        ({"a": {"b": None}}, {"a": {}}),
        ({"f": False, "s": "", "l": [], "m": {}}, {"f": False, "s": "", "l": [], "m": {}}),
        # derived map types are not entered
        ({"o": collections.OrderedDict(x=None)}, {"o": collections.OrderedDict(x=None)}),
    ],
)
def test_cleanup_null_values_in_place(before, after):
    assert cleanup_null_values(before) is None
    assert before == after


def test_cleanup_null_values_keeps_nan_and_rejects_non_maps():
    m = {"n": float("nan"), "x": None}
    cleanup_null_values(m)
    assert list(m) == ["n"] and math.isnan(m["n"])
    with pytest.raises(AttributeError):
        cleanup_null_values(None)
    with pytest.raises(AttributeError):
        cleanup_null_values([1])


def test_get_python_types_arrays_become_plain_lists():
    ints = get_python_types(np.array([1, 2, 3]))
    assert ints == [1, 2, 3] and all(type(v) is int for v in ints)
    grid = get_python_types(np.array([[0.5, 1.0], [1.5, 2.0]]))
    assert grid == [[0.5, 1.0], [1.5, 2.0]]
    assert all(type(row) is list and all(type(v) is float for v in row) for row in grid)


def test_get_python_types_nested_values():
    t = (np.int64(1),)
    source = {"n": np.int64(5), "l": [np.float32(0.5)], "t": t, "c": np.complex128(1 + 2j)}
    result = get_python_types(source)
    assert result == {"n": 5, "l": [0.5], "t": t, "c": 1 + 2j}
    assert list(result) == ["n", "l", "t", "c"]
    assert type(result["n"]) is int and type(result["l"][0]) is float
    assert type(result["c"]) is complex
    assert result["t"] is t and type(result["t"][0]) is np.int64
    assert type(source["n"]) is np.int64  # the argument is not changed


def test_get_python_types_derived_map_and_nan():
    result = get_python_types(collections.OrderedDict(a=np.float64("nan")))
    assert type(result) is dict and type(result["a"]) is float and math.isnan(result["a"])

    class PairsAsLists(dict):
        def items(self):
            return [[k, v] for k, v in super().items()]

    assert get_python_types(PairsAsLists(a=np.int64(1))) == {"a": 1}


@pytest.mark.parametrize("value", [np.bool_(True), True, "x", None, {1, 2}, 3, 2.5])
def test_get_python_types_returns_other_values_unchanged(value):
    assert get_python_types(value) is value


def test_get_python_types_zero_dim_array_fails():
    with pytest.raises(TypeError):
        get_python_types(np.array(1))


def test_self_containing_values_raise_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        get_python_types(loop)
    cyclic = {"x": 1}
    cyclic["self"] = cyclic
    with pytest.raises(RecursionError):
        cleanup_null_values(cyclic)


def test_module_exposes_numpy_as_np():
    assert object_helpers.np is np
