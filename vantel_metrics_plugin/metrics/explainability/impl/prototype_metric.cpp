// Prototype metric: explains the records by prototypes from the caller's
// training rows; its own failures become an error entry under the metric type.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "vantel_metrics_plugin.metrics.explainability.impl.prototype_metric";
const char* const kClass = "PrototypeMetric";

vmp::ModuleGlobals globals;

py::object get_metric_family_type(py::object) {
  return globals("MetricFamilyType").attr("EXPLAINABILITY").attr("value");
}

py::object get_metric_type(py::object) {
  py::object type = globals("ExplainabilityMetricType").attr("PROTODASH").attr("value");
  vmp::check_result(type, "unicode");
  return type;
}

py::object get_explanation_type(py::object) {
  py::object type = globals("ExplanationType").attr("LOCAL").attr("value");
  vmp::check_result(type, "unicode");
  return type;
}

py::object explain(py::object configuration, py::object data_frame, const py::kwargs& kwargs) {
  py::object config = globals("ExplainConfig").attr("load")(configuration);
  config.attr("training_data") = kwargs.contains("training_data") ? py::object(kwargs["training_data"]) : py::none();
  py::list metric_types;
  metric_types.append(globals("ExplainabilityMetricType").attr("PROTODASH").attr("value"));
  config.attr("metric_types") = metric_types;
  py::object explainer = globals("PrototypeExplainer")(py::arg("explain_config") = config);
  // The form of the other explanation metrics: the family and the metrics job
  // read "explanations".
  py::dict entry;
  entry["explanations"] = explainer.attr("explain")(data_frame);
  return entry;
}

py::object evaluate(py::object self, py::object, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  vmp::check_arg(configuration, "configuration", "dict");
  vmp::check_arg(evaluation_request, "evaluation_request", "dict");
  vmp::check_arg(sources, "sources", "list");
  py::object logger = globals("MetricLogger")(kModule);
  logger.attr("log_info")("Evaluating prototype explainer");
  py::object response;
  try {
    response = explain(configuration, data_frame, kwargs);
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    py::str message;
    {
      vmp::HandledException handled(e);
      vmp::import_attr("traceback", "print_exc")();
      message = vmp::format("Unable to run prototype explainer.Reason:{}", e.value());
    }
    logger.attr("log_warning")(message);
    py::dict entry;
    entry["error_msg"] = message;
    response = entry;
  }
  py::dict result;
  result[self.attr("get_metric_type")()] = response;
  return result;
}

void define_module(py::module_& m) {
  globals.bind(m);
  vmp::bind_names(m, "pyspark.sql", {"SparkSession"});
  vmp::bind_names(m, "servicelocator.lookup", {"service_provider"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.constants", {"ExplainabilityMetricType", "MetricFamilyType"});
  vmp::bind_names(m, "vantel_metrics_plugin.core.metric", {"Metric"});
  vmp::bind_names(m,
                  "vantel_metrics_plugin.metrics.explainability.explainers."
                  "protodash.prototype_explainer",
                  {"PrototypeExplainer"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.explain_config", {"ExplainConfig"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.constants", {"ExplanationType"});
  m.attr("logger") = globals("MetricLogger")(kModule);

  py::dict default_request;  // one map and one list shared by every call that
                             // omits them
  py::list default_sources;
  py::object cls = vmp::ClassBuilder(m, kClass, py::make_tuple(m.attr("Metric")))
                       .attr("__doc__", py::str("Explains records by prototypes chosen from "
                                                "the training data."))
                       .method("get_metric_family_type", &get_metric_family_type)
                       .method("get_metric_type", &get_metric_type)
                       .method("get_explanation_type", &get_explanation_type)
                       .method("evaluate", &evaluate, py::arg("spark"), py::arg("configuration"), py::arg("data_frame"),
                               py::arg("evaluation_request") = default_request, py::arg("sources") = default_sources)
                       .build();
  vmp::decorate(m, kClass, m.attr("service_provider")(m.attr("Metric")), cls);
}

}  // namespace

PYBIND11_MODULE(prototype_metric, m) { define_module(m); }
