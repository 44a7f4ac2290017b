"""Column-role readers over the nested lookup."""

from unittest import mock

import pytest

from vantel_metrics_plugin.common.utils import config_helpers as ch

READERS = [
    (ch.get_feature_columns, "feature_columns", []),
    (ch.get_categorical_columns, "categorical_columns", []),
    (ch.get_label_column, "label_column", ""),
    (ch.get_prediction_column, "prediction_field", ""),
    (ch.get_record_id_column, "record_id_column", "scoring_id"),
    (ch.get_record_timestamp_column, "record_timestamp_column", "scoring_timestamp"),
]
LIST_READERS = READERS[:2]
TEXT_READERS = READERS[2:]


@pytest.mark.parametrize("reader, key, default", READERS)
def test_reader_defaults_and_stored_values(reader, key, default):
    assert reader({}) == default
    assert reader({"other": 1}) == default
    assert reader(configuration={}) == default
    # a stored null or empty value is returned as stored, not replaced by the default
    assert reader({key: None}) is None
    stored = [] if isinstance(default, list) else ""
    assert reader({key: stored}) is stored
    value = ["a", "b"] if isinstance(default, list) else "col"
    assert reader({key: value}) is value


@pytest.mark.parametrize("reader, key, default", LIST_READERS)
def test_list_default_is_new_on_every_call(reader, key, default):
    first = reader({})
    first.append("x")
    assert reader({}) == []


@pytest.mark.parametrize("reader, key, default", READERS)
def test_reader_refuses_a_non_map(reader, key, default):
    with pytest.raises(TypeError) as info:
        reader([])
    expected = "Argument 'configuration' has incorrect type (expected dict, got list)"
    assert str(info.value) == expected
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        reader(None)


@pytest.mark.parametrize(
    "reader, key, value, message",
    [
        (ch.get_feature_columns, "feature_columns", "a", "Expected list, got str"),
        (ch.get_categorical_columns, "categorical_columns", ("a",), "Expected list, got tuple"),
        (ch.get_record_id_column, "record_id_column", 7, "Expected unicode, got int"),
        (ch.get_label_column, "label_column", ["y"], "Expected unicode, got list"),
    ],
)
def test_reader_refuses_a_stored_value_of_the_wrong_type(reader, key, value, message):
    with pytest.raises(TypeError) as info:
        reader({key: value})
    assert str(info.value) == message


def test_readers_read_the_level_they_are_given():
    config = {"configuration": {"label_column": "y", "prediction": "p"}, "record_id_column": "rid"}
    assert ch.get_label_column(config) == ""
    assert ch.get_label_column(config["configuration"]) == "y"
    assert ch.get_prediction_column(config["configuration"]) == ""
    assert ch.get_record_id_column(config) == "rid"


def test_readers_go_through_the_module_get():
    with mock.patch.object(ch, "get", return_value=["patched"]) as fake:
        assert ch.get_feature_columns({"x": 1}) == ["patched"]
    fake.assert_called_once_with({"x": 1}, "feature_columns", [])
