"""Small metrics registered with the service locator for the job and family tests."""

from servicelocator.lookup import service_provider
from vantel_metrics_plugin.common.utils.metric_journal import MetricLogger
from vantel_metrics_plugin.core.metric import Metric


@service_provider(Metric)
class JobsRowCountMetric(Metric):
    """A fairness metric that reports what it was given: row count, columns, column types."""

    def get_metric_family_type(self):
        return "fairness"

    def get_metric_type(self):
        return "jobs_row_count"

    def evaluate(
        self, spark, configuration, data_frame=None, evaluation_request={}, sources=[], **kwargs
    ):
        MetricLogger(__name__).log_debug("jobs_row_count: counting rows")
        return {
            "jobs_row_count": {
                "rows": data_frame.count(),
                "columns": list(data_frame.columns),
                "types": dict(data_frame.dtypes),
                "nan": float("nan"),
                "is_job": kwargs.get("is_job"),
                "data_file_path": kwargs.get("data_file_path"),
                "arrow": spark.conf.get("spark.sql.execution.arrow.pyspark.enabled", None),
            }
        }


@service_provider(Metric)
class JobsWorkerFailureMetric(Metric):
    """A fairness metric whose model raises on the Spark workers, as a broken model would."""

    def get_metric_family_type(self):
        return "fairness"

    def get_metric_type(self):
        return "jobs_worker_failure"

    def evaluate(
        self, spark, configuration, data_frame=None, evaluation_request={}, sources=[], **kwargs
    ):
        def score(row):  # a local function: shipped by value, the workers need no helper module
            raise ValueError("the model refuses these records")

        data_frame.rdd.map(score).collect()
        return {}


FAMILY_MODULES = [
    "vantel_metrics_plugin.metrics.fairness.impl.fairness_family_evaluator",
    "vantel_metrics_plugin.metrics.explainability.impl.explainability_family_evaluator",
    "vantel_metrics_plugin.metrics.drift.impl.drift_family_evaluator",
    "vantel_metrics_plugin.metrics.custom_quality_metric.impl.quality_family_evaluator",
]


def load_family_modules():
    """Stands in for discovery's module walk: loads only the family evaluators."""
    import importlib

    for name in FAMILY_MODULES:
        importlib.import_module(name)
