// Explainability family evaluator: runs the explanation metrics that a run configuration names.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/family.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;

using Spec = vmp::jobs::FamilySpec;

// A fresh spec is built on each call; bind_family_imports and define_family each call this, so
// both see identical settings, including the pointer to this module's globals.
Spec family_spec() {
  Spec spec{};
  spec.globals = &globals;
  spec.cls = "ExplainabilityFamilyEvaluator";
  spec.family_member = "EXPLAINABILITY";
  spec.data_frame_required = true;
  spec.evaluating_text = "Evaluating explainability metrics..";
  spec.metric_text = "Evaluating Explainer: '{}'...";
  spec.gather = Spec::Gather::kOwnEntry;
  spec.result = Spec::Result::kEntries;
  return spec;
}

void bind_imports(py::module_& m) {
  vmp::jobs::bind_family_imports(m, family_spec());
  // SparkSession is bound in addition to the names the family spec brings.
  vmp::bind_names(m, "pyspark.sql", {"SparkSession"});
}

void define_family(py::module_& m) { vmp::jobs::define_family(m, family_spec()); }

}  // namespace

PYBIND11_MODULE(explainability_family_evaluator, m) {
  globals.bind(m);
  bind_imports(m);
  define_family(m);
}
