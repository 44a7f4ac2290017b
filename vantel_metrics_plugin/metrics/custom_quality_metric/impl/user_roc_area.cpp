// Sample custom quality measure: a fixed area under the ROC curve.
#include <pybind11/pybind11.h>

#include "vmp/jobs/quality.hpp"

PYBIND11_MODULE(user_roc_area, m) {
  vmp::jobs::define_sample_quality_metric(
      m, {"UserRocAreaEvaluator", "user_roc_area", 0.96496, "User ROC Area evaluated"});
}
