"""Folders the tests refer to: the repository root and this folder of test helpers."""

import pathlib

HELPERS = str(pathlib.Path(__file__).resolve().parent)
ROOT = str(pathlib.Path(__file__).resolve().parents[2])
