"""Starts one of the Spark jobs with its job arguments from a JSON file.

    python -m vantel_kep_utils.launcher {metrics|transformer} --args job.json
        [--master local[*]] [--conf key=value ...] [--app-name name] [--status-file path]

The Spark master is `--master`, else the environment variable VMP_SPARK_MASTER, else
"local[*]". JDBC connection properties come from the "jdbc_connection_properties" entry of the
job arguments; the password may instead come from the environment variable VMP_JDBC_PASSWORD,
so that it need not be written into the file. Statuses and error texts go to the log (standard
error, and the job's log file beside the status file) and to the status file: `--status-file`,
else "<output_file_path>/job_status.json" for a local output path; every run ends there as
"FINISHED" or "FAILED", and a failure's root cause (not Spark's wrapper text) is its summary line
and its error text. A failure caused by what the run was given (a missing table or column, an
unreachable master, a bad setting) keeps its trace in the log file only. Exit code 0 when the
job ended well, 1 when it failed, 2 with one line on standard error for a usage error (bad
options, Spark master or settings, or a job file that is missing, unreadable or not a JSON
object).
"""

import argparse
import importlib
import json
import logging
import os
import re
import socket
import sys
import traceback

from vantel_kep_utils.joblib.jobs.zuna_spark_job import JobStatusRecorder
from vantel_kep_utils.joblib.utils.constants import LOCATION_STORAGE, STATUS_FAILED
from vantel_kep_utils.joblib.utils.db_utils import ConnectionProperties, DbUtils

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
# Spark's own forms of a local master: a positive thread count or "*", then optionally the
# number of task failures allowed (Spark's blanks around the comma are Java's \s).
LOCAL_MASTER = re.compile(r"local\[([0-9]+|\*)(?:[ \t\n\x0b\f\r]*,[ \t\n\x0b\f\r]*([0-9]+))?\]")
# A standalone master's host: a name or IPv4 address as Java's URI reads one, or [IPv6].
STANDALONE_HOST = re.compile(r"[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\]")
MASTER_FORMS = (
    "local, local[N], local[N,M], local[*], local[*,M], spark://HOST:PORT[,HOST:PORT...], "
    "yarn, k8s://... or mesos://..."
)
JAVA_INT_MAX = 2**31 - 1

log = logging.getLogger("vantel_kep_utils.launcher")
# The traces of failures that the summary line explains: written to the job's log file only.
trace_log = logging.getLogger("vantel_kep_utils.launcher.trace")
trace_log.propagate = False


class ArgumentParser(argparse.ArgumentParser):
    def error(self, message):
        # One line, like the launcher's other usage errors (argparse would add the usage).
        self.exit(2, "{}: error: {}\n".format(self.prog, message))


def parse_args(argv=None):
    parser = ArgumentParser(prog=PROG, description="Run a metrics or transformer training job.")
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


def standalone_addresses(master):
    """The (host, port) pairs of a standalone master URL "spark://host:port[,host:port...]";
    None when the URL is not one that Spark accepts (each master needs its host and port)."""
    addresses = []
    for address in master[len("spark://") :].split(","):
        host, sep, port = address.rpartition(":")
        if not (sep and STANDALONE_HOST.fullmatch(host) and port.isascii() and port.isdigit()):
            return None
        if int(port) > 65535:
            return None
        addresses.append((host.strip("[]"), int(port)))
    return addresses


def check_master(master, source):
    """ValueError, naming where the master came from ("--master" or the environment variable),
    for a master URL that Spark would refuse only after starting, with pages of Java traces."""
    local = LOCAL_MASTER.fullmatch(master)
    if master in ("local", "yarn"):
        return
    if local:
        threads, failures = local.groups()
        if (threads == "*" or 0 < int(threads) <= JAVA_INT_MAX) and (
            failures is None or int(failures) <= JAVA_INT_MAX
        ):
            return
    elif master.startswith("spark://"):
        if standalone_addresses(master):
            return
    elif master.startswith(("k8s://", "mesos://")) and master.split("://", 1)[1]:
        return
    given = "--master " + master if source == "--master" else "{}={}".format(source, master)
    raise ValueError("{} is not a Spark master URL: give {}".format(given, MASTER_FORMS))


def check_master_reachable(master, timeout=MASTER_CONNECT_TIMEOUT):
    """Fails at once, naming the URL and what to check, when no master of a standalone URL
    ("spark://host:port[,host:port...]") accepts a connection. Other masters are left to Spark."""
    if not master.startswith("spark://"):
        return
    failures = []
    for host, port in standalone_addresses(master):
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


def check_training_table(spark, arguments, location):
    """FileNotFoundError naming the "tables" entry when the training table is a path on the
    driver's local file system that does not exist: Spark would say so only after a trace and
    without the entry. Other file systems (hdfs://, or a default file system other than the
    local one) and JDBC tables are left to the job, as are entries it refuses itself."""
    if str(location).lower() != LOCATION_STORAGE:
        return
    tables = arguments.get("tables")
    entry = None
    for candidate in tables if isinstance(tables, list) else ():
        if not isinstance(candidate, dict):
            return
        if candidate.get("type") == "training":  # the job reads the first such entry
            entry = candidate
            break
    if not entry or not entry.get("db") or not entry.get("table"):
        return
    path = DbUtils.table_path(entry["db"], entry["table"], entry.get("schema"))
    try:
        hadoop = spark._jvm.org.apache.hadoop.fs
        conf = spark._jsc.hadoopConfiguration()
        table_path = hadoop.Path(path)
        scheme = table_path.toUri().getScheme() or hadoop.FileSystem.getDefaultUri(conf).getScheme()
        if scheme != "file":
            return
        fs = table_path.getFileSystem(conf)
        if fs.exists(table_path):
            return
        where = fs.makeQualified(table_path).toUri().getPath()
    except Exception:  # a path Hadoop cannot read as one: Spark's own read says why
        return
    message = 'The table "{}" in "tables" reads {}, which does not exist'.format(
        entry["table"], path
    )
    if where != path.rstrip("/"):
        message += " (looked for at {})".format(where)
    raise FileNotFoundError(message)


def is_user_error(error):
    """True for a failure caused by what the run was given (job arguments, configuration, tables,
    columns, the master): its summary line says what to mend. Any other error is a fault of the
    system itself, whose trace the user sees."""
    if isinstance(error, (ValueError, FileNotFoundError, ConnectionError)):
        return True
    for module, name in (
        ("vantel_metrics_plugin.common.utils.request_errors", "ClientError"),
        ("pyspark.errors", "AnalysisException"),
    ):
        cls = getattr(sys.modules.get(module), name, None)
        if isinstance(cls, type) and isinstance(error, cls):
            return True
    return False


LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


def configure_logging():
    # The library's loggers are set to DEBUG themselves: the handler keeps the default level.
    handler = logging.StreamHandler(sys.stderr)
    handler.setLevel(logging.INFO)
    logging.basicConfig(level=logging.INFO, format=LOG_FORMAT, handlers=[handler])
    logging.getLogger("py4j").setLevel(logging.WARNING)


def log_file_path(status_file):
    """The job's log file beside its status file: "job_status.json" -> "job_status.log"."""
    path = os.path.splitext(status_file)[0] + ".log"
    return path if path != status_file else status_file + ".log"


class JobLog:
    """The job's log file: what standard error shows and the traces of every failure, this
    run's only."""

    def __init__(self):
        self.handler = None

    def open(self, status_file):
        path = log_file_path(status_file)
        try:
            os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
            handler = logging.FileHandler(path, mode="w", encoding="utf-8")
        except OSError as error:
            log.warning("The job's log file %s could not be opened: %s", path, error)
            return
        handler.setLevel(logging.INFO)
        handler.setFormatter(logging.Formatter(LOG_FORMAT))
        self.close()
        self.handler = handler
        logging.getLogger().addHandler(handler)
        trace_log.addHandler(handler)

    def note(self, text):
        """A line for the log file alone (standard error has its own)."""
        if self.handler is not None:
            trace_log.error("%s", text)

    def failure(self, job, error):
        """Logs the failure's trace: to the log file, and to standard error too unless the
        error is the user's and the file holds it."""
        if self.handler is None or not is_user_error(error):
            traceback.print_exc()
        if self.handler is not None:
            trace_log.error("The %s job failed", job, exc_info=error)

    def close(self):
        if self.handler is not None:
            logging.getLogger().removeHandler(self.handler)
            trace_log.removeHandler(self.handler)
            self.handler.close()
            self.handler = None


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
    job_log = JobLog()
    try:
        return run(options, job_log)
    finally:
        job_log.close()


def run(options, job_log):
    # "STARTED" goes out before anything else, so an earlier run's "FINISHED" never stands for
    # a run that fails or is killed.
    recorder = JobStatusRecorder(options.job, options.status_file)
    module_name, class_name = JOBS[options.job]
    master_source = "--master" if options.master else MASTER_ENV
    master = options.master or os.environ.get(MASTER_ENV) or "local[*]"
    status_file = options.status_file
    arguments = None
    spark = None
    try:
        recorder.start()
        if status_file:
            job_log.open(status_file)
        try:
            arguments = read_arguments(options.args_file)
            if not status_file:
                status_file = default_status_file(arguments)
                if status_file:
                    recorder.set_path(status_file)
                    job_log.open(status_file)
            spark_settings(options.conf)
            check_master(master, master_source)
        except ValueError as error:
            # A missing, unreadable or malformed job file, a malformed Spark setting or a master
            # URL that Spark refuses is a usage error: one line, exit code 2.
            print("{}: error: {}".format(PROG, error), file=sys.stderr)
            job_log.note("Usage error: {}".format(error))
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
        check_training_table(spark, arguments, location)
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
        # The summary line and the status file get the cause; the full trace goes to the log.
        job_log.failure(options.job, error)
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
