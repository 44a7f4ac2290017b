"""Fixtures of the LIME tests, defined in the lime_models helper so tests can also import its
plain helpers."""

from lime_models import (  # noqa: F401
    classifier,
    classify,
    make_config,
    regress,
    regressor,
    scoring_frame,
    train_frame,
)
