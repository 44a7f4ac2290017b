"""The fairness measures take column names literally and refuse a text where a list belongs."""

from unittest import mock

import pytest
from vantel_metrics_plugin.metrics.fairness.impl.parity_gap_metric import StatisticalParityEvaluator
from vantel_metrics_plugin.metrics.fairness.impl.smoothed_edf_metric import (
    SmoothedEmpiricalEvaluator,
)

pytestmark = pytest.mark.spark

SPD = "statistical_parity_difference"
SED = "smoothed_empirical_differential_fairness"
# Names Spark would otherwise read as a field path, a quoted name or two words.
NAMES = ["col.0", "a`b", "sex group", "géneró"]


def configuration(attribute, label, favourable=("yes",), features=None):
    features = [[attribute]] if features is None else features
    return {
        "configuration": {
            "problem_type": "binary",
            "label_column": label,
            "fairness": {
                "favourable_label": list(favourable)
                if isinstance(favourable, tuple)
                else favourable,
                "protected_attributes": [{"feature": attribute, "reference_group": ["M"]}],
                "metrics_configuration": {SPD: {"features": features}, SED: {"features": features}},
            },
        }
    }


def rows():
    # Reference group M: 1 of 2 favourable; the rest: 2 of 2.
    return [("M", "yes"), ("M", "no"), ("F", "yes"), ("F", "yes"), (None, "no")]


@pytest.fixture(autouse=True)
def quiet_loggers():
    with (
        mock.patch("vantel_metrics_plugin.metrics.fairness.impl.parity_gap_metric.MetricLogger"),
        mock.patch("vantel_metrics_plugin.metrics.fairness.impl.smoothed_edf_metric.MetricLogger"),
    ):
        yield


@pytest.mark.parametrize("attribute", NAMES)
def test_measures_with_names_spark_would_misread(spark, attribute):
    label = attribute + ".label"
    schema = "`{}` string, `{}` string".format(
        attribute.replace("`", "``"), label.replace("`", "``")
    )
    frame = spark.createDataFrame(rows(), schema)
    config = configuration(attribute, label)
    spd = StatisticalParityEvaluator().compute_metrics(spark, config, frame)
    assert spd == {SPD: [{attribute: pytest.approx(0.5)}]}
    sed = SmoothedEmpiricalEvaluator().compute_metrics(spark, config, frame)
    assert list(sed[SED][0]) == [attribute] and 0 < sed[SED][0][attribute] <= 1


@pytest.mark.parametrize("metric", [StatisticalParityEvaluator, SmoothedEmpiricalEvaluator])
@pytest.mark.parametrize(
    "setting, overrides, list_form",
    [
        ("favourable_label", {"favourable": "good"}, '["good"]'),
        ("features", {"features": "sex"}, '[["sex"]]'),
    ],
)
def test_text_in_place_of_a_list_is_refused(spark, metric, setting, overrides, list_form):
    frame = spark.createDataFrame(rows(), "sex string, label string")
    with pytest.raises(ValueError) as error:
        metric().compute_metrics(spark, configuration("sex", "label", **overrides), frame)
    assert '"{}" must be a list'.format(setting) in str(error.value)
    assert list_form in str(error.value)


LONE = "\udcff"


def with_lone_surrogate(setting):
    config = configuration("sex", "label")
    fairness = config["configuration"]["fairness"]
    if setting == "favourable_label":
        fairness["favourable_label"] = ["go" + LONE + "od"]
    elif setting == "protected_attributes":
        fairness["protected_attributes"][0]["reference_group"] = ["M" + LONE]
    elif setting == "features":
        for measure in fairness["metrics_configuration"].values():
            measure["features"] = [["se" + LONE + "x"]]
    else:
        config["configuration"]["label_column"] = "lab" + LONE + "el"
    return config


@pytest.mark.parametrize("metric", [StatisticalParityEvaluator, SmoothedEmpiricalEvaluator])
@pytest.mark.parametrize(
    "setting", ["favourable_label", "protected_attributes", "features", "label_column"]
)
def test_a_text_with_a_lone_surrogate_is_refused_before_spark(spark, metric, setting):
    # Spark's bridge cannot encode such a text and retries without end.
    frame = spark.createDataFrame(rows(), "sex string, label string")
    with pytest.raises(ValueError) as error:
        metric().compute_metrics(spark, with_lone_surrogate(setting), frame)
    assert f'The setting "{setting}" holds the text' in str(error.value)
    assert "\\udcff" in str(error.value)
