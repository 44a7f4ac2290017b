"""Enumerations, client errors and the JSON-line logger."""

import json
import logging
from unittest import mock

import numpy as np
import pytest
from vantel_metrics_plugin.common.utils.metric_journal import MetricLogger
from vantel_metrics_plugin.common.utils.request_errors import (
    ArgumentsError,
    AuthorizationError,
    ClientError,
)

from vantel_metrics_plugin.common.utils import constants as c


def test_enumerations_are_plain_enums_found_by_value():
    assert c.MetricFamilyType.FAIRNESS != "fairness"
    assert c.MetricFamilyType.FAIRNESS.value == "fairness"
    assert (
        c.ExplainabilityMetricType("contrastive_anamoly")
        is c.ExplainabilityMetricType.CONTRASTIVE_ANAMOLY
    )
    assert c.FairnessMetricType("KEPFairScoreTransformer") is c.FairnessMetricType.RESCORER
    assert [m.name for m in c.InputDataType] == ["STRUCTURED", "TEXT", "IMAGE"]
    assert c.ProblemType("regression") is c.ProblemType.REGRESSION
    for enum, text in [
        (c.ExplainabilityMetricType, "contrastive_anomaly"),
        (c.MetricFamilyType, "drift"),
        (c.MetricFamilyType, "custom_quality_metric"),
        (c.FairnessMetricType, "kepfairscoretransformer"),
    ]:
        with pytest.raises(ValueError):
            enum(text)
    assert c.CATEGORICAL_DATA_TYPES == ["string"]
    assert c.NUMERICAL_DATA_TYPES == ["integer", "float", "double", "long"]


def test_family_metrics_and_values_are_fresh_lists():
    assert c.MetricFamilyType.FAIRNESS.metrics() == [
        "statistical_parity_difference",
        "smoothed_empirical_differential_fairness",
        "KEPFairScoreTransformer",
    ]
    assert c.MetricFamilyType.EXPLAINABILITY.metrics() == [
        "lime",
        "contrastive",
        "shap",
        "contrastive_anamoly",
        "protodash",
    ]
    first = c.FairnessMetricType.values()
    first.append("x")
    assert c.FairnessMetricType.values() == first[:-1]


def debug_messages(caplog):
    return [
        json.loads(r.getMessage())["message_details"]
        for r in caplog.records
        if r.name == "vantel_metrics_plugin.common.utils.request_errors"
    ]


@pytest.mark.parametrize(
    "reason, handling, text, logged",
    [
        (None, False, "M", "M"),
        ("R", False, "M\nReason: R", "M"),
        (None, True, "M", "M\nReason: None"),
        ("R", True, "M\nReason: R", "M\nReason: R"),
        ("", False, "M\nReason: ", "M"),
    ],
)
def test_client_error_text_and_debug_line(caplog, reason, handling, text, logged):
    caplog.set_level(logging.DEBUG)
    if handling:
        try:
            raise KeyError("inner")
        except KeyError:
            error = ArgumentsError("M", reason)
    else:
        error = ArgumentsError("M", reason)
    assert str(error) == text
    assert error.error_msg == "M" and error.reason == reason
    assert debug_messages(caplog) == [logged]


def test_client_error_hierarchy():
    for kind in (ArgumentsError, AuthorizationError):
        for handler in (ClientError, ValueError, Exception):
            with pytest.raises(handler):
                raise kind("x")
    with pytest.raises(ClientError):
        try:
            raise ClientError("plain")
        except ValueError:
            pytest.fail("a plain client error is no ValueError")
    error = ClientError(42)
    assert str(error) == "42" and error.error_msg == 42


def lines(caplog, name="t.logger"):
    return [r for r in caplog.records if r.name == name]


def test_log_line_members_and_order(caplog):
    caplog.set_level(logging.DEBUG)
    log = MetricLogger("t.logger")
    log.log_info("h\u00e9 %s {}", {"b": 1, "a": 2})
    log.log_warning("w", {"loglevel": "X"})
    log.log_debug("d", {"message_details": 1, "b": 2})
    log.log_critical({"nested": [1, 2]})
    text = [r.getMessage() for r in lines(caplog)]
    first = json.loads(text[0], object_pairs_hook=list)
    assert [k for k, _ in first] == [
        "appname",
        "loglevel",
        "timestamp",
        "b",
        "a",
        "message_details",
    ]
    assert first[0] == ("appname", "metrics-plugin") and first[1] == ("loglevel", "INFO")
    assert '"message_details": "h\\u00e9 %s {}"' in text[0]
    assert list(json.loads(text[1]).items())[1] == ("loglevel", "X")
    assert list(json.loads(text[2])) == ["appname", "loglevel", "timestamp", "message_details", "b"]
    assert json.loads(text[2])["message_details"] == "d"
    assert json.loads(text[3])["message_details"] == {"nested": [1, 2]}
    assert [r.levelname for r in lines(caplog)] == ["INFO", "WARNING", "DEBUG", "CRITICAL"]
    assert len(json.loads(text[0])["timestamp"]) == 24


def test_asctime_layout_pads_the_day(caplog):
    import time

    caplog.set_level(logging.DEBUG)
    fixed = time.struct_time((2021, 1, 6, 9, 5, 3, 2, 6, 0))
    with mock.patch("time.localtime", return_value=fixed):
        MetricLogger("t.logger").log_info("x")
    assert json.loads(lines(caplog)[0].getMessage())["timestamp"] == "Wed Jan  6 09:05:03 2021"


def test_log_error_exception_member(caplog):
    caplog.set_level(logging.DEBUG)
    log = MetricLogger("t.logger")
    log.log_error("outside")
    try:
        raise ValueError("bad value")
    except ValueError:
        log.log_error("inside", {"exception": None, "z": 1})
    outside, inside = (json.loads(r.getMessage()) for r in lines(caplog))
    assert outside["exception"] == "NoneType: None\n" and list(outside)[-1] == "exception"
    assert list(inside) == ["appname", "loglevel", "timestamp", "exception", "z", "message_details"]
    assert inside["exception"].startswith("Traceback") and inside["exception"].endswith(
        "ValueError: bad value\n"
    )


@pytest.mark.parametrize("value, written", [(None, False), ("", False), ("0", True)])
def test_verbose_follows_environment(caplog, monkeypatch, value, written):
    caplog.set_level(logging.DEBUG)
    if value is None:
        monkeypatch.delenv("VERBOSE_LOGGING", raising=False)
    else:
        monkeypatch.setenv("VERBOSE_LOGGING", value)
    MetricLogger("t.logger").log_verbose("v")
    records = lines(caplog)
    assert len(records) == written
    if written:
        assert (
            records[0].levelno == logging.INFO
            and json.loads(records[0].getMessage())["loglevel"] == "VERBOSE"
        )


def test_logger_names_levels_and_failures(caplog):
    logging.getLogger("t.warn").setLevel(logging.WARNING)
    assert MetricLogger("t.warn").logger.level == logging.DEBUG
    assert MetricLogger(None).logger.name == "__metrics-plugin__"
    broken = MetricLogger(42)
    assert broken.logger is None
    with pytest.raises(AttributeError):
        broken.log_info("x")
    with pytest.raises(TypeError):
        MetricLogger("t.logger").log_info(ValueError("not serialisable"))
    with pytest.raises(ValueError, match="truth value"):  # attributes whose truth test fails
        MetricLogger("t.logger").log_info("x", np.array([1, 2]))
    assert [r.getMessage() for r in lines(caplog)] == []
