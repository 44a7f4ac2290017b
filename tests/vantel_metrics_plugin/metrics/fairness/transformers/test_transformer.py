"""Abstract transformer, factory lookup by class name, and the transformer definition reader."""

import gc

import pytest
from vantel_metrics_plugin.metrics.fairness.transformers.transformer import (
    KEPTransformer,
    TransformerFactory,
)

from vantel_metrics_plugin.metrics.fairness.transformers import utils


class RecordingTransformer(KEPTransformer):
    def __init__(self, *args, **kwargs):
        super().__init__()
        self.args = args
        self.kwargs = kwargs


class DerivedRecordingTransformer(RecordingTransformer):
    pass


class OnlyInit(KEPTransformer):
    def __init__(self, **kwargs):
        pass


# ---------------------------------------------------------------------------------------
# KEPTransformer


def test_abstract_base_and_subclass_without_constructor_refuse_instantiation():
    with pytest.raises(TypeError, match="Can't instantiate abstract class KEPTransformer"):
        KEPTransformer()

    class NoInit(KEPTransformer):
        def fit(self, spark, data_frame, columns=None, **kwargs):
            return self

    with pytest.raises(TypeError, match="abstract method __init__"):
        NoInit()


PREDICT = "'predict' is not supported for this class. "


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.fit(None, None), "'fit' is not supported for this class. "),
        (lambda t: t.predict(None, None, {"probabilities": "p"}), PREDICT),
        (lambda t: t.predict_proba(None, None, None, extra=1), PREDICT),
        (lambda t: t.score(None, None, None), PREDICT),
        (lambda t: t.score(spark=None, df=None, columns={}), PREDICT),
        (lambda t: t.fit(spark=None, data_frame=None), "'fit' is not supported for this class. "),
    ],
)
def test_operations_left_alone_are_not_supported(call, message):
    with pytest.raises(NotImplementedError) as err:
        call(OnlyInit())
    assert str(err.value) == message


@pytest.mark.parametrize("op", ["fit", "predict", "predict_proba", "score"])
@pytest.mark.parametrize("columns", [["probabilities"], ("a",), type("MyDict", (dict,), {})()])
def test_columns_must_be_a_plain_dict_before_the_not_supported_error(op, columns):
    with pytest.raises(TypeError) as err:
        getattr(OnlyInit(), op)(None, None, columns)
    assert str(err.value) == (
        f"Argument 'columns' has incorrect type (expected dict, got {type(columns).__name__})"
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.score(None, None),  # score needs columns
        lambda t: t.fit(None),
        lambda t: t.fit(None, None, None, None),
        lambda t: t.predict_proba(None, None, None, None),
    ],
)
def test_positional_argument_counts(call):
    with pytest.raises(TypeError):
        call(OnlyInit())


def test_constructor_takes_named_parameters_only():
    class PassesPositional(KEPTransformer):
        def __init__(self):
            super().__init__(1)

    with pytest.raises(TypeError):
        PassesPositional()
    OnlyInit(a=1)


# ---------------------------------------------------------------------------------------
# Class lookup


def test_get_all_subclasses_reaches_every_depth_once():
    class Base:
        pass

    class Left(Base):
        pass

    class Right(Base):
        pass

    class Diamond(Left, Right):
        pass

    class Deeper(Diamond):
        pass

    found = utils.get_all_subclasses(Base)
    assert isinstance(found, set)
    assert found == {Left, Right, Diamond, Deeper}


def test_get_all_classes_keys_lower_case_and_drops_only_the_exact_base_name():
    class Root:
        pass

    class Alpha(Root):
        pass

    class Root_(Root):  # noqa: N801
        pass

    class ROOT(Alpha):  # differs from the base only in case: kept
        pass

    same_name = type("Root", (Alpha,), {})  # the base's exact name: dropped
    classes = utils.get_all_classes(Root)
    assert classes == {"alpha": Alpha, "root_": Root_, "root": ROOT}
    assert same_name not in classes.values()


# ---------------------------------------------------------------------------------------
# TransformerFactory


@pytest.mark.parametrize(
    "name",
    [
        "RecordingTransformer",
        "recordingtransformer",
        "RECORDINGTRANSFORMER",
        "rEcOrDiNgTrAnSfOrMeR",
    ],
)
def test_create_finds_a_loaded_subclass_in_any_letter_case(name):
    t = TransformerFactory.create(name, "a", "b", k=3)
    assert type(t) is RecordingTransformer
    assert t.args == ("a", "b")
    assert t.kwargs == {"k": 3}


def test_create_finds_a_class_derived_from_a_concrete_transformer():
    t = TransformerFactory.create("DerivedRecordingTransformer", epsilon=0.1)
    assert type(t) is DerivedRecordingTransformer
    assert t.kwargs == {"epsilon": 0.1}


def test_create_returns_a_new_instance_each_call():
    assert TransformerFactory.create("OnlyInit") is not TransformerFactory.create("OnlyInit")


def test_unknown_name_reports_it_lower_cased_and_a_class_defined_later_is_found():
    with pytest.raises(NotImplementedError) as err:
        TransformerFactory.create("LateComer")
    assert str(err.value) == "Could not find implementation of Transformer latecomer"

    class LateComer(KEPTransformer):
        def __init__(self):
            pass

    assert type(TransformerFactory.create("LATECOMER")) is LateComer


def test_base_name_finds_nothing_unless_a_subclass_differs_only_in_case():
    for name in ("KEPTransformer", "keptransformer"):
        with pytest.raises(NotImplementedError, match="Transformer keptransformer$"):
            TransformerFactory.create(name)

    class KepTransformer(KEPTransformer):
        def __init__(self):
            pass

    assert type(TransformerFactory.create("KEPTransformer")) is KepTransformer
    del KepTransformer
    gc.collect()


def test_constructor_errors_pass_through():
    class Strict(KEPTransformer):
        def __init__(self, epsilon):
            raise ValueError(f"bad epsilon {epsilon}")

    with pytest.raises(ValueError, match="bad epsilon 2"):
        TransformerFactory.create("strict", epsilon=2)
    with pytest.raises(TypeError):
        TransformerFactory.create("strict", unknown=1)


def test_create_checks_the_name_type():
    with pytest.raises(TypeError) as err:
        TransformerFactory.create(["OnlyInit"])
    assert str(err.value) == "Argument 'transformer' has incorrect type (expected str, got list)"
    with pytest.raises(AttributeError):
        TransformerFactory.create(None)


# ---------------------------------------------------------------------------------------
# get_transfomer_definition


def fairness(entries):
    return {"fairness": {"metrics_configuration": entries}}


RESCORER_ENTRY = {
    "params": {"epsilon": 0.05, "criteria": "MSP"},
    "features": {"probabilities": "proba", "protected": "sex", "label": "y"},
    "other": 1,
}


@pytest.mark.parametrize(
    "configuration, expected",
    [
        (
            fairness({"KEPFairScoreTransformer": RESCORER_ENTRY}),
            ("KEPFairScoreTransformer", RESCORER_ENTRY["params"], RESCORER_ENTRY["features"]),
        ),
        # only the first entry is read, whatever it is
        (
            fairness(
                {
                    "statistical_parity_difference": {"params": {"a": 1}},
                    "KEPFairScoreTransformer": RESCORER_ENTRY,
                }
            ),
            ("statistical_parity_difference", {"a": 1}, None),
        ),
        (
            fairness({"kepfairscoretransformer": {"features": {"x": "y"}}}),
            ("kepfairscoretransformer", None, {"x": "y"}),
        ),
        (fairness({"T": {}}), ("T", None, None)),
        (fairness({}), (None, None, None)),
        (fairness(None), (None, None, None)),
        (fairness([]), (None, None, None)),
        (fairness(["KEPFairScoreTransformer"]), (None, None, None)),
        (fairness({"T": ["params"]}), (None, None, None)),
        ({"fairness": {}}, (None, None, None)),
        ({"explainability": {"metrics_configuration": {"T": {}}}}, (None, None, None)),
        ({"fairness": None}, (None, None, None)),
        ({}, (None, None, None)),
        (None, (None, None, None)),
    ],
)
def test_definition_reader(configuration, expected):
    before = repr(configuration)
    assert utils.get_transfomer_definition(configuration) == expected
    assert utils.get_transfomer_definition(configuration=configuration) == expected
    assert repr(configuration) == before


def test_definition_params_are_the_configurations_own_objects():
    configuration = fairness({"KEPFairScoreTransformer": RESCORER_ENTRY})
    _, params, features = utils.get_transfomer_definition(configuration)
    assert params is RESCORER_ENTRY["params"] and features is RESCORER_ENTRY["features"]


@pytest.mark.parametrize("configuration", [[], "fairness", type("MyDict", (dict,), {})()])
def test_definition_reader_checks_the_argument_type(configuration):
    with pytest.raises(TypeError) as err:
        utils.get_transfomer_definition(configuration)
    got = type(configuration).__name__
    assert str(err.value) == (
        f"Argument 'configuration' has incorrect type (expected dict, got {got})"
    )
