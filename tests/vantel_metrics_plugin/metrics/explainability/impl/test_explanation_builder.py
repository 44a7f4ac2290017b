"""Explanation builder: chunked, lazy explanation of one partition's rows into encoded
explanation rows, with one accumulator addition per chunk."""

import base64
import datetime
import json
import math
from unittest import mock

import pytest
from pyspark.sql import Row
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.impl.explanation_builder import (
    DEFAULT_CHUNK_SIZE,
    ExplanationBuilder,
)

COLUMNS = ["rid", "x", "explanation"]


class FakeExplainer:
    """Explains each row as {"x": value}; records the frames and named arguments it gets."""

    def __init__(self, broken=False):
        self.frames, self.kwargs, self.accumulated, self.broken = [], [], [], broken

    def explain(self, data, **kwargs):
        self.frames.append(data.copy())
        self.kwargs.append(kwargs)
        records = [{"x": x, "total": len(data)} for x in data["x"]]
        return {
            "explanations": records[:-1] if self.broken else records,
            "global_explanation": {"total_records": len(data)},
        }

    def get_data_to_accumulate(self, response):
        self.accumulated.append(response)
        return response["global_explanation"]


class FakeAccumulator:
    def __init__(self):
        self.added = []

    def add(self, value):
        self.added.append(value)


def partition(n, ids=None):
    ids = ids if ids is not None else [f"r{i}" for i in range(n)]
    return iter([Row(rid=ids[i], x=float(i), explanation="in") for i in range(n)])


def builder(record_id_column="rid", chunk=..., accumulator=None, explainer=None, **kwargs):
    config = ExplainConfig(metric_types=["shap"], record_id_column=record_id_column)
    args = [config, explainer or FakeExplainer(), COLUMNS, accumulator]
    if chunk is not ...:
        args.append(chunk)
    return ExplanationBuilder(*args, **kwargs)


def decode(row):
    return json.loads(base64.b64decode(bytes(row["explanation"])).decode("utf-8"))


@pytest.mark.parametrize(
    "rows,chunk,sizes",
    [
        (25, 10, [10, 10, 5]),
        (0, 10, []),
        (7, None, [7]),
        (10001, ..., [DEFAULT_CHUNK_SIZE, 1]),
    ],
)
def test_chunks(rows, chunk, sizes):
    accumulator = FakeAccumulator()
    b = builder(chunk=chunk, accumulator=accumulator)
    out = list(b.compute(partition(rows)))
    assert [len(f) for f in b.explainer.frames] == sizes
    assert accumulator.added == [{"total_records": n} for n in sizes]
    assert len(out) == rows
    if rows:
        assert [decode(r)["x"] for r in out[:3]] == [0.0, 1.0, 2.0]
        assert out[-1]["record_id"] == f"r{rows - 1}"
    assert DEFAULT_CHUNK_SIZE == 10000 and b.data_chunk_size == (10000 if chunk is ... else chunk)


def test_consumer_drives_the_work():
    accumulator = FakeAccumulator()
    b = builder(chunk=10, accumulator=accumulator)
    rows = b.compute(partition(25))
    assert b.explainer.frames == []  # nothing is read before the first row is asked for
    next(rows)
    assert len(b.explainer.frames) == 1 and len(accumulator.added) == 1


def test_chunk_frame_and_named_arguments():
    b = builder(chunk=2, scoring_fn="score", model=None)
    list(b.compute(partition(3)))
    frame = b.explainer.frames[0]
    assert list(frame.columns) == COLUMNS and frame["explanation"].tolist() == ["in", "in"]
    assert b.explainer.kwargs == [{"scoring_fn": "score", "model": None}] * 2
    assert b.kwargs == {"scoring_fn": "score", "model": None}


def test_no_accumulator_means_no_accumulation():
    b = builder(chunk=2)
    assert len(list(b.compute(partition(3)))) == 3
    assert b.explainer.accumulated == []


@pytest.mark.parametrize(
    "record_id_column,fields",
    [
        (None, ["created_at", "explanation", "explanation_type"]),
        ("", ["created_at", "explanation", "explanation_type"]),
        ("rid", ["created_at", "explanation", "explanation_type", "record_id"]),
    ],
)
def test_row_fields(record_id_column, fields):
    (row,) = builder(record_id_column=record_id_column).compute(partition(1))
    assert row.__fields__ == fields and row["explanation_type"] == "shap"
    assert isinstance(row["explanation"], bytearray)
    assert decode(row) == {"x": 0.0, "total": 1}


def test_record_ids_keep_their_type():
    # Integer ids with a null: the chunk frame holds floats, the rows keep the ids themselves.
    rows = list(builder(chunk=None).compute(partition(3, ids=[7, None, 2**62 + 1])))
    assert [r["record_id"] for r in rows] == [7, None, 2**62 + 1]
    assert type(rows[0]["record_id"]) is int


def test_created_at_is_utc_and_read_per_row():
    before = datetime.datetime.now(datetime.timezone.utc)
    rows = list(builder().compute(partition(3)))
    stamps = [r["created_at"] for r in rows]
    assert all(s.tzinfo == datetime.timezone.utc for s in stamps)
    assert before <= stamps[0] <= stamps[-1] <= datetime.datetime.now(datetime.timezone.utc)


def test_encoding_keeps_order_and_nan():
    b = builder()
    record = {"z": float("nan"), "a": [1, 2.5], "é": None}
    encoded = b._ExplanationBuilder__encode_explanation(record)
    text = base64.b64decode(bytes(encoded)).decode("ascii")
    assert text == '{"z": NaN, "a": [1, 2.5], "\\u00e9": null}'
    assert list(json.loads(text)) == ["z", "a", "é"] and math.isnan(json.loads(text)["z"])


@pytest.mark.parametrize(
    "make,error",
    [
        (
            lambda: builder(explainer=FakeExplainer(broken=True), accumulator=FakeAccumulator()),
            ValueError,
        ),
        (lambda: builder(data="twice"), TypeError),
        (lambda: builder(record_id_column="missing"), KeyError),
    ],
)
def test_failures_end_the_sequence(make, error):
    b = make()
    with pytest.raises(error):
        next(b.compute(partition(2)))
    if b.accumulator is not None:
        assert b.accumulator.added == []


def test_rows_of_the_wrong_width_fail():
    b = builder()
    with pytest.raises(ValueError):
        list(b.compute(iter([Row(a=1)])))


class FakeTask:
    def __init__(self, partition_id):
        self.partition_id = partition_id

    def partitionId(self):
        return self.partition_id


@pytest.mark.parametrize(
    "task,counts,prefix,suffix",
    [
        (None, None, "Shapley explanations: ", ""),
        (None, {0: 25}, "Shapley explanations: ", ""),
        (FakeTask(3), None, "Shapley explanations of partition 3: ", ""),
        (FakeTask(3), {3: 25, 4: 9}, "Shapley explanations of partition 3: ", " of 25"),
        (FakeTask(5), {3: 25}, "Shapley explanations of partition 5: ", ""),
    ],
)
def test_progress_is_logged_per_chunk(caplog, task, counts, prefix, suffix):
    b = builder(chunk=10, accumulator=FakeAccumulator())
    if counts is not None:
        b.track_progress(counts)
    module = "vantel_metrics_plugin.metrics.explainability.impl.explanation_builder"
    with mock.patch(module + ".TaskContext") as context, caplog.at_level("INFO", logger=module):
        context.get.return_value = task
        rows = b.compute(partition(25))
        next(rows)
        first = [json.loads(r.getMessage())["message_details"] for r in caplog.records]
        list(rows)
    lines = [json.loads(r.getMessage())["message_details"] for r in caplog.records]
    # Logged once a chunk is explained, before its rows are handed on.
    assert first == [prefix + "10" + suffix + " records explained"]
    assert lines == [prefix + f"{n}{suffix} records explained" for n in (10, 20, 25)]
