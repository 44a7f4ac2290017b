// Drift family evaluator: merges the result maps of the drift metrics a run configuration names.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/family.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;

using Spec = vmp::jobs::FamilySpec;

Spec family_spec() {
  Spec spec{};
  spec.globals = &globals;
  spec.cls = "DriftEvaluator";
  spec.family_text = "drift";
  spec.instance_logger = true;
  spec.init_text = "Drift Metric Family - Initializing";
  spec.check_args = true;
  spec.evaluating_text = "Drift Metric - Evaluating individual drift metrics";
  spec.gather = Spec::Gather::kMerge;
  spec.result = Spec::Result::kNested;
  return spec;
}

void bind_imports(py::module_& m) { vmp::jobs::bind_family_imports(m, family_spec()); }

void define_family(py::module_& m) { vmp::jobs::define_family(m, family_spec()); }

}  // namespace

PYBIND11_MODULE(drift_family_evaluator, m) {
  globals.bind(m);
  bind_imports(m);
  define_family(m);
}
