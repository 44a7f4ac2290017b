"""Runs the job launcher with the test metrics registered and discovery limited to the family
evaluators (the rest of the package tree is other work): python jobs_launch.py <launcher args>."""
import sys

import jobs_fake_metrics
import jobs_fake_shap  # noqa: F401
from vantel_metrics_plugin.common.utils import plugin_discovery

plugin_discovery.load_modules = jobs_fake_metrics.load_family_modules

from vantel_kep_utils import launcher  # noqa: E402

sys.exit(launcher.main(sys.argv[1:]))
