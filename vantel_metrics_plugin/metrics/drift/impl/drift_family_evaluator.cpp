// Drift family evaluator: merges the result maps of the drift metrics a run configuration names.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/family.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;

using Spec = vmp::jobs::FamilySpec;

void define_family(py::module_& m) {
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
  vmp::jobs::define_family(m, spec);
}

}  // namespace

PYBIND11_MODULE(drift_family_evaluator, m) {
  globals.bind(m);
  define_family(m);
}
