// Custom-quality family evaluator: gathers the entries of the user quality metrics configured.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/family.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;

using Spec = vmp::jobs::FamilySpec;

// Each measure gives the entry under its own type.
Spec family_spec() {
  return vmp::jobs::nested_family(
      &globals, "CustomQualityMetricEvaluator", "custom_quality_metric",
      "Custom Quality Metric - Initializing",
      "Custom Quality Metric - Evaluating individual user quality metrics",
      Spec::Gather::kOwnEntry);
}

void bind_imports(py::module_& m) { vmp::jobs::bind_family_imports(m, family_spec()); }

void define_family(py::module_& m) { vmp::jobs::define_family(m, family_spec()); }

}  // namespace

PYBIND11_MODULE(quality_family_evaluator, m) {
  globals.bind(m);
  bind_imports(m);
  define_family(m);
}
