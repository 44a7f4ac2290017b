"""Base of the Spark jobs that the runner starts, and where it records their statuses."""

import datetime
import json
import logging
import os
import tempfile
import threading

from vantel_kep_utils.joblib.utils.constants import (
    LOCATION_STORAGE,
    STATUS_FAILED,
    STATUS_FINISHED,
    STATUS_STARTED,
)

__all__ = ["ZUNABaseJob", "JobStatusRecorder"]

_status_log = logging.getLogger("vantel_kep_utils.status")


class JobStatusRecorder:
    """Keeps a job's statuses and error texts and, when given a path, mirrors them to a JSON
    file a person can read while the job runs (rewritten whole, atomically, on each change)."""

    def __init__(self, job_name=None, path=None):
        self.job_name = job_name
        self.path = path
        self.statuses = []
        self.errors = []
        self.outcome = None
        self.started = None
        self._lock = threading.Lock()

    @staticmethod
    def _now():
        return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")

    @property
    def last_status(self):
        return self.statuses[-1]["status"] if self.statuses else None

    def start(self):
        """Marks the run as started: the first record of a run, so that a status file left by an
        earlier run never stands for this one."""
        with self._lock:
            self.started = self._now()
            self.statuses.append({"status": STATUS_STARTED, "time": self.started})
            self._write()

    def set_path(self, path):
        """Mirrors the records to `path` from now on, writing what is recorded so far."""
        with self._lock:
            self.path = path
            self._write()

    def record_status(self, status):
        with self._lock:
            if status == STATUS_STARTED and self.started and len(self.statuses) == 1:
                return  # the job's own start of a run the runner has marked started
            self.statuses.append({"status": status, "time": self._now()})
            self._write()

    def record_error(self, text):
        with self._lock:
            self.errors.append({"error": text, "time": self._now()})
            self._write()

    def finish(self, error=None):
        """Closes the run honestly: "FINISHED", or with `error` "FAILED" and the reason among
        the errors (once: a job may have recorded it already), whatever the job reported."""
        with self._lock:
            now = self._now()
            if error is None:
                if self.last_status != STATUS_FINISHED:
                    self.statuses.append({"status": STATUS_FINISHED, "time": now})
                self.outcome = {"outcome": "succeeded", "time": now}
            else:
                if not self.errors or self.errors[-1]["error"] != error:
                    self.errors.append({"error": error, "time": now})
                if self.last_status != STATUS_FAILED:
                    self.statuses.append({"status": STATUS_FAILED, "time": now})
                self.outcome = {"outcome": "failed", "time": now, "error": error}
            self._write()

    def as_dict(self):
        return {
            "job": self.job_name,
            "started": self.started,
            "status": self.last_status,
            "statuses": list(self.statuses),
            "errors": list(self.errors),
            "outcome": self.outcome,
        }

    def _write(self):
        if not self.path:
            return
        directory = os.path.dirname(os.path.abspath(self.path))
        os.makedirs(directory, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=".job_status.", dir=directory)
        try:
            with os.fdopen(fd, "w") as handle:
                json.dump(self.as_dict(), handle, indent=2)
            os.replace(tmp, self.path)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise


class ZUNABaseJob:
    """A Spark job run by the runner: it gets its arguments, Spark session and context, logger,
    table location type and JDBC connection properties as members, and reports through
    `save_status` and `save_exception_trace`. Subclasses define `run_job`."""

    def __init__(
        self,
        arguments=None,
        spark=None,
        logger=None,
        location_type=LOCATION_STORAGE,
        jdbc_connection_properties=None,
        status_recorder=None,
    ):
        self.arguments = arguments if arguments is not None else {}
        self.spark = spark
        self.sc = getattr(spark, "sparkContext", None)
        self.logger = logger if logger is not None else logging.getLogger("vantel_kep_utils.job")
        self.location_type = location_type
        self.jdbc_connection_properties = jdbc_connection_properties
        if status_recorder is None:
            status_recorder = JobStatusRecorder(type(self).__name__)
        self.status_recorder = status_recorder

    def save_status(self, status):
        _status_log.info("Job status: %s", status)
        self.status_recorder.record_status(status)

    def save_exception_trace(self, trace):
        _status_log.error("Job error: %s", trace)
        self.status_recorder.record_error(trace)

    def run_job(self):
        raise NotImplementedError("run_job must be defined by the job")
