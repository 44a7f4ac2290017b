"""Job tables: the table and storage descriptions, the runner's file-table reader and writer,
and the explanations store on files."""

import base64
import datetime
import json
import os

import pytest
from vantel_kep_utils.joblib.utils.db_utils import ConnectionProperties, DbUtils
from vantel_kep_utils.joblib.utils.param_utils import get
from vantel_metrics_plugin.common.entity.config import DataSource, DataTable
from vantel_metrics_plugin.metrics.explainability.store.explanations_store import ExplanationsStore

TABLES = [
    {"type": "explain", "db": "/data", "table": "explanations"},
    {
        "type": "training",
        "db": "/data",
        "schema": "scoring",
        "table": "credit.csv",
        "num_partitions": "4",
        "partition_column": "age",
        "lower_bound": 19,
        "upper_bound": 75,
    },
    {"type": "training", "db": "/other", "table": "ignored"},
]


@pytest.mark.parametrize(
    "tables,table_type,expected",
    [
        (TABLES, "training", ("/data", "scoring", "credit.csv", "4", "age", 19, 75)),
        (TABLES, "explain", ("/data", None, "explanations", None, None, None, None)),
        (TABLES, "scoring", (None,) * 7),
        (None, "training", (None,) * 7),
        ([], "explain", (None,) * 7),
    ],
)
def test_data_table_picks_first_table_of_type(tables, table_type, expected):
    table = DataTable(tables=tables, table_type=table_type)
    assert (
        table.db,
        table.schema,
        table.table,
        table.num_partitions,
        table.partition_column,
        table.lower_bound,
        table.upper_bound,
    ) == expected
    assert table.table_type == table_type


@pytest.mark.parametrize(
    "tables,text",
    [
        ({"type": "training"}, "Argument 'tables' has incorrect type (expected list, got dict)"),
        (["training"], "A table description must be a map, got str"),
    ],
)
def test_data_table_refuses_other_layouts(tables, text):
    with pytest.raises(TypeError) as caught:
        DataTable(tables=tables, table_type="training")
    assert str(caught.value) == text


@pytest.mark.parametrize(
    "data_source,location",
    [
        (None, "storage"),
        ("", "storage"),
        ("jdbc", "jdbc"),
        ({"location_type": "jdbc"}, "jdbc"),
        ({}, "storage"),
    ],
)
def test_data_source_location_type(data_source, location):
    props = {"url": "jdbc:postgresql://h"}
    source = DataSource(data_source=data_source, jdbc_conn_props=props)
    assert source.location_type == location
    assert source.jdbc_conn_props is props and source.data_source is data_source


def test_param_get_and_masked_connection_properties():
    assert get({"a": 1}, "a") == 1 and get({}, "a") is None and get({}, "a", 5) == 5
    props = ConnectionProperties(url="jdbc:x", user="u", password="s3cret")
    for text in (repr(props), str(props), "%s" % props, "{}".format(props)):
        assert "s3cret" not in text
    assert props["password"] == "s3cret"


@pytest.fixture(scope="module")
def csv_table(tmp_path_factory):
    base = tmp_path_factory.mktemp("tables")
    (base / "scoring").mkdir()
    lines = [
        "record_id,sex,label,prediction,probability,scored_at",
        'a,male,good,good,"[0.2, 0.8]",2024-01-02 03:04:05',
        'b,female,bad,,"[0.9, 0.1]",2024-01-02 03:04:06',
        'c,female,good,bad,"[0.6, 0.4]",2024-01-02 03:04:07',
    ]
    (base / "scoring" / "credit.csv").write_text("\n".join(lines) + "\n")
    return str(base)


def test_csv_read_shapes_the_columns(spark, csv_table):
    frame = DbUtils.get_table_as_dataframe(
        spark,
        "storage",
        csv_table,
        "credit.csv",
        schema_name="scoring",
        connection_properties=None,
        columns_to_map=[["sex", "gender"]],
        columns_to_filter=["prediction"],
        probability_column="probability",
        num_partitions=3,
        partition_column=None,
        record_timestamp_column="scored_at",
    )
    types = dict(frame.dtypes)
    assert types["probability"] == "array<double>" and types["scored_at"] == "timestamp"
    assert "gender" in types and "sex" not in types
    assert frame.rdd.getNumPartitions() == 3
    rows = sorted(frame.collect(), key=lambda r: r.record_id)
    assert [r.record_id for r in rows] == ["a", "c"]  # no prediction: left out
    assert rows[0].probability == [0.2, 0.8]
    assert rows[0].scored_at == datetime.datetime(2024, 1, 2, 3, 4, 5)


def test_storage_write_then_read_parquet(spark, tmp_path):
    frame = spark.createDataFrame([(1, "x"), (2, "y")], "id int, name string")
    for _ in range(2):
        DbUtils.save_dataframe_as_table(frame, None, str(tmp_path), "t", schema_name="s")
    back = DbUtils.get_table_as_dataframe(spark, None, str(tmp_path), "t", schema_name="s")
    assert sorted(r.id for r in back.collect()) == [1, 1, 2, 2]


@pytest.mark.parametrize(
    "kwargs,error,text",
    [
        ({"location_type": "ftp"}, ValueError, "Unknown table location type: ftp"),
        (
            {"probability_column": "missing"},
            ValueError,
            "Column 'missing' is missing in table 'credit.csv'",
        ),
        ({"location_type": "jdbc"}, ValueError, "The JDBC connection properties hold no url"),
    ],
)
def test_reader_errors(spark, csv_table, kwargs, error, text):
    args = {"location_type": "storage", **kwargs}
    with pytest.raises(error) as caught:
        DbUtils.get_table_as_dataframe(
            spark, args.pop("location_type"), csv_table, "credit.csv", schema_name="scoring", **args
        )
    assert str(caught.value) == text


def test_jdbc_url_keeps_database_a_path_segment():
    props = {"url": "jdbc:postgresql://127.0.0.1:5432/"}
    assert DbUtils.jdbc_url(props, "scores") == "jdbc:postgresql://127.0.0.1:5432/scores"
    assert (
        DbUtils.jdbc_url(props, "x?socketFactory=evil")
        == "jdbc:postgresql://127.0.0.1:5432/x%3FsocketFactory%3Devil"
    )
    assert DbUtils.jdbc_properties({"url": "u", "user": "a", "port": 5, "x": None}) == {
        "user": "a",
        "port": "5",
    }


def test_quote_identifier_doubles_the_quote(spark):
    url = "jdbc:postgresql://127.0.0.1/db"
    assert DbUtils.quote_identifier(spark, url, 'odd"name') == '"odd""name"'
    assert DbUtils.jdbc_table(spark, url, "t", "s") == '"s"."t"'
    assert DbUtils.quote_identifier(spark, "jdbc:mysql://h/db", "a`b") == "`a``b`"


# --- explanations store -------------------------------------------------------------------


@pytest.mark.parametrize(
    "include_record_id,names",
    [
        (False, ["created_at", "explanation", "explanation_type"]),
        (True, ["created_at", "explanation", "explanation_type", "record_id"]),
    ],
)
def test_explanations_schema(include_record_id, names):
    schema = ExplanationsStore.get_explanations_schema(include_record_id=include_record_id)
    assert schema.names == names
    assert [f.dataType.typeName() for f in schema.fields][:3] == ["timestamp", "binary", "string"]


def explanation_rows(count, start=0, record_id=True):
    rows = []
    for i in range(start, start + count):
        text = json.dumps({"row": i})
        row = [
            datetime.datetime(2024, 1, 1) + datetime.timedelta(seconds=i),
            bytearray(base64.b64encode(text.encode("utf-8"))),
            "shap",
        ]
        rows.append(tuple(row + (["r{}".format(i)] if record_id else [])))
    return rows


def test_store_and_read_back_newest_first_bounded(spark, tmp_path):
    schema = ExplanationsStore.get_explanations_schema(include_record_id=True)
    table = DataTable(
        tables=[{"type": "explain", "db": str(tmp_path), "table": "explain"}], table_type="explain"
    )
    store = ExplanationsStore(spark=spark, data_source=DataSource(), data_table=table)
    store.store_explanations(spark.createDataFrame(explanation_rows(5), schema))
    store.store_explanations(spark.createDataFrame(explanation_rows(3, start=5), schema))
    assert os.path.isdir(os.path.join(str(tmp_path), "explain"))

    sample = store.get_explanations(count=4)
    assert [s["record_id"] for s in sample] == ["r7", "r6", "r5", "r4"]
    first = sample[0]
    assert list(first) == ["created_at", "explanation", "explanation_type", "record_id"]
    assert first["created_at"] == "2024-01-01T00:00:07" and first["explanation_type"] == "shap"
    assert json.loads(base64.b64decode(first["explanation"])) == {"row": 7}
    json.dumps(sample)  # plain values only
    assert len(store.get_explanations()) == 8 and len(store.get_explanations(count=None)) == 8
    assert store.get_explanations(count=0) == []
