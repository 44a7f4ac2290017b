"""The abstract scoring model of the contrastive searches."""

import abc

import pytest
from vantel_metrics_plugin.metrics.explainability.explainers.contrastive.model_base import ModelBase


def test_only_a_subclass_with_predict_can_be_instantiated():
    assert isinstance(ModelBase, abc.ABCMeta) and ModelBase.__abstractmethods__ == frozenset(
        {"predict"}
    )

    class Incomplete(ModelBase):
        pass

    class Complete(ModelBase):
        def predict(self, data):
            return super().predict(data), len(data)

    for cls in (ModelBase, Incomplete):
        with pytest.raises(TypeError, match="abstract"):
            cls()
    assert Complete().predict([1, 2]) == (None, 2)
