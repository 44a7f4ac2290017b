"""Map merging and the Spark accumulator parameter built on it."""

import copy
import os
import pickle

import numpy as np
import pytest
from pyspark.accumulators import AccumulatorParam
from vantel_metrics_plugin.common.utils.map_accumulator import DictParam, merge_two_dicts


def test_merge_nested_maps_adds_numbers_and_keeps_order():
    d1 = {"a": 1, "b": {"x": 2}}
    d2 = {"b": {"x": 3, "y": 4}, "c": 5}
    before1, before2 = copy.deepcopy(d1), copy.deepcopy(d2)
    result = merge_two_dicts(d1, d2)
    assert result == {"a": 1, "b": {"x": 5, "y": 4}, "c": 5}
    assert list(result) == ["a", "b", "c"] and list(result["b"]) == ["x", "y"]
    assert d1 == before1 and d2 == before2
    assert result is not d1 and result["b"] is not d1["b"]


@pytest.mark.parametrize(
    "d1, d2, expected",
    [
        ({"n": 1}, {"n": 2.5}, {"n": 3.5}),
        ({"c": 1j}, {"c": 1}, {"c": 1 + 1j}),
        # booleans, texts, lists and nulls are replaced, never added or joined
        ({"f": True}, {"f": True}, {"f": True}),
        ({"s": "a"}, {"s": "b"}, {"s": "b"}),
        ({"l": [1]}, {"l": [2]}, {"l": [2]}),
        ({"n": None}, {"n": 3}, {"n": 3}),
        ({"b": np.bool_(True)}, {"b": np.bool_(False)}, {"b": np.bool_(False)}),
        ({"t": "x"}, {"t": {"y": 1}}, {"t": {"y": 1}}),
        ({}, {}, {}),
    ],
)
def test_merge_rules(d1, d2, expected):
    assert merge_two_dicts(d1, d2) == expected


def test_merge_numpy_sum_type_and_shared_values():
    result = merge_two_dicts({"n": np.int64(1)}, {"n": 2})
    assert result["n"] == 3 and isinstance(result["n"], np.integer)
    nested = {"y": 1}
    kept = [1, 2]
    merged = merge_two_dicts({"k": kept, "t": "x"}, {"t": nested})
    assert merged["t"] is nested and merged["k"] is kept
    m = {"a": {"b": 1}, "c": 2}
    from_empty = merge_two_dicts({}, m)
    assert from_empty == m and from_empty is not m and from_empty["a"] is m["a"]
    to_empty = merge_two_dicts(m, {})
    assert to_empty == m and to_empty is not m


def test_merge_takes_items_from_any_mapping():
    class PairsAsLists(dict):
        def items(self):
            return [[k, v] for k, v in super().items()]

    assert merge_two_dicts({"n": 1}, PairsAsLists(n=2, m=3)) == {"n": 3, "m": 3}


NO_ITEMS = "'NoneType' object has no attribute 'items'"


@pytest.mark.parametrize(
    "d1, d2, error, message",
    [
        ({"n": 3}, {"n": None}, TypeError, None),
        ({"n": 3}, {"n": {"y": 1}}, TypeError, None),
        ({"n": 3}, {"n": "x"}, TypeError, None),
        ({"m": {"y": 1}}, {"m": 5}, AttributeError, None),
        ({"m": {"y": 1}}, {"m": None}, AttributeError, NO_ITEMS),
        ({}, None, AttributeError, NO_ITEMS),
        (None, {}, AttributeError, None),
    ],
)
def test_merge_failures(d1, d2, error, message):
    with pytest.raises(error) as info:
        merge_two_dicts(d1, d2)
    if message:
        assert str(info.value) == message


def test_merge_of_a_self_containing_map_raises_recursion_error():
    cyclic = {"n": 1}
    cyclic["self"] = cyclic
    with pytest.raises(RecursionError):
        merge_two_dicts(cyclic, cyclic)


def test_dict_param_contract():
    param = DictParam()
    assert isinstance(param, AccumulatorParam) and DictParam.__bases__ == (AccumulatorParam,)
    first, second = param.zero(), param.zero({"a": 1})
    assert first == {} and second == {} and first is not second
    assert param.zero(value=5) == {}
    running = param.zero({})
    for update in (
        {"total": 2, "by_name": {"p": 2}, "by_column": {"f": 1}},
        {"total": 1, "by_name": {"p": 1, "q": 1}, "by_column": {"g": 1}},
    ):
        previous = copy.deepcopy(running)
        new = param.addInPlace(running, update)
        assert running == previous  # nothing is changed in place
        running = new
    assert running == {"total": 3, "by_name": {"p": 3, "q": 1}, "by_column": {"f": 1, "g": 1}}
    assert param.addInPlace(dict1={"a": 1}, dict2={"a": 1}) == {"a": 2}
    clone = pickle.loads(pickle.dumps(param))
    assert type(clone) is DictParam and vars(clone) == {}


def test_dict_param_subclass_overrides_merge():
    class Last(DictParam):
        def addInPlace(self, dict1, dict2):
            return dict2

    assert Last().addInPlace({"a": 1}, {"a": 2}) == {"a": 2}
    assert Last().zero() == {}


def test_dict_param_behind_a_spark_accumulator(spark):
    sc = spark.sparkContext
    acc = sc.accumulator({}, DictParam())

    # Nested so cloudpickle ships it by value; DictParam itself travels by reference.
    def count(row):
        name, column = row
        param = type(acc.accum_param)
        acc.add(
            {
                "total": 1,
                "by_name": {name: 1},
                "by_column": {column: 1},
                "param": {param.__module__ + "." + param.__qualname__: 1},
                # the pid shows the update ran in a Python worker, not on the driver
                "pid": {str(os.getpid()): 1},
            }
        )

    rows = [("p", "f"), ("p", "g"), ("q", "f"), ("p", "f"), ("r", "h")]
    sc.parallelize(rows, 2).foreach(count)
    value = acc.value
    assert value["total"] == 5
    assert value["by_name"] == {"p": 3, "q": 1, "r": 1}
    assert value["by_column"] == {"f": 3, "g": 1, "h": 1}
    assert value["param"] == {"vantel_metrics_plugin.common.utils.map_accumulator.DictParam": 5}
    assert str(os.getpid()) not in value["pid"] and sum(value["pid"].values()) == 5


def test_failed_add_leaves_the_running_value(spark):
    acc = spark.sparkContext.accumulator({}, DictParam())
    acc.add({"total": 2, "by_name": {"p": 2}})
    with pytest.raises(TypeError):
        acc.add({"total": None})
    with pytest.raises(AttributeError):
        acc.add({"by_name": 1})
    assert acc.value == {"total": 2, "by_name": {"p": 2}}
