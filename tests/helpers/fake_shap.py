"""A job-mode Shapley stand-in for launcher runs in a child process only (never imported by the
test process itself, where it would shadow the real "shap" metric)."""

import base64
import datetime
import json

from servicelocator.lookup import service_provider
from vantel_metrics_plugin.core.metric import Metric
from vantel_metrics_plugin.metrics.explainability.store.explanations_store import ExplanationsStore


@service_provider(Metric)
class JobsFakeShap(Metric):
    def get_metric_family_type(self):
        return "explainability"

    def get_metric_type(self):
        return "shap"

    def evaluate(
        self, spark, configuration, data_frame=None, evaluation_request={}, sources=[], **kwargs
    ):
        assert kwargs.get("is_job") is True
        accumulator = spark.sparkContext.accumulator(0)
        schema = ExplanationsStore.get_explanations_schema(include_record_id=True)

        def explain(rows):
            for row in rows:
                accumulator.add(1)
                text = json.dumps({"record": row["record_id"]}).encode("utf-8")
                yield (
                    datetime.datetime.utcnow(),
                    bytearray(base64.b64encode(text)),
                    "shap",
                    row["record_id"],
                )

        frame = spark.createDataFrame(data_frame.rdd.mapPartitions(explain), schema)
        return {"shap": {"explanations": frame, "global_explanation": accumulator}}
