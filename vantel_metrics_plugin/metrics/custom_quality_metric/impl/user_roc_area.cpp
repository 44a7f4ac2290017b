// Sample custom quality measure: a fixed area under the ROC curve.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/quality.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;

void bind_imports(py::module_& m) { vmp::jobs::bind_sample_quality_imports(m); }

void define_metric(py::module_& m) {
  vmp::jobs::define_sample_quality_metric(
      m, {&globals, "UserRocAreaEvaluator", "user_roc_area", 0.96496, "User ROC Area evaluated"});
}

}  // namespace

PYBIND11_MODULE(user_roc_area, m) {
  globals.bind(m);
  bind_imports(m);
  define_metric(m);
}
