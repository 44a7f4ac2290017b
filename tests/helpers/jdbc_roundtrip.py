"""Child-process check of the JDBC road (the driver jar must be on Spark's class path when the
session starts): python jdbc_roundtrip.py <url> <user>; password in VMP_JDBC_PASSWORD.
Prints one JSON line with what it read."""

import base64
import datetime
import json
import os
import sys

from pyspark.sql import SparkSession
from vantel_kep_utils.joblib.utils.db_utils import DbUtils
from vantel_metrics_plugin.common.entity.config import DataSource, DataTable
from vantel_metrics_plugin.metrics.explainability.store.explanations_store import ExplanationsStore

url, user = sys.argv[1], sys.argv[2]
props = {
    "url": url,
    "user": user,
    "password": os.environ["VMP_JDBC_PASSWORD"],
    "driver": "org.postgresql.Driver",
}
spark = (
    SparkSession.builder.master("local[2]")
    .config("spark.ui.enabled", "false")
    .config("spark.jars", "/usr/share/java/postgresql.jar")
    .getOrCreate()
)
spark.sparkContext.setLogLevel("ERROR")

odd = DbUtils.get_table_as_dataframe(
    spark, "jdbc", "scores", 'odd"name', schema_name="scoring", connection_properties=props
)
partitioned = DbUtils.get_table_as_dataframe(
    spark,
    "jdbc",
    "scores",
    "credit",
    schema_name="scoring",
    connection_properties=props,
    columns_to_filter=["prediction"],
    probability_column="probability",
    num_partitions=3,
    partition_column="age",
)

schema = ExplanationsStore.get_explanations_schema(include_record_id=True)
rows = [
    (
        datetime.datetime(2024, 5, 1, 0, 0, i),
        bytearray(base64.b64encode(b'{"i": %d}' % i)),
        "shap",
        "r%d" % i,
    )
    for i in range(6)
]
table = DataTable(
    tables=[{"type": "explain", "db": "scores", "schema": "scoring", "table": "explanations"}],
    table_type="explain",
)
store = ExplanationsStore(
    spark=spark, data_source=DataSource(data_source="jdbc", jdbc_conn_props=props), data_table=table
)
store.store_explanations(spark.createDataFrame(rows, schema))
sample = store.get_explanations(count=4)

print(
    json.dumps(
        {
            "odd": [r.asDict() for r in odd.collect()],
            "partitions": partitioned.rdd.getNumPartitions(),
            "rows": partitioned.count(),
            "probability_type": dict(partitioned.dtypes)["probability"],
            "sample": sample,
        }
    )
)
spark.stop()
