"""Texts that are not Unicode (lone surrogates) get a clear ValueError, not an engine error."""

import pytest
from vantel_metrics_plugin.common.utils.sql_helpers import SQLHelpers


@pytest.mark.parametrize(
    "args, shown",
    [
        (("c\udc80", "=", ["x"]), "'c\\udc80'"),
        (("c", "=", ["x\ud800"]), "'x\\ud800'"),
    ],
)
def test_lone_surrogate_is_named_in_a_value_error(args, shown):
    with pytest.raises(ValueError) as error:
        SQLHelpers.get_cat_filter_query(*args)
    assert "The text {} holds a lone surrogate".format(shown) in str(error.value)
