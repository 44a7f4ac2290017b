// Custom-quality family evaluator: gathers the entries of the user quality metrics configured.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/family.hpp"

namespace {
vmp::ModuleGlobals globals;
}  // namespace

PYBIND11_MODULE(quality_family_evaluator, m) {
  globals.bind(m);
  vmp::jobs::define_family(m, {&globals, "CustomQualityMetricEvaluator", "custom_quality_metric",
                               "Custom Quality Metric - Initializing",
                               "Custom Quality Metric - Evaluating individual user quality metrics",
                               /*merge_results=*/false});
}
