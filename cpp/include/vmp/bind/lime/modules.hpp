// What the LIME and SHAP explainers share: the dotted paths of the modules they look up at call
// time, and the bodies of the LIME modules defined in cpp/src/bind/lime.
#pragma once

#include <pybind11/pybind11.h>

namespace vmp::lime {
namespace py = pybind11;

// Module paths, for call-time lookups (so tests can patch collaborators).
inline constexpr const char* kSharedConstants = "vantel_metrics_plugin.common.utils.constants";
inline constexpr const char* kEntityConstants =
    "vantel_metrics_plugin.metrics.explainability.entity.constants";
inline constexpr const char* kExplainConfig =
    "vantel_metrics_plugin.metrics.explainability.entity.explain_config";
inline constexpr const char* kExplainResponse =
    "vantel_metrics_plugin.metrics.explainability.entity.explain_response";
inline constexpr const char* kBaseExplainer =
    "vantel_metrics_plugin.metrics.explainability.explainers.base_explainer";
inline constexpr const char* kConditionParser =
    "vantel_metrics_plugin.metrics.explainability.explainers.lime.feature_condition_parser";
inline constexpr const char* kSurrogate =
    "vantel_metrics_plugin.metrics.explainability.explainers.lime.positive_dominant_regressor";
inline constexpr const char* kTabularLime =
    "vantel_metrics_plugin.metrics.explainability.explainers.lime.tabular_lime_explainer";

void define_feature_condition_parser(py::module_& m);
void define_positive_dominant_regressor(py::module_& m);
void define_tabular_lime_explainer(py::module_& m);
void define_tabular_lime_base(py::module_& m);

}  // namespace vmp::lime
