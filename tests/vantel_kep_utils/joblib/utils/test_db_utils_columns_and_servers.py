"""Job tables: column names taken literally, and a JDBC server that cannot be reached named in a
clear message without the connection's secrets."""

import pytest
from vantel_kep_utils.joblib.utils.db_utils import DbUtils

pytestmark = pytest.mark.spark


def test_dotted_and_quoted_column_names_are_read_literally(spark, tmp_path):
    (tmp_path / "t.csv").write_text(
        'id,p.x,t s,pred`x\n1,"[0.2, 0.8]",2024-01-02 03:04:05,a\n'
        '2,"[0.5, 0.5]",2024-01-03 00:00:00,\n'
    )
    df = DbUtils.get_table_as_dataframe(
        spark,
        "storage",
        str(tmp_path),
        "t.csv",
        columns_to_filter=["pred`x"],
        probability_column="p.x",
        record_timestamp_column="t s",
        num_partitions=2,
        partition_column="p.x",
    )
    assert dict(df.dtypes) == {
        "id": "int",
        "p.x": "array<double>",
        "t s": "timestamp",
        "pred`x": "string",
    }
    assert [(r["id"], r["p.x"]) for r in df.collect()] == [(1, [0.2, 0.8])]


@pytest.mark.parametrize("write", [False, True], ids=["read", "write"])
def test_unreachable_jdbc_server_gets_a_clear_message(spark, write):
    properties = {
        "url": "jdbc:postgresql://127.0.0.1:9/?password=p4ss",
        "user": "u",
        "password": "s3cret",
    }
    with pytest.raises(RuntimeError) as error:
        if write:
            DbUtils.save_dataframe_as_table(
                spark.range(1), "jdbc", "db", "t", "s", connection_properties=properties
            )
        else:
            DbUtils.get_table_as_dataframe(
                spark, "jdbc", "db", "t", "s", connection_properties=properties
            )
    message = str(error.value)
    assert message.startswith(
        'Could not {} table "s"."t" through JDBC at jdbc:postgresql://127.0.0.1:9/'.format(
            "write" if write else "read"
        )
    )
    assert "is running and reachable" in message
    assert "s3cret" not in message and "p4ss" not in message
