"""The JDBC road against a private PostgreSQL server: table reads (quoted names, partitioned
reads), explanation storage, and the metrics job run through the launcher."""

import glob
import importlib.util
import io
import json
import os
import subprocess
import sys

import postgres_server
import pytest
from paths import HELPERS, ROOT

pytestmark = pytest.mark.skipif(
    not postgres_server.available(), reason="PostgreSQL binaries or JDBC driver not installed"
)

ROWS = 300
NO_PREDICTION = ("app-00001", "app-00002")

CREDIT_DDL = """CREATE SCHEMA scoring;
CREATE TABLE scoring.credit (record_id text, sex text, age integer, foreign_worker text,
  purpose text, housing text, income double precision, employment_years integer,
  duration_months integer, credit_amount double precision, existing_credits integer,
  label text, prediction text, probability text, probability_good double precision);
CREATE TABLE scoring."odd""name" (id integer, v text);
INSERT INTO scoring."odd""name" VALUES (1, 'quoted');"""


def sample_csv(rows):
    spec = importlib.util.spec_from_file_location(
        "jobs_make_sample_data", os.path.join(ROOT, "scripts", "make_sample_data.py")
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    buffer = io.StringIO()
    module.make_table(rows, 11).to_csv(buffer, index=False)
    return buffer.getvalue()


@pytest.fixture(scope="module")
def server():
    with postgres_server.server() as srv:
        srv.psql("CREATE DATABASE scores")
        srv.psql(CREDIT_DDL, database="scores")
        srv.psql(
            "COPY scoring.credit FROM STDIN WITH (FORMAT csv, HEADER true)",
            database="scores",
            stdin=sample_csv(ROWS),
        )
        srv.psql(
            "UPDATE scoring.credit SET prediction = NULL WHERE record_id IN {}".format(
                NO_PREDICTION
            ),
            database="scores",
        )
        yield srv


def child_env(server):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([ROOT, os.path.join(ROOT, "platform_layer"), HELPERS])
    env["PYSPARK_PYTHON"] = sys.executable
    env["VMP_JDBC_PASSWORD"] = server.password
    return env


def test_tables_and_explanations_over_jdbc(server):
    done = subprocess.run(
        [sys.executable, os.path.join(HELPERS, "jdbc_roundtrip.py"), server.url, server.user],
        env=child_env(server),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert seen["odd"] == [{"id": 1, "v": "quoted"}]
    assert seen["partitions"] == 3
    assert seen["rows"] == ROWS - len(NO_PREDICTION)
    assert seen["probability_type"] == "array<double>"
    assert [s["record_id"] for s in seen["sample"]] == ["r5", "r4", "r3", "r2"]
    stored = server.psql("SELECT count(*) FROM scoring.explanations", database="scores")
    assert stored.strip() == "6"


def test_metrics_job_through_launcher_on_jdbc(server, tmp_path):
    out = str(tmp_path / "out")
    props = {"url": server.url, "user": server.user, "driver": "org.postgresql.Driver"}
    arguments = {
        "metric_configuration": {
            "problem_type": "binary",
            "label_column": "label",
            "prediction": "prediction",
            "probability": "probability",
            "record_id_column": "record_id",
            "fairness": {"metrics_configuration": {"jobs_row_count": {}}},
            "explainability": {"metrics_configuration": {"shap": {"result_sample_size": 5}}},
        },
        "tables": [
            {
                "type": "training",
                "db": "scores",
                "schema": "scoring",
                "table": "credit",
                "num_partitions": 2,
                "partition_column": "age",
            },
            {"type": "explain", "db": "scores", "schema": "scoring", "table": "job_explanations"},
        ],
        "storage": "jdbc",
        "jdbc_connection_properties": props,
        "output_file_path": out,
    }
    args_file = tmp_path / "job.json"
    args_file.write_text(json.dumps(arguments))
    done = subprocess.run(
        [
            sys.executable,
            os.path.join(HELPERS, "launch_job.py"),
            "metrics",
            "--args",
            str(args_file),
            "--master",
            "local[2]",
            "--conf",
            "spark.jars=" + postgres_server.JDBC_JAR,
            "--conf",
            "spark.ui.enabled=false",
        ],
        env=child_env(server),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Metrics result written to {}/output.json".format(out) in done.stdout

    with open(glob.glob(out + "/output.json/part-*")[0]) as handle:
        result = json.load(handle)["metrics_result"]
    explained = ROWS - len(NO_PREDICTION)
    assert result["fairness"]["jobs_row_count"]["rows"] == explained
    shap = result["explainability"]["shap"]
    assert shap["global_explanation"] == explained
    assert len(shap["explanations"]) == 5
    assert server.psql(
        "SELECT count(*) FROM scoring.job_explanations", database="scores"
    ).strip() == str(explained)

    with open(out + "/job_status.json") as handle:
        status = json.load(handle)
    assert [s["status"] for s in status["statuses"]] == ["STARTED", "FINISHED"]
    assert status["outcome"]["outcome"] == "succeeded"
    with open(out + "/job_status.log") as handle:
        log = handle.read()
    # The password never reaches logs, the status file or the result.
    for text in (done.stdout, done.stderr, log, json.dumps(status), json.dumps(result)):
        assert server.password not in text
