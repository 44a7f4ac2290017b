"""Every module of both packages is built and imports."""

import importlib
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


def module_names():
    for package in ("vantel_metrics_plugin", "brevic_spark_toolkit"):
        for source in sorted((ROOT / package).rglob("*.cpp")):
            yield ".".join(source.relative_to(ROOT).with_suffix("").parts)


@pytest.mark.parametrize("name", list(module_names()))
def test_module_imports(name):
    module = importlib.import_module(name)
    assert pathlib.Path(module.__file__).suffix == ".so"


def test_every_package_directory_has_an_init():
    for package in ("vantel_metrics_plugin", "brevic_spark_toolkit"):
        for source in (ROOT / package).rglob("*.cpp"):
            for parent in source.relative_to(ROOT).parents:
                if str(parent) != ".":
                    assert (ROOT / parent / "__init__.py").exists(), parent
