// What the kernel and tree SHAP explainers share: construction, support test, the settings
// with fallback values, the aggregation methods, and the shaping of SHAP's output into a
// Shapley response.
#pragma once

#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace vmp::shap_explainers {
namespace py = pybind11;

// Module paths of the collaborators the explainers bind where they load.
inline constexpr const char* kSharedConstants = "vantel_metrics_plugin.common.utils.constants";
inline constexpr const char* kEntityConstants =
    "vantel_metrics_plugin.metrics.explainability.entity.constants";
inline constexpr const char* kExplainConfig =
    "vantel_metrics_plugin.metrics.explainability.entity.explain_config";
inline constexpr const char* kBaseExplainer =
    "vantel_metrics_plugin.metrics.explainability.explainers.base_explainer";
inline constexpr const char* kShapleyExplanation =
    "vantel_metrics_plugin.metrics.explainability.explainers.shap.shapley_explanation";

// Binds the collaborators every explainer module looks up at call time (NumPy under `np`
// included) and quiets the SHAP library's logger.
void bind_imports(py::module_& m);

// The map of shap parameters of the configuration: its "shap" entry, or a new empty map.
py::object shap_parameters(py::handle config);
// True when `problem_type` is the regression member itself.
bool is_regression(const vmp::ModuleGlobals& globals, py::handle problem_type);

void explainer_init(py::object self, py::object explain_config);
bool is_supported(const vmp::ModuleGlobals& globals, py::object self);
py::object get_data_to_accumulate(py::object self, py::object response);

// Reading of a property: the value kept in `attr` (the host's missing-attribute error before
// the first assignment).
py::cpp_function kept_reader(const char* attr);
// Keeps `value` when its truth value is true, else `fallback`.
void keep_or_fallback(py::handle self, const char* attr, py::handle value, py::handle fallback);
// The aggregation methods as members, validated; [MEAN_ABS] for an empty value.
void set_aggregation_methods(const vmp::ModuleGlobals& globals, py::object self, py::object value);

// Seeds NumPy's generator with 13, creates the library's explainer (the module global
// `explainer_name`) with `explainer_args`, computes its SHAP values with `value_args` and
// returns the Shapley response of `data` built from them.
py::object explain_with(const vmp::ModuleGlobals& globals, py::object self, py::object data,
                        const char* explainer_name, const py::dict& explainer_args,
                        const py::dict& value_args);

}  // namespace vmp::shap_explainers
