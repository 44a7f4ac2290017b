// Sample custom quality measure: a fixed area under the ROC curve.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/quality.hpp"

namespace {
vmp::ModuleGlobals globals;
}  // namespace

PYBIND11_MODULE(user_roc_area, m) {
  globals.bind(m);
  vmp::jobs::define_sample_quality_metric(
      m, {&globals, "UserRocAreaEvaluator", "user_roc_area", 0.96496, "User ROC Area evaluated"});
}
