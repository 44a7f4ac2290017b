"""Values shared by the job runner and the jobs."""

__all__ = [
    "LOCATION_STORAGE",
    "LOCATION_JDBC",
    "LOCATION_TYPES",
    "STATUS_STARTED",
    "STATUS_FAILED",
    "STATUS_FINISHED",
]

# Where a table lives: files read through Spark's readers (the embedded default), or a
# database reached through Spark's JDBC source.
LOCATION_STORAGE = "storage"
LOCATION_JDBC = "jdbc"
LOCATION_TYPES = (LOCATION_STORAGE, LOCATION_JDBC)

STATUS_STARTED = "STARTED"
STATUS_FAILED = "FAILED"
STATUS_FINISHED = "FINISHED"
