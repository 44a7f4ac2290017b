"""Starts one of the Spark jobs with its job arguments from a JSON file.

    python -m vantel_kep_utils.launcher {metrics|transformer} --args job.json
        [--master local[*]] [--conf key=value ...] [--status-file path]

The Spark master is `--master`, else the environment variable VMP_SPARK_MASTER, else
"local[*]". JDBC connection properties come from the "jdbc_connection_properties" entry of the
job arguments; the password may instead come from the environment variable VMP_JDBC_PASSWORD,
so that it need not be written into the file. Statuses and error texts go to the log (standard
error) and to the status file: `--status-file`, else "<output_file_path>/job_status.json" for a
local output path. Exit code 0 when the job ended well, 1 when it failed, 2 for a usage error
(bad options, or a job file that is missing, unreadable or not a JSON object).
"""

import argparse
import importlib
import json
import logging
import os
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


def build_spark(master, app_name, confs):
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    # Jobs convert frames between Spark and pandas; Arrow does it without a row-by-row pass.
    # A --conf of the same key comes later and wins.
    builder = SparkSession.builder.master(master).appName(app_name).config(ARROW_SETTING, "true")
    for item in confs:
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise ValueError("A Spark setting must read KEY=VALUE: {}".format(item))
        builder = builder.config(key, value)
    return builder.getOrCreate()


def main(argv=None):
    options = parse_args(argv)
    logging.basicConfig(
        level=logging.INFO,
        stream=sys.stderr,
        format="%(asctime)s %(levelname)s %(name)s: %(message)s",
    )
    logging.getLogger("py4j").setLevel(logging.WARNING)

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
        except ValueError as error:
            # A missing, unreadable or malformed job file is a usage error: one line, exit code 2.
            print("{}: error: {}".format(PROG, error), file=sys.stderr)
            recorder.record_outcome("failed", str(error))
            return 2
        if not status_file:
            status_file = default_status_file(arguments)
            if status_file:
                recorder.set_path(status_file)
        job_class = getattr(importlib.import_module(module_name), class_name)
        spark = build_spark(
            master, options.app_name or "vmp-{}-job".format(options.job), options.conf
        )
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
        log.error("The %s job failed: %s", options.job, error)
        traceback.print_exc()
        try:
            recorder.record_outcome("failed", traceback.format_exc())
        except OSError as write_error:
            log.error("The status file %s could not be written: %s", status_file, write_error)
        return 1
    finally:
        if spark is not None:
            spark.stop()
    if recorder.last_status == STATUS_FAILED:
        recorder.record_outcome("failed")
        log.error(
            "The %s job reported FAILED: %s",
            options.job,
            recorder.errors[-1]["error"] if recorder.errors else "",
        )
        return 1
    recorder.record_outcome("succeeded")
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
