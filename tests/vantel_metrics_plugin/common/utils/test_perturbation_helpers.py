"""The perturbation placeholder."""

import pytest
from vantel_metrics_plugin.common.utils.perturbation_helpers import perturb_data


@pytest.mark.parametrize("value", [None, 1, "x", [1], {"a": 1}])
def test_perturb_data_does_nothing(value):
    before = repr(value)
    assert perturb_data(value) is None
    assert repr(value) == before


def test_perturb_data_takes_exactly_one_argument():
    assert perturb_data(self=1) is None
    with pytest.raises(TypeError):
        perturb_data()
    with pytest.raises(TypeError):
        perturb_data(1, 2)
