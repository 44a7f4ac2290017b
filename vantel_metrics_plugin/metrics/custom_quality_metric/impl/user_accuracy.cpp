// Sample custom quality measure: a fixed accuracy.
#include <pybind11/pybind11.h>

#include "vmp/jobs/quality.hpp"

PYBIND11_MODULE(user_accuracy, m) {
  vmp::jobs::define_sample_quality_metric(
      m, {"UserAccuracyEvaluator", "user_accuracy", 0.95386, "User Accuracy evaluated"});
}
