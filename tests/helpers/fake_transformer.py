"""A transformer that fits at once, for runs of the training job that must succeed quickly."""

from vantel_metrics_plugin.metrics.fairness.transformers.transformer import KEPTransformer


class JobsCountingTransformer(KEPTransformer):
    def __init__(self, label="label"):
        self.label = label
        self.rows = None

    def fit(self, spark, data_frame, columns=None, **kwargs):
        self.rows = data_frame.count()
        return self
