"""Counted ranges and their merging."""

import copy

import numpy as np
import pytest
from vantel_metrics_plugin.metrics.drift.impl.constraints.user_range import Range, merge_ranges


def spans(ranges):
    return [(r.min, r.max, r.count) for r in ranges]


@pytest.mark.parametrize(
    "given, kwargs, expected",
    [
        ([(40, 50, 5), (0, 10, 10), (10, 20, 20), (31, 35, 3)], {}, [(0, 20, 30), (31, 50, 8)]),
        ([(0, 4, 3), (7, 9, 2), (20, 25, 1)], {}, [(0, 4, 3), (7, 9, 2), (20, 25, 1)]),
        ([(0, 4, 3), (7, 9, 2), (20, 25, 1)], {"is_integer": True}, [(0, 9, 5), (20, 25, 1)]),
        (
            [(0, 1, 1000), (50, 51, 10), (99, 100, 990)],
            {"discard": True},
            [(0, 1, 1000), (99, 100, 990)],
        ),
        (
            [(0, 1, 1000), (50, 51, 11), (99, 100, 989)],
            {"discard": True},
            [(0, 1, 1000), (50, 51, 11), (99, 100, 989)],
        ),
        ([(0, 10, 1), (2, 3, 1), (11, 20, 1)], {}, [(0, 20, 3)]),
        ([(3.0, 4.0, 1), (3.0, 3.5, 2)], {}, [(3.0, 4.0, 3)]),
        ([(5, 5, 1), (5, 5, 2)], {}, [(5, 5, 3)]),
        ([(1, 2, 4)], {"discard": True}, [(1, 2, 4)]),
        ([(1, 2, 0)], {"discard": True}, []),
        ([(0, 10, 1), (30, 40, 1)], {"buffer": 0.5}, [(0, 40, 2)]),
    ],
)
def test_merge_ranges(given, kwargs, expected):
    ranges = [Range((lo, hi), n) for lo, hi, n in given]
    before = spans(ranges)
    out = merge_ranges(ranges, **kwargs)
    assert spans(out) == expected
    assert spans(ranges) == before  # inputs untouched, in their order
    assert not any(r is s for r in out for s in ranges)


def test_merge_keeps_number_types_and_empty_list_identity():
    empty = []
    assert merge_ranges(empty, discard=True, is_integer=True) is empty
    out = merge_ranges([Range((np.int64(0), np.int64(4)), 1), Range((2, 6), 2)])
    assert type(out[0].min) is np.int64 and out[0].max == 6 and out[0].count == 3


def test_range_operations():
    r = Range([0, 10, 99], 2)
    assert (r.min, r.max, r.count) == (0, 10, 2)
    assert r.has(-1) and r.has(11) and not r.has(-1.01) and not r.has(11.5)
    near, far = Range((11, 20), 1), Range((11.5, 20), 1)
    assert r.is_close_to(near) and near.is_close_to(r)
    assert not r.is_close_to(far) and not far.is_close_to(r)
    assert r.merge(Range((-5, 3), 4)) is r and (r.min, r.max, r.count) == (-5, 10, 6)
    with pytest.raises(IndexError):
        Range([1], 1)


def test_range_record_and_text():
    r = Range((np.float64(1.5), np.int64(3)), 7)
    record = r.to_json()
    assert list(record) == ["min", "max", "count"]
    assert type(record["min"]) is float and type(record["max"]) is int
    assert str(Range((1.5, 3.0), 7)) == "{'min': 1.5, 'max': 3.0, 'count': 7}"
    assert repr(Range((1e-05, 1e16), 1)) == "{'min': 1e-05, 'max': 1e+16, 'count': 1}"
    assert copy.deepcopy(r).to_json() == record
