// Custom-quality family evaluator: gathers the entries of the user quality metrics configured.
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
  spec.cls = "CustomQualityMetricEvaluator";
  spec.family_text = "custom_quality_metric";
  spec.instance_logger = true;
  spec.init_text = "Custom Quality Metric - Initializing";
  spec.check_args = true;
  spec.evaluating_text = "Custom Quality Metric - Evaluating individual user quality metrics";
  spec.gather = Spec::Gather::kOwnEntry;
  spec.result = Spec::Result::kNested;
  return spec;
}

void bind_imports(py::module_& m) { vmp::jobs::bind_family_imports(m, family_spec()); }

void define_family(py::module_& m) { vmp::jobs::define_family(m, family_spec()); }

}  // namespace

PYBIND11_MODULE(quality_family_evaluator, m) {
  globals.bind(m);
  bind_imports(m);
  define_family(m);
}
