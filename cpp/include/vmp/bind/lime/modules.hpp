// Module bodies of the explanation entities and the LIME explainers: each PYBIND11_MODULE of
// the area calls one of these.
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

void define_entity_constants(py::module_& m);
void define_explain_config(py::module_& m);
void define_base_explainer(py::module_& m);
void define_explain_response(py::module_& m);
void define_bpca_impute(py::module_& m);
void define_training_data(py::module_& m);
void define_feature_condition_parser(py::module_& m);
void define_positive_dominant_regressor(py::module_& m);
void define_tabular_lime_explainer(py::module_& m);
void define_tabular_lime_base(py::module_& m);

}  // namespace vmp::lime
