// The sample custom quality measures: registered metrics that report one fixed value.
#pragma once

#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace vmp {
namespace jobs {

struct SampleQualitySpec {
  const ModuleGlobals* globals;  // the measure module's (MetricLogger)
  const char* cls;               // class name
  const char* type;              // metric type, the class attribute TYPE
  double value;                  // the value reported
  const char* log_text;          // evaluate's info line
};

// Binds the names every sample measure imports into the globals of `m`.
void bind_sample_quality_imports(pybind11::module_& m);
// Defines the measure on `m` (a subclass of CustomQualityMetric), registered as a `Metric`.
void define_sample_quality_metric(pybind11::module_& m, const SampleQualitySpec& spec);

}  // namespace jobs
}  // namespace vmp
