"""The explanation settings defined as lists refuse a text, which would be read letter by letter."""

import pytest
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig


@pytest.mark.parametrize("setting", ["feature_columns", "categorical_columns", "meta_fields"])
def test_text_in_place_of_a_list_is_refused(setting):
    with pytest.raises(ValueError) as error:
        ExplainConfig.load({"configuration": {setting: "age"}})
    assert str(error.value) == (
        'The setting "{}" must be a list, not a text: write ["age"] instead of "age"'.format(
            setting
        )
    )
    assert ExplainConfig.load({"configuration": {setting: ["age"]}})
