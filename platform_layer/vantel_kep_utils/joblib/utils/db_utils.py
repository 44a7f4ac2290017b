"""Reading and writing job tables: files through Spark's readers (the embedded default) or a
database through Spark's JDBC source."""

import re
import urllib.parse

from vantel_kep_utils.joblib.utils.constants import LOCATION_JDBC, LOCATION_STORAGE

__all__ = ["DbUtils", "ConnectionProperties"]


class ConnectionProperties(dict):
    """JDBC connection properties; their text form never shows the values."""

    def __repr__(self):
        return "ConnectionProperties({})".format(", ".join("{}=***".format(k) for k in self))

    __str__ = __repr__


def _location(location_type):
    location = LOCATION_STORAGE if location_type in (None, "") else str(location_type).lower()
    if location not in (LOCATION_STORAGE, LOCATION_JDBC):
        raise ValueError("Unknown table location type: {}".format(location_type))
    return location


def _literal_path(path):
    """The path with Hadoop's pattern characters escaped: Spark's readers expand patterns, and a
    table name is a name, never a pattern."""
    return re.sub(r"([\\{}\[\]*?])", r"\\\1", path)


def _shown_url(url):
    """The JDBC URL without its parameters, which may hold credentials."""
    return re.split(r"[?;]", str(url), maxsplit=1)[0]


def _root_cause(error):
    """The innermost Java exception's text of a Py4J error, else the error's own text."""
    cause = getattr(error, "java_exception", None)
    try:
        while cause is not None and cause.getCause() is not None:
            cause = cause.getCause()
        if cause is not None:
            return "{}: {}".format(cause.getClass().getName(), cause.getMessage())
    except Exception:  # pragma: no cover - the JVM is gone; keep the Python text
        pass
    return str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__


def _jdbc_call(action, url, table, call):
    """Runs a JDBC read or write; a failure names the server, the table and what to check."""
    from py4j.protocol import Py4JError

    try:
        return call()
    except Py4JError as error:
        raise RuntimeError(
            "Could not {} table {} through JDBC at {} ({}): check that the database server in "
            'the connection property "url" is running and reachable, and that the user, '
            "password and driver (--conf spark.jars=...) are right".format(
                action, table, _shown_url(url), _root_cause(error)
            )
        ) from None


def _column_ref(name):
    """A column name as Spark reads it literally (dots, backquotes and blanks included)."""
    return "`{}`".format(str(name).replace("`", "``"))


def _storage_format(table):
    name = str(table).lower().rstrip("/")
    for suffix in ("csv", "json", "parquet"):
        if name.endswith("." + suffix):
            return suffix
    return "parquet"


class DbUtils:
    """Table access for the jobs. A storage table lives at `<db>/<schema>/<table>` (schema
    optional) and is read as CSV (with a header) or JSON when the table name ends so, else as
    Parquet. A JDBC table is `<schema>.<table>` in database `<db>` of the server whose JDBC URL
    is the connection property "url"; the other properties (user, password, driver, ...) go to
    the driver."""

    @staticmethod
    def table_path(db, table, schema_name=None):
        parts = [str(db).rstrip("/")]
        if schema_name:
            parts.append(str(schema_name).strip("/"))
        parts.append(str(table).strip("/"))
        return "/".join(parts)

    @staticmethod
    def jdbc_url(connection_properties, db):
        url = (connection_properties or {}).get("url")
        if not url:
            raise ValueError("The JDBC connection properties hold no url")
        # The database name is a path segment of the URL: quoted, it cannot add URL parameters.
        return "{}/{}".format(str(url).rstrip("/"), urllib.parse.quote(str(db), safe=""))

    @staticmethod
    def jdbc_properties(connection_properties):
        return {
            str(k): str(v)
            for k, v in (connection_properties or {}).items()
            if k != "url" and v is not None
        }

    @staticmethod
    def quote_identifier(spark, url, name):
        # Names are quoted with the dialect's quote character, doubled inside the name, so a
        # table name can never change the statement Spark sends.
        quote = '"'
        try:
            dialect = spark._jvm.org.apache.spark.sql.jdbc.JdbcDialects.get(url)
            quote = str(dialect.quoteIdentifier("x"))[0]
        except Exception:  # pragma: no cover - keep ANSI quoting when the JVM lookup fails
            pass
        return quote + str(name).replace(quote, quote * 2) + quote

    @staticmethod
    def jdbc_table(spark, url, table, schema_name=None):
        quoted = DbUtils.quote_identifier(spark, url, table)
        if schema_name:
            quoted = DbUtils.quote_identifier(spark, url, schema_name) + "." + quoted
        return quoted

    @staticmethod
    def get_table_as_dataframe(
        spark,
        location_type,
        db,
        table,
        schema_name=None,
        connection_properties=None,
        columns_to_map=None,
        columns_to_filter=None,
        probability_column=None,
        num_partitions=None,
        partition_column=None,
        lower_bound=None,
        upper_bound=None,
        record_timestamp_column=None,
    ):
        """The table as a Spark DataFrame.

        `columns_to_map`: [old, new] pairs of columns to rename. `columns_to_filter`: rows with
        a null in any of these columns are left out. `probability_column`: a text column of
        JSON arrays becomes an array of doubles. `record_timestamp_column`: a text column
        becomes a timestamp. `num_partitions`/`partition_column`/`lower_bound`/`upper_bound`:
        a JDBC read is split on the partition column (bounds looked up when not given); a file
        read is repartitioned when more than one partition is asked for."""
        num_partitions = int(num_partitions) if num_partitions else 1
        if _location(location_type) == LOCATION_JDBC:
            df = DbUtils._read_jdbc(
                spark,
                db,
                table,
                schema_name,
                connection_properties,
                num_partitions,
                partition_column,
                lower_bound,
                upper_bound,
            )
        else:
            df = DbUtils._read_storage(spark, db, table, schema_name)
            if num_partitions > 1:
                if partition_column:
                    from pyspark.sql import functions as F

                    df = df.repartition(num_partitions, F.col(_column_ref(partition_column)))
                else:
                    df = df.repartition(num_partitions)
        return DbUtils._shape(
            df,
            table,
            columns_to_map,
            columns_to_filter,
            probability_column,
            record_timestamp_column,
        )

    @staticmethod
    def save_dataframe_as_table(
        df, location_type, db, table, schema_name=None, connection_properties=None, mode="append"
    ):
        """Writes the frame to the table (appending by default)."""
        if _location(location_type) == LOCATION_JDBC:
            url = DbUtils.jdbc_url(connection_properties, db)
            dbtable = DbUtils.jdbc_table(df.sparkSession, url, table, schema_name)
            _jdbc_call(
                "write",
                url,
                dbtable,
                lambda: df.write.jdbc(
                    url,
                    dbtable,
                    mode=mode,
                    properties=DbUtils.jdbc_properties(connection_properties),
                ),
            )
            return
        fmt = _storage_format(table)
        writer = df.write.mode(mode).format(fmt)
        if fmt == "csv":
            writer = writer.option("header", True)
        writer.save(DbUtils.table_path(db, table, schema_name))

    @staticmethod
    def _read_storage(spark, db, table, schema_name):
        path = _literal_path(DbUtils.table_path(db, table, schema_name))
        fmt = _storage_format(table)
        if fmt == "csv":
            return spark.read.csv(path, header=True, inferSchema=True)
        if fmt == "json":
            return spark.read.json(path)
        return spark.read.parquet(path)

    @staticmethod
    def _read_jdbc(
        spark,
        db,
        table,
        schema_name,
        connection_properties,
        num_partitions,
        partition_column,
        lower_bound,
        upper_bound,
    ):
        url = DbUtils.jdbc_url(connection_properties, db)
        dbtable = DbUtils.jdbc_table(spark, url, table, schema_name)
        properties = DbUtils.jdbc_properties(connection_properties)
        if partition_column and num_partitions > 1:
            if lower_bound is None or upper_bound is None:
                column = DbUtils.quote_identifier(spark, url, partition_column)
                query = "(SELECT MIN({c}) AS lo, MAX({c}) AS hi FROM {t}) vmp_bounds".format(
                    c=column, t=dbtable
                )
                bounds = _jdbc_call(
                    "read",
                    url,
                    dbtable,
                    lambda: spark.read.jdbc(url, query, properties=properties).first(),
                )
                lower_bound = bounds["lo"] if lower_bound is None else lower_bound
                upper_bound = bounds["hi"] if upper_bound is None else upper_bound
            if lower_bound is not None and upper_bound is not None:
                return _jdbc_call(
                    "read",
                    url,
                    dbtable,
                    lambda: spark.read.jdbc(
                        url,
                        dbtable,
                        column=partition_column,
                        lowerBound=lower_bound,
                        upperBound=upper_bound,
                        numPartitions=num_partitions,
                        properties=properties,
                    ),
                )
        return _jdbc_call(
            "read", url, dbtable, lambda: spark.read.jdbc(url, dbtable, properties=properties)
        )

    @staticmethod
    def _shape(
        df, table, columns_to_map, columns_to_filter, probability_column, record_timestamp_column
    ):
        from pyspark.sql import functions as F
        from pyspark.sql import types as T

        def require(name):
            if name not in df.columns:
                raise ValueError("Column '{}' is missing in table '{}'".format(name, table))

        for pair in columns_to_map or []:
            old, new = pair
            require(old)
            df = df.withColumnRenamed(old, new)
        filters = [c for c in (columns_to_filter or []) if c]
        for name in filters:
            require(name)
        if filters:
            df = df.na.drop(subset=[_column_ref(name) for name in filters])
        types = dict(df.dtypes)
        if probability_column:
            require(probability_column)
            if types[probability_column] == "string":
                df = df.withColumn(
                    probability_column,
                    F.from_json(
                        F.col(_column_ref(probability_column)), T.ArrayType(T.DoubleType())
                    ),
                )
        if record_timestamp_column:
            require(record_timestamp_column)
            if types[record_timestamp_column] == "string":
                df = df.withColumn(
                    record_timestamp_column,
                    F.to_timestamp(F.col(_column_ref(record_timestamp_column))),
                )
        return df
