// What the kernel and tree SHAP explainers share: construction, support test, the settings
// with fallback values, the aggregation methods, and the shaping of SHAP's output into a
// Shapley response.
#pragma once

#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace vmp::shap_explainers {
namespace py = pybind11;

inline constexpr const char* kSharedConstants = "vantel_metrics_plugin.common.utils.constants";
inline constexpr const char* kEntityConstants =
    "vantel_metrics_plugin.metrics.explainability.entity.constants";
inline constexpr const char* kExplainConfig =
    "vantel_metrics_plugin.metrics.explainability.entity.explain_config";
inline constexpr const char* kBaseExplainer =
    "vantel_metrics_plugin.metrics.explainability.explainers.base_explainer";
inline constexpr const char* kShapleyExplanation =
    "vantel_metrics_plugin.metrics.explainability.explainers.shap.shapley_explanation";

// Binds the collaborators every explainer module looks up at call time and quiets the SHAP
// library's logger.
void bind_explainer_names(py::module_& m);

// The map of shap parameters of the configuration: its "shap" entry, or a new empty map.
py::object shap_parameters(py::handle config);
// True when `problem_type` is the regression member itself.
bool is_regression(const vmp::ModuleGlobals& globals, py::handle problem_type);

void explainer_init(py::object self, py::object explain_config);
bool is_supported(const vmp::ModuleGlobals& globals, py::object self);
py::object get_data_to_accumulate(py::object self, py::object response);

// The value kept behind a property (the host's missing-attribute error before it was set).
inline py::object kept(py::handle self, const char* attr) { return py::getattr(self, attr); }
// Keeps `value` when its truth value is true, else `fallback`.
void keep_or_fallback(py::handle self, const char* attr, py::handle value, py::handle fallback);
// The aggregation methods as members, validated; [MEAN_ABS] for an empty value.
void set_aggregation_methods(const vmp::ModuleGlobals& globals, py::object self, py::object value);

// SHAP's output in the response's layout: regression N x F with a float base value;
// classification C x N x F (SHAP's N x F x C turned class-first, a 2-D result is one output)
// with a list of C float base values. Then builds the Shapley response of `data`.
py::object explanation_response(const vmp::ModuleGlobals& globals, py::object self,
                                 py::object data, py::object shap_values, py::object expected);

// A cell value in plain form: NumPy scalars and arrays become Python numbers and lists, the
// pandas missing marker becomes none; anything else is returned as it is.
py::object plain_cell(py::handle value);
// A new list of the items of `items` (pybind11's own list conversion keeps a list as it is).
inline py::list new_list(py::handle items) {
  PyObject* copy = PySequence_List(items.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}
// A frame column's values in plain form, in row order.
py::list plain_column(py::handle frame, py::handle name);

}  // namespace vmp::shap_explainers
