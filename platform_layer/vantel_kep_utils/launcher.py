"""Starts one of the Spark jobs with its job arguments from a JSON file.

    python -m vantel_kep_utils.launcher {metrics|transformer} --args job.json
        [--master local[*]] [--conf key=value ...] [--status-file path]

The Spark master is `--master`, else the environment variable VMP_SPARK_MASTER, else
"local[*]". JDBC connection properties come from the "jdbc_connection_properties" entry of the
job arguments; the password may instead come from the environment variable VMP_JDBC_PASSWORD,
so that it need not be written into the file. Statuses and error texts go to the log (standard
error) and to the status file: `--status-file`, else "<output_file_path>/job_status.json" for a
local output path; every run ends there as "FINISHED" or "FAILED", and a failure's root cause
(not Spark's wrapper text) is its summary line and its error text. Exit code 0 when the job ended
well, 1 when it failed, 2 for a usage error (bad options or Spark settings, or a job file that is
missing, unreadable or not a JSON object).
"""

import argparse
import importlib
import json
import logging
import os
import socket
import sys
import traceback

from vantel_kep_utils.joblib.jobs.zuna_spark_job import JobStatusRecorder
from vantel_kep_utils.joblib.utils.constants import LOCATION_STORAGE, STATUS_FAILED
from vantel_kep_utils.joblib.utils.db_utils import ConnectionProperties

JOBS = {
    "metrics": ("vantel_metrics_plugin.core.metrics_run_job", "MetricsRunJob"),
    "transformer": (
        "vantel_metrics_plugin.core.transformer_training_job",
        "TransformerTrainingJob",
    ),
}
PASSWORD_ENV = "VMP_JDBC_PASSWORD"
MASTER_ENV = "VMP_SPARK_MASTER"
ARROW_SETTING = "spark.sql.execution.arrow.pyspark.enabled"
PROG = "python -m vantel_kep_utils.launcher"
# Seconds to wait for a standalone master to accept a connection. Spark itself retries an
# unreachable master for about a minute and then fails with an unrelated text.
MASTER_CONNECT_TIMEOUT = 10.0
STANDALONE_PORT = 7077

log = logging.getLogger("vantel_kep_utils.launcher")


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        prog=PROG, description="Run a metrics or transformer training job."
    )
    parser.add_argument("job", choices=sorted(JOBS), help="which job to run")
    parser.add_argument(
        "--args", required=True, dest="args_file", help="JSON file holding the job arguments"
    )
    parser.add_argument(
        "--master", default=None, help="Spark master (default: $%s or local[*])" % MASTER_ENV
    )
    parser.add_argument(
        "--conf",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="Spark setting, may be repeated",
    )
    parser.add_argument("--app-name", default=None, help="Spark application name")
    parser.add_argument(
        "--status-file", default=None, help="JSON file for statuses and error texts"
    )
    return parser.parse_args(argv)


def load_arguments(path):
    with open(path, encoding="utf-8") as handle:
        arguments = json.load(handle)
    if not isinstance(arguments, dict):
        raise ValueError("The job arguments in {} are not a JSON object".format(path))
    return arguments


def read_arguments(path):
    """`load_arguments` with a message that names the file and what to do."""
    try:
        return load_arguments(path)
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise ValueError(
            "The job arguments could not be read from {} ({}): give --args a "
            "readable JSON file holding one object".format(path, error)
        ) from error


def connection_properties(arguments):
    """Takes the connection properties out of the job arguments (the job reads them only as
    the runner's member), adding the password from the environment when it is set there."""
    properties = arguments.pop("jdbc_connection_properties", None)
    password = os.environ.get(PASSWORD_ENV)
    if properties is None and password is None:
        return None
    properties = ConnectionProperties(properties or {})
    if password is not None and not properties.get("password"):
        properties["password"] = password
    return properties


def location_type(arguments):
    location = arguments.get("location_type")
    if not location:
        storage = arguments.get("storage")
        if isinstance(storage, dict):
            location = storage.get("location_type")
        elif isinstance(storage, str):
            location = storage
    return location or LOCATION_STORAGE


def share_location(arguments, location):
    """A top-level "location_type" also goes into the "storage" argument, which is all that the
    explain table's storage description sees: without it, explanations of a job that reads its
    training table through JDBC would land in local files."""
    if not arguments.get("location_type"):
        return
    storage = arguments.get("storage")
    if isinstance(storage, dict):
        arguments["storage"] = dict(storage, location_type=location)
    else:
        arguments["storage"] = location


def default_status_file(arguments):
    output = arguments.get("output_file_path")
    if not isinstance(output, str) or not output:
        return None
    if output.startswith("file:"):
        output = output[len("file:") :]
    elif "://" in output:
        return None
    return output.rstrip("/") + "/job_status.json"


def spark_settings(confs):
    """The --conf items as (key, value) pairs; ValueError for one without "=" or a key."""
    settings = []
    for item in confs:
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise ValueError("A Spark setting must read KEY=VALUE: {}".format(item))
        settings.append((key, value))
    return settings


def check_master_reachable(master, timeout=MASTER_CONNECT_TIMEOUT):
    """Fails at once, naming the URL and what to check, when no master of a standalone URL
    ("spark://host:port[,host:port...]") accepts a connection. Other masters are left to Spark."""
    if not master.startswith("spark://"):
        return
    failures = []
    for address in master[len("spark://") :].rstrip("/").split(","):
        host, sep, port = address.rpartition(":")
        if not sep or host.endswith(":"):  # no port given (an IPv6 host has it after "]")
            host, port = address, str(STANDALONE_PORT)
        host = host.strip("[]")
        try:
            port = int(port)
        except ValueError:
            return  # a malformed URL: Spark's own message says so
        try:
            with socket.create_connection((host, port), timeout=timeout):
                return
        except OSError as error:
            failures.append("{}:{} ({})".format(host, port, error.strerror or error))
    raise ConnectionError(
        "The Spark master {} cannot be reached: {}. Check that the master is running, that the "
        "URL's host and port are those it listens on (default {}) and that no firewall blocks "
        "them".format(master, "; ".join(failures), STANDALONE_PORT)
    )


def build_spark(master, app_name, confs):
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    # Jobs convert frames between Spark and pandas; Arrow does it without a row-by-row pass.
    # A --conf of the same key comes later and wins.
    builder = SparkSession.builder.master(master).appName(app_name).config(ARROW_SETTING, "true")
    for key, value in spark_settings(confs):
        builder = builder.config(key, value)
    return builder.getOrCreate()


def root_cause(error):
    """The failure's root cause as one text (the worker's Python error, Spark's own reason, a
    plain error's message), by the library's own reading of Spark errors."""
    try:
        from vantel_metrics_plugin.core.job_errors import root_cause as library_root_cause
    except ImportError:
        return str(error).strip() or type(error).__name__
    return library_root_cause(error)


def context_stopped(spark):
    """True when Spark stopped the session's context itself (a master that gave up on the
    application): the error the job then gets names only the stopped parts."""
    try:
        return bool(spark.sparkContext._jsc.sc().isStopped())
    except Exception:
        return False


def configure_logging():
    # The library's loggers are set to DEBUG themselves: the handler keeps the default level.
    handler = logging.StreamHandler(sys.stderr)
    handler.setLevel(logging.INFO)
    logging.basicConfig(
        level=logging.INFO,
        format="%(asctime)s %(levelname)s %(name)s: %(message)s",
        handlers=[handler],
    )
    logging.getLogger("py4j").setLevel(logging.WARNING)


def finish(recorder, status_file, error=None):
    try:
        recorder.finish(error)
    except OSError as write_error:
        log.error("The status file %s could not be written: %s", status_file, write_error)
        return False
    return True


def main(argv=None):
    options = parse_args(argv)
    configure_logging()

    # "STARTED" goes out before anything else, so an earlier run's "FINISHED" never stands for
    # a run that fails or is killed.
    recorder = JobStatusRecorder(options.job, options.status_file)
    module_name, class_name = JOBS[options.job]
    master = options.master or os.environ.get(MASTER_ENV) or "local[*]"
    status_file = options.status_file
    arguments = None
    spark = None
    try:
        recorder.start()
        try:
            arguments = read_arguments(options.args_file)
            if not status_file:
                status_file = default_status_file(arguments)
                if status_file:
                    recorder.set_path(status_file)
            spark_settings(options.conf)
        except ValueError as error:
            # A missing, unreadable or malformed job file, or a malformed Spark setting, is a
            # usage error: one line, exit code 2.
            print("{}: error: {}".format(PROG, error), file=sys.stderr)
            finish(recorder, status_file, str(error))
            return 2
        job_class = getattr(importlib.import_module(module_name), class_name)
        check_master_reachable(master)
        try:
            spark = build_spark(
                master, options.app_name or "vmp-{}-job".format(options.job), options.conf
            )
        except Exception as error:
            raise RuntimeError(
                "Spark could not start with master {}: {}".format(master, root_cause(error))
            ) from error
        location = location_type(arguments)
        share_location(arguments, location)
        job = job_class(
            arguments=arguments,
            spark=spark,
            logger=logging.getLogger("vantel_kep_utils.job." + options.job),
            location_type=location,
            jdbc_connection_properties=connection_properties(arguments),
            status_recorder=recorder,
        )
        log.info("Running %s job on Spark master %s", options.job, master)
        job.run_job()
    except Exception as error:
        # The full trace goes to the log; the summary line and the status file get the cause.
        traceback.print_exc()
        cause = root_cause(error)
        if spark is not None and context_stopped(spark):
            cause = (
                "Spark stopped the application on master {} ({}): check that the master is "
                "running and accepts this application; its log and this one say why".format(
                    master, cause
                )
            )
        log.error("The %s job failed: %s", options.job, cause)
        finish(recorder, status_file, cause)
        return 1
    finally:
        if spark is not None:
            spark.stop()
    if recorder.last_status == STATUS_FAILED:
        cause = recorder.errors[-1]["error"] if recorder.errors else "no reason was recorded"
        log.error("The %s job reported FAILED: %s", options.job, cause)
        finish(recorder, status_file, cause)
        return 1
    if not finish(recorder, status_file):
        return 1
    output = arguments.get("output_file_path")
    if options.job == "metrics":
        print("Metrics result written to {}/output.json".format(output))
    else:
        print("Fitted transformer written to {}/transformer.pkl".format(output))
    if status_file:
        print("Job status written to {}".format(status_file))
    return 0


if __name__ == "__main__":
    sys.exit(main())
