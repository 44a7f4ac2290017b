// What the kernel and tree SHAP explainers share (see vmp/bind/shap/common.hpp).
#include "vmp/bind/shap/common.hpp"

#include <string>

#include "vmp/explainers.hpp"

namespace vmp::shap_explainers {

// Puts numpy and the shared enums, base explainer, config and explanation classes into the module
// under the given names, so that lookups such as globals("np") or globals("ShapleyExplanation")
// below find them; it also sets the "shap" logger to WARNING, which keeps that logger's info and
// debug records out of the log.
void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_names(m, kSharedConstants,
                  {"ProblemType", "InputDataType", "ExplainabilityMetricType"});
  vmp::bind_names(m, kEntityConstants, {"ShapAggregationMethod"});
  vmp::bind_names(m, kBaseExplainer, {"BaseExplainer"});
  vmp::bind_names(m, kExplainConfig, {"ExplainConfig"});
  vmp::bind_names(m, kShapleyExplanation, {"ShapleyExplanation"});
  vmp::import_attr("logging", "getLogger")("shap").attr("setLevel")(
      vmp::import_attr("logging", "WARNING"));
}

namespace {

// SHAP's output in the response's layout: regression N x F with a float base value;
// classification C x N x F (SHAP's N x F x C turned class-first, a 2-D result is one output)
// with a list of C float base values. Then builds the Shapley response of `data`.
py::object explanation_response(const vmp::ModuleGlobals& globals, py::object self, py::object data,
                                py::object shap_values, py::object expected) {
  py::object np = globals("np");
  py::object config = self.attr("config");
  py::object float_type = np.attr("float64");
  py::object values = np.attr("asarray")(shap_values, float_type);
  // Flattening first treats a scalar and an array of base values alike: a scalar 0.3 becomes
  // [0.3].
  py::object flat_expected = np.attr("ravel")(np.attr("asarray")(expected, float_type));
  const int ndim = values.attr("ndim").cast<int>();
  py::object base_values;
  if (is_regression(globals, config.attr("problem_type"))) {
    // One model output: a trailing output axis of one collapses.
    if (ndim == 3 && values.attr("shape")[py::int_(2)].cast<py::ssize_t>() == 1)
      values = values[py::make_tuple(py::ellipsis(), 0)];
    // A single base value becomes a plain Python float through item(); several stay a list.
    base_values = vmp::length(flat_expected) == 1
                      ? py::object(flat_expected[py::int_(0)].attr("item")())
                      : py::object(flat_expected.attr("tolist")());
  } else {
    // A 3-D array from SHAP is rows x features x classes, and moveaxis turns (5, 4, 3) into (3, 5,
    // 4); a list of per-class arrays is already class-first after asarray, so it is left alone.
    if (!py::isinstance<py::list>(shap_values) && ndim == 3) {
      values = np.attr("moveaxis")(values, -1, 0);
    } else if (ndim == 2) {
      // A 2-D result gains a leading class axis: (5, 4) becomes (1, 5, 4).
      values = values[py::make_tuple(np.attr("newaxis"))];
    }
    // Classification base values are always a list, even when there is only one.
    base_values = flat_expected.attr("tolist")();
  }
  py::dict kwargs;
  kwargs["data_rows"] = data;
  kwargs["shap_values"] = values;
  kwargs["base_values"] = base_values;
  kwargs["config"] = config;
  kwargs["algorithm"] = self.attr("algorithm");
  kwargs["aggregation_methods"] = self.attr("aggregation_methods");
  kwargs["class_names"] = self.attr("class_names");
  // The response is whatever the explanation's get_response returns, built from these keyword
  // arguments.
  py::object explanation = vmp::call(globals("ShapleyExplanation"), py::tuple(), kwargs);
  return explanation.attr("get_response")();
}

}  // namespace

py::object shap_parameters(py::handle config) {
  py::object parameters = config.attr("parameters").attr("get")("shap");
  // A missing or falsy entry, such as None or {}, gives a new empty dict, so callers always get a
  // mapping.
  if (!vmp::truthy(parameters)) return py::dict();
  return parameters;
}

bool is_regression(const vmp::ModuleGlobals& globals, py::handle problem_type) {
  // This is an identity test against the enum member, not an equality test.
  return problem_type.is(globals("ProblemType").attr("REGRESSION"));
}

void explainer_init(py::object self, py::object explain_config) {
  vmp::import_attr(kBaseExplainer, "BaseExplainer").attr("__init__")(self, explain_config);
}

bool is_supported(const vmp::ModuleGlobals& globals, py::object self) {
  return vmp::configured_for(globals, self, "STRUCTURED", "SHAP");
}

py::object get_data_to_accumulate(py::object, py::object response) {
  // The first argument is ignored; the result is the response's "global_explanation" entry, read
  // through get.
  return response.attr("get")("global_explanation");
}

py::cpp_function kept_reader(const char* attr) {
  // The lambda keeps the pointer, not a copy of the text, so attr must outlive the returned
  // function, as a string literal does.
  return py::cpp_function([attr](py::object self) { return py::getattr(self, attr); });
}

void keep_or_fallback(py::handle self, const char* attr, py::handle value, py::handle fallback) {
  // Any falsy value, such as None, 0 or an empty list, is replaced by fallback.
  py::setattr(self, attr, vmp::truthy(value) ? value : fallback);
}

void set_aggregation_methods(const vmp::ModuleGlobals& globals, py::object self, py::object value) {
  py::object methods = globals("ShapAggregationMethod");
  py::list kept_methods;
  // No methods, or an empty collection, defaults to the single method MEAN_ABS.
  if (!vmp::truthy(value)) {
    kept_methods.append(methods.attr("MEAN_ABS"));
    py::setattr(self, "_aggregation_methods", kept_methods);
    return;
  }
  vmp::refuse_text_for_list(value, "aggregation_methods");
  py::list valid;
  // The valid values are the enum members' values, and every element is checked before any is
  // converted, so one bad element raises and leaves _aggregation_methods unchanged.
  for (py::handle member : methods) valid.append(member.attr("value"));
  for (py::handle element : value) {
    if (!vmp::contains(valid, element))
      vmp::raise_value_error(vmp::str(
          vmp::format("The metric types {0} are invalid. Valid types are {1}", value, valid)));
  }
  // Calling the enum with a value looks up its member, e.g. the value of MEAN_ABS gives MEAN_ABS.
  for (py::handle element : value) kept_methods.append(methods(element));
  py::setattr(self, "_aggregation_methods", kept_methods);
}

py::object explain_with(const vmp::ModuleGlobals& globals, py::object self, py::object data,
                        const char* explainer_name, const py::dict& explainer_args,
                        const py::dict& value_args) {
  // NumPy's global generator is reseeded to 13 on every call, so anything the explainer draws from
  // it starts from the same state each time.
  globals("np").attr("random").attr("seed")(13);
  py::object explainer = vmp::call(globals(explainer_name), py::tuple(), explainer_args);
  py::object shap_values = vmp::call(explainer.attr("shap_values"), py::tuple(), value_args);
  return explanation_response(globals, self, data, shap_values, explainer.attr("expected_value"));
}

}  // namespace vmp::shap_explainers
