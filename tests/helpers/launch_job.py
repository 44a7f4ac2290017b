"""Runs the job launcher with the test metrics and transformer registered and discovery limited
to the family evaluators (the rest of the package tree is other work):
python launch_job.py <launcher args>."""

import sys

import fake_metrics
import fake_shap  # noqa: F401
import fake_transformer  # noqa: F401

from vantel_metrics_plugin.common.utils import plugin_discovery

plugin_discovery.load_modules = fake_metrics.load_family_modules

from vantel_kep_utils import launcher  # noqa: E402

sys.exit(launcher.main(sys.argv[1:]))
