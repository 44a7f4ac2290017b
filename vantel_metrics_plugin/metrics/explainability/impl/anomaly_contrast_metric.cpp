// Anomaly contrast metric: explains the records of a regression model with the anomaly contrast
// explainer and the caller's scoring function.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

const char* const kClass = "ContrastiveAnamoly";

vmp::ModuleGlobals globals;

py::object get_metric_family_type(py::object) {
  return globals("MetricFamilyType").attr("EXPLAINABILITY").attr("value");
}

py::object get_metric_type(py::object) {
  py::object type = globals("ExplainabilityMetricType").attr("CONTRASTIVE_ANAMOLY").attr("value");
  vmp::check_result(type, "unicode");
  return type;
}

py::object evaluate(py::object self, py::object, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  vmp::check_arg(configuration, "configuration", "dict");
  vmp::check_arg(evaluation_request, "evaluation_request", "dict");
  vmp::check_arg(sources, "sources", "list");
  py::object logger = globals("MetricLogger")(globals("__name__"));
  logger.attr("log_info")("Evaluating Anomaly Contrast explainer");
  py::object config = globals("ExplainConfig").attr("load")(configuration);
  py::list metric_types;
  metric_types.append(globals("ExplainabilityMetricType").attr("CONTRASTIVE_ANAMOLY").attr("value"));
  config.attr("metric_types") = metric_types;
  py::object explainer = globals("ContrastiveAnomalyExplainer")(py::arg("explain_config") = config);
  py::object scoring_fn = kwargs.contains("scoring_fn") ? py::object(kwargs["scoring_fn"]) : py::none();
  py::object response = explainer.attr("explain")(py::arg("data") = data_frame, py::arg("scoring_fn") = scoring_fn);
  // The form of the other explanation metrics: the family and the metrics job read "explanations".
  py::dict entry;
  entry["explanations"] = response;
  py::dict result;
  result[self.attr("get_metric_type")()] = entry;
  vmp::check_result(result, "dict");
  return result;
}

void define_module(py::module_& m) {
  globals.bind(m);
  vmp::bind_names(m, "pyspark.sql", {"SparkSession"});
  vmp::bind_names(m, "servicelocator.lookup", {"service_provider"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
  vmp::bind_names(m, "vantel_metrics_plugin.core.metric", {"Metric"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.constants", {"ExplainabilityMetricType", "MetricFamilyType"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.explainers.contrastive_anamoly.anomaly_contrast_explainer",
                  {"ContrastiveAnomalyExplainer"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.explain_config", {"ExplainConfig"});

  py::dict default_request;  // one map and one list shared by every call that omits them
  py::list default_sources;
  py::object cls = vmp::ClassBuilder(m, kClass, py::make_tuple(m.attr("Metric")))
                       .attr("__doc__", py::str("Explains anomalous records of a regression model."))
                       .method("get_metric_family_type", &get_metric_family_type)
                       .method("get_metric_type", &get_metric_type)
                       .method("evaluate", &evaluate, py::arg("spark"), py::arg("configuration"), py::arg("data_frame"),
                               py::arg("evaluation_request") = default_request, py::arg("sources") = default_sources)
                       .build();
  vmp::decorate(m, kClass, m.attr("service_provider")(m.attr("Metric")), cls);
}

}  // namespace

PYBIND11_MODULE(anomaly_contrast_metric, m) { define_module(m); }
