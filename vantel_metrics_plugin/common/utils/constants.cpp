// Shared vocabulary: the enumerations of data, problem, metric and family types.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// The module's own globals, read at call time so callers can replace them.
vmp::ModuleGlobals globals;

using vmp::text_members;

// `values()` of an enumeration: a new list of member values in declaration order.
py::list enum_values(const char* enum_name) {
  // Looks up the enumeration by name in the module globals on each call and collects each member's
  // value in the order that iteration yields the members.
  py::list out;
  for (py::handle member : globals(enum_name)) out.append(member.attr("value"));
  return out;
}

// Compares this member's value with the FAIRNESS and EXPLAINABILITY values of the current
// MetricFamilyType. For example, MetricFamilyType.FAIRNESS.metrics() gives the three
// FairnessMetricType values, starting with "statistical_parity_difference"; any other family gives
// None.
py::object family_metrics(py::object self) {
  py::object family = globals("MetricFamilyType");
  py::object value = self.attr("value");
  if (value.equal(family.attr("FAIRNESS").attr("value"))) return enum_values("FairnessMetricType");
  if (value.equal(family.attr("EXPLAINABILITY").attr("value")))
    return enum_values("ExplainabilityMetricType");
  return py::none();
}

// The enumeration is found only when `values()` is called, so this namespace can be built before
// make_enum creates the class that it goes into.
py::dict values_namespace(const char* enum_name) {
  py::dict ns;
  std::string name(enum_name);
  // The lambda keeps its own std::string copy of the name, so it does not rely on the caller's
  // pointer after this function returns.
  ns["values"] = py::staticmethod(
      py::cpp_function([name]() { return enum_values(name.c_str()); }, py::name("values")));
  return ns;
}

void define_enums(py::module_& m) {
  py::dict input_ns;
  input_ns["__doc__"] = py::str("Supported input data types");
  vmp::make_enum(m, "InputDataType",
                 text_members({{"STRUCTURED", "structured"},
                               {"TEXT", "unstructured_text"},
                               {"IMAGE", "unstructured_image"}}),
                 input_ns);
  py::dict problem_ns;
  problem_ns["__doc__"] = py::str("Supported model types");
  vmp::make_enum(
      m, "ProblemType",
      text_members(
          {{"BINARY", "binary"}, {"MULTICLASS", "multiclass"}, {"REGRESSION", "regression"}}),
      problem_ns);
  // The RESCORER value is a transformer class name, not a metric, but `values()` and
  // `MetricFamilyType.FAIRNESS.metrics()` still list it; plugin discovery's names_transformer
  // compares configuration keys against it.
  vmp::make_enum(m, "FairnessMetricType",
                 text_members({{"SPD", "statistical_parity_difference"},
                               {"SED", "smoothed_empirical_differential_fairness"},
                               {"RESCORER", "KEPFairScoreTransformer"}}),
                 values_namespace("FairnessMetricType"));
  vmp::make_enum(m, "ExplainabilityMetricType",
                 text_members({{"LIME", "lime"},
                               {"CONTRASTIVE", "contrastive"},
                               {"SHAP", "shap"},
                               {"CONTRASTIVE_ANAMOLY", "contrastive_anamoly"},
                               {"PROTODASH", "protodash"}}),
                 values_namespace("ExplainabilityMetricType"));
  py::dict family_ns;
  // Wrapped as an instance method so each family member is passed as `self` to family_metrics.
  family_ns["metrics"] =
      vmp::instance_method(py::cpp_function(&family_metrics, py::name("metrics")));
  vmp::make_enum(m, "MetricFamilyType",
                 text_members({{"FAIRNESS", "fairness"}, {"EXPLAINABILITY", "explainability"}}),
                 family_ns);
}

// Plain module-level lists that every importer shares, so a change to one is seen by all.
void define_type_lists(py::module_& m) {
  py::list categorical;
  categorical.append("string");
  m.attr("CATEGORICAL_DATA_TYPES") = categorical;
  py::list numerical;
  for (const char* t : {"integer", "float", "double", "long"}) numerical.append(t);
  m.attr("NUMERICAL_DATA_TYPES") = numerical;
}

}  // namespace

// Globals are bound first, so the lookups in enum_values and family_metrics go to this module when
// they are called.
PYBIND11_MODULE(constants, m) {
  globals.bind(m);
  define_enums(m);
  define_type_lists(m);
}
