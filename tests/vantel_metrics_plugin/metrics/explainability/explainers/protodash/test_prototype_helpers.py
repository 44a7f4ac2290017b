"""Frame functions of the prototype explainer."""

from collections import defaultdict

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import LabelEncoder
from vantel_metrics_plugin.metrics.explainability.explainers.protodash.prototype_helpers import (
    ProtodashResponseType,
    convert_to_pandas,
    get_decoded_df,
    get_encoded_df,
    get_tranformed_df,
    replace_nans,
    transform_protdash_output,
)


def test_response_types():
    assert [(m.name, m.value) for m in ProtodashResponseType] == [
        ("DATAFRAME", "dataframe"),
        ("ARRAY", "array"),
    ]
    assert ProtodashResponseType.__doc__ == "Supported explanation types"


@pytest.mark.parametrize("cat_cols", [None, []])
def test_nothing_to_encode(cat_cols):
    df = pd.DataFrame({"c": ["b", "a"]})
    out, encoders = get_encoded_df(cat_cols, df)
    assert out is df and df["c"].tolist() == ["b", "a"]
    assert isinstance(encoders, defaultdict) and len(encoders) == 0
    assert get_tranformed_df(df, encoders, cat_cols) is df


def test_encode_transform_decode_round_trip():
    train = pd.DataFrame({"c": ["b", "a", "b"], "n": [1.0, 2.0, 3.0]})
    out, encoders = get_encoded_df(["c"], train)
    assert (
        out is train and train["c"].tolist() == [1, 0, 1] and train["n"].tolist() == [1.0, 2.0, 3.0]
    )
    assert isinstance(encoders["c"], LabelEncoder) and encoders["c"].classes_.tolist() == ["a", "b"]

    rows = pd.DataFrame({"c": ["a"], "n": [5.0]})
    assert get_tranformed_df(rows, encoders, ["c"])["c"].tolist() == [0]
    with pytest.raises(ValueError):
        get_tranformed_df(pd.DataFrame({"c": ["z"]}), encoders, ["c"])

    protos = pd.DataFrame({"c": [1.0, 0.0]})
    assert get_decoded_df(protos, encoders, ["c", "absent"])["c"].tolist() == ["b", "a"]


def test_argument_errors():
    encoders = get_encoded_df(["c"], pd.DataFrame({"c": ["a", "b"]}))[1]
    with pytest.raises(TypeError) as info:
        get_tranformed_df(pd.DataFrame({"c": ["a"]}), encoders, ("c",))
    assert str(info.value) == "Argument 'cat_cols' has incorrect type (expected list, got tuple)"
    with pytest.raises(TypeError):
        get_decoded_df(pd.DataFrame({"c": [0]}), encoders, None)
    with pytest.raises(KeyError):
        get_tranformed_df(pd.DataFrame({"x": ["a"]}), encoders, ["c"])
    with pytest.raises(NotFittedError):
        get_tranformed_df(pd.DataFrame({"d": ["a"]}), encoders, ["d"])
    assert "d" in encoders
    with pytest.raises(ValueError):
        get_decoded_df(pd.DataFrame({"c": [0.0, np.nan]}), encoders, ["c"])


def test_replace_nans():
    clean = pd.DataFrame({"a": [1.0, 2.0]})
    assert replace_nans(clean, ["a"], []) is clean
    # Missing categorical cells anywhere in the frame take the first mode, whatever their row label.
    df = pd.DataFrame(
        {
            "num": [1.0, np.nan, 3.0, 2.0],
            "cat": ["y", None, "x", None],
            "other": [np.nan, 1.0, 1.0, 1.0],
            "empty": [None] * 4,
        },
        index=[10, 11, 12, 13],
    )
    out = replace_nans(df, ["num", "cat", "empty"], ["cat", "empty"])
    assert out is df
    assert df["num"].tolist() == [1.0, 2.0, 3.0, 2.0]
    assert df["cat"].tolist() == ["y", "x", "x", "x"]
    assert np.isnan(df["other"].iloc[0]) and df["empty"].isnull().all()


@pytest.mark.parametrize("response_type", [None, "array", "anything"])
def test_output_map(response_type):
    df = pd.DataFrame({"a": [1, 2], "b": [3, 4]})
    out = (
        transform_protdash_output(df)
        if response_type is None
        else transform_protdash_output(df, response_type)
    )
    assert list(out) == ["fields", "values"] and out["fields"] == ["a", "b"]
    assert np.asarray(out["values"]).tolist() == [[1, 3], [2, 4]]


def test_dataframe_response_is_the_frame_itself():
    df = pd.DataFrame({"a": [1]})
    assert transform_protdash_output(df, "dataframe") is df
    assert convert_to_pandas(df) is df
    with pytest.raises(AttributeError):
        convert_to_pandas([1, 2])


@pytest.mark.spark
def test_spark_frame_is_collected(spark):
    pdf = convert_to_pandas(spark.createDataFrame([(1, "a"), (2, "b")], ["n", "c"]))
    assert isinstance(pdf, pd.DataFrame) and pdf.to_dict("list") == {"n": [1, 2], "c": ["a", "b"]}
