// Drift family evaluator: merges the result maps of the drift metrics a run configuration names.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/family.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;

using Spec = vmp::jobs::FamilySpec;

// The drift metrics' result maps are merged whole.
Spec family_spec() {
  return vmp::jobs::nested_family(
      &globals, "DriftEvaluator", "drift", "Drift Metric Family - Initializing",
      "Drift Metric - Evaluating individual drift metrics", Spec::Gather::kMerge);
}

void bind_imports(py::module_& m) { vmp::jobs::bind_family_imports(m, family_spec()); }

void define_family(py::module_& m) { vmp::jobs::define_family(m, family_spec()); }

}  // namespace

PYBIND11_MODULE(drift_family_evaluator, m) {
  globals.bind(m);
  bind_imports(m);
  define_family(m);
}
