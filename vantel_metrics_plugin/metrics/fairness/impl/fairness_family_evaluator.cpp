// Fairness family evaluator: runs the fairness metrics that a run configuration names.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/family.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;

using Spec = vmp::jobs::FamilySpec;

// Builds a fresh spec on every call, so bind_imports and define_family both read the same
// settings; a change belongs here, not in either caller.
Spec family_spec() {
  Spec spec{};
  spec.globals = &globals;
  spec.cls = "FairnessMetricsEvaluator";
  spec.family_member = "FAIRNESS";
  spec.instance_logger = true;
  spec.check_args = true;
  spec.convert_pandas = true;
  spec.evaluating_text = "Fairness Metric - Evaluating individual fairness metrics. Evaluators {}";
  spec.metric_text = "Evaluating Fairness Metric '{}'";
  spec.gather = Spec::Gather::kOwnEntryNonEmpty;
  spec.result = Spec::Result::kWithSources;
  return spec;
}

void bind_imports(py::module_& m) {
  vmp::jobs::bind_family_imports(m, family_spec());
  // pandas, Union and the Spark session and frame types are bound into this module next to the
  // family's own imports.
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_names(m, "typing", {"Union"});
  vmp::bind_names(m, "pyspark.sql", {"SparkSession", "DataFrame"});
}

void define_family(py::module_& m) { vmp::jobs::define_family(m, family_spec()); }

}  // namespace

// Globals are bound first, then imports, then the class, the same order every module here follows.
PYBIND11_MODULE(fairness_family_evaluator, m) {
  globals.bind(m);
  bind_imports(m);
  define_family(m);
}
