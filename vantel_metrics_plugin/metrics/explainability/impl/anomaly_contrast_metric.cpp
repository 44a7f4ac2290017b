// Anomaly contrast metric: explains the records of a regression model with the anomaly contrast
// explainer and the caller's scoring function.
#include <pybind11/pybind11.h>

#include "vmp/metrics.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// The class is registered under this name exactly as spelled, so callers must look it up with the
// same spelling.
const char* const kClass = "ContrastiveAnamoly";

vmp::ModuleGlobals globals;

py::object get_metric_family_type(py::object) {
  return globals("MetricFamilyType").attr("EXPLAINABILITY").attr("value");
}

py::object get_metric_type(py::object) {
  return vmp::text_value(globals("ExplainabilityMetricType").attr("CONTRASTIVE_ANAMOLY"));
}

py::object evaluate(py::object self, py::object, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  // The metric arguments are checked before any logging, loading or explaining.
  vmp::check_metric_args(configuration, evaluation_request, sources);
  py::object logger = globals("MetricLogger")(globals("__name__"));
  logger.attr("log_info")("Evaluating Anomaly Contrast explainer");
  // The loaded configuration's metric types are then replaced by only the contrastive type,
  // whatever the configuration listed.
  py::object config = globals("ExplainConfig").attr("load")(configuration);
  py::list metric_types;
  metric_types.append(
      globals("ExplainabilityMetricType").attr("CONTRASTIVE_ANAMOLY").attr("value"));
  config.attr("metric_types") = metric_types;
  // The explainer is built from the modified configuration, so it sees the single metric type.
  py::object explainer = globals("ContrastiveAnomalyExplainer")(py::arg("explain_config") = config);
  // The scoring function is optional; without it None is passed on, and the explainer decides what
  // that means.
  py::object scoring_fn =
      kwargs.contains("scoring_fn") ? py::object(kwargs["scoring_fn"]) : py::none();
  py::object response =
      explainer.attr("explain")(py::arg("data") = data_frame, py::arg("scoring_fn") = scoring_fn);
  // The raw response is wrapped into the metric's result form by the shared helper, as the other
  // explainability metrics do.
  return vmp::explanations_result(self, response);
}

void bind_imports(py::module_& m) {
  vmp::bind_metric_names(m);
  vmp::bind_names(m,
                  "vantel_metrics_plugin.metrics.explainability.explainers.contrastive_anamoly."
                  "anomaly_contrast_explainer",
                  {"ContrastiveAnomalyExplainer"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.explain_config",
                  {"ExplainConfig"});
}

void define_metric(py::module_& m) {
  vmp::ClassBuilder builder(m, kClass, py::make_tuple(m.attr("Metric")));
  builder.attr("__doc__", py::str("Explains anomalous records of a regression model."))
      .method("get_metric_family_type", &get_metric_family_type)
      .method("get_metric_type", &get_metric_type);
  vmp::register_metric(m, kClass, builder, &evaluate);
}

}  // namespace

// Globals are bound first, because bind_imports and define_metric look up names through them.
PYBIND11_MODULE(anomaly_contrast_metric, m) {
  globals.bind(m);
  bind_imports(m);
  define_metric(m);
}
