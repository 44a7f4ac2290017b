"""Time helpers: epoch milliseconds, current UTC date-time, ISO and database layouts."""

import datetime
import time

import pytest
from vantel_metrics_plugin.common.utils.time_helpers import TimeHelpers

MOMENT = datetime.datetime(2021, 7, 9, 14, 3, 5)


@pytest.mark.parametrize(
    "value, iso, db",
    [
        (MOMENT, "2021-07-09T14:03:05.000000Z", "2021-07-09 14:03:05.000000"),
        (
            MOMENT.replace(microsecond=42),
            "2021-07-09T14:03:05.000042Z",
            "2021-07-09 14:03:05.000042",
        ),
        # a zoned value keeps its own fields: no conversion, and Z regardless
        (
            MOMENT.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30))),
            "2021-07-09T14:03:05.000000Z",
            "2021-07-09 14:03:05.000000",
        ),
    ],
)
def test_layouts(value, iso, db):
    assert TimeHelpers.get_datetime_iso_format(value) == iso
    assert TimeHelpers.get_datetime_db_format(date=value) == db


def test_iso_layout_follows_the_class_attribute(monkeypatch):
    assert TimeHelpers.date_format == "%Y-%m-%dT%H:%M:%S.%fZ"
    monkeypatch.setattr(TimeHelpers, "date_format", "%d/%m/%Y")
    assert TimeHelpers.get_datetime_iso_format(MOMENT) == "09/07/2021"
    assert TimeHelpers.get_datetime_db_format(MOMENT) == "2021-07-09 14:03:05.000000"


def test_derived_class_layout():
    class Hours(TimeHelpers):
        date_format = "%H:%M"

    assert Hours.get_datetime_iso_format(MOMENT) == "14:03"
    assert TimeHelpers.get_datetime_iso_format(MOMENT) == "2021-07-09T14:03:05.000000Z"


def test_bad_arguments_fail():
    with pytest.raises(AttributeError):
        TimeHelpers.get_datetime_iso_format("2021-07-09")
    with pytest.raises(TypeError):
        TimeHelpers.get_datetime_db_format()
    with pytest.raises(TypeError):
        TimeHelpers.current_milli_time(1)


def test_current_milli_time_is_an_integer_near_now():
    before = time.time() * 1000
    value = TimeHelpers.current_milli_time()
    after = time.time() * 1000
    assert type(value) is int
    assert before - 1 <= value <= after + 1


def test_current_milli_time_rounds_half_to_even(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 0.0025)  # 2.5 ms
    assert TimeHelpers.current_milli_time() == 2
    monkeypatch.setattr(time, "time", lambda: 0.0035)
    assert TimeHelpers.current_milli_time() == 4


@pytest.fixture
def far_zone(monkeypatch):
    monkeypatch.setenv("TZ", "Pacific/Kiritimati")  # UTC+14
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def test_current_datetime_is_naive_utc(far_zone):
    assert time.localtime().tm_gmtoff == 14 * 3600
    value = TimeHelpers.get_current_datetime()
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    assert type(value) is datetime.datetime and value.tzinfo is None
    assert abs((now - value).total_seconds()) < 5
    assert TimeHelpers.get_current_datetime() >= value
