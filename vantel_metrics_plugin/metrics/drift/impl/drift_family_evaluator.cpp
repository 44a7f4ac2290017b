// Drift family evaluator: merges the result maps of the drift metrics a run configuration names.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/family.hpp"

PYBIND11_MODULE(drift_family_evaluator, m) {
  vmp::jobs::define_family(m, {"vantel_metrics_plugin.metrics.drift.impl.drift_family_evaluator",
                               "DriftEvaluator", "drift", "Drift Metric Family - Initializing",
                               "Drift Metric - Evaluating individual drift metrics",
                               /*merge_results=*/true});
}
