// Sample custom quality measure: a fixed accuracy.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/quality.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Module globals, passed by address into the metric definition; the module init binds them to this
// module before the imports and the class are set up.
vmp::ModuleGlobals globals;

void bind_imports(py::module_& m) { vmp::jobs::bind_sample_quality_imports(m); }

void define_metric(py::module_& m) {
  vmp::jobs::define_sample_quality_metric(
      m, {&globals, "UserAccuracyEvaluator", "user_accuracy", 0.95386, "User Accuracy evaluated"});
}

}  // namespace

PYBIND11_MODULE(user_accuracy, m) {
  globals.bind(m);
  bind_imports(m);
  define_metric(m);
}
