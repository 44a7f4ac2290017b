// Drift family evaluator: merges the result maps of the drift metrics a run configuration names.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/family.hpp"

namespace {
vmp::ModuleGlobals globals;
}  // namespace

PYBIND11_MODULE(drift_family_evaluator, m) {
  globals.bind(m);
  vmp::jobs::define_family(
      m, {&globals, "DriftEvaluator", "drift", "Drift Metric Family - Initializing",
          "Drift Metric - Evaluating individual drift metrics",
          /*merge_results=*/true});
}
