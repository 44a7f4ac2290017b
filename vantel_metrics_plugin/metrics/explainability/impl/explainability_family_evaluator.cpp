// Explainability family evaluator: runs the explanation metrics that a run configuration names.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/common.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace jobs = vmp::jobs;

namespace {

const char* const kModule =
    "vantel_metrics_plugin.metrics.explainability.impl.explainability_family_evaluator";
const char* const kClass = "ExplainabilityFamilyEvaluator";

vmp::ModuleGlobals globals;

py::object get_metric_family_type(py::object) {
  return globals("MetricFamilyType").attr("EXPLAINABILITY").attr("value");
}

py::object evaluate(py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object evaluation_request, py::kwargs kwargs) {
  py::object metric_evaluators =
      globals("discover_metrics")(configuration, self.attr("get_metric_family_type")());
  py::dict result;
  py::object logger = globals("logger");
  logger.attr("log_info")("Evaluating explainability metrics..");
  for (py::handle metric : metric_evaluators) {
    logger.attr("log_info")(
        vmp::format("Evaluating Explainer: '{}'...", metric.attr("get_metric_type")()));
    py::object response = jobs::compute_metrics(
        metric, py::make_tuple(spark, configuration, data_frame, evaluation_request), kwargs);
    py::object entry = response[metric.attr("get_metric_type")()];
    result[metric.attr("get_metric_type")()] = entry;
  }
  return result;
}

void define_module(py::module_& m) {
  vmp::bind_names(m, "pyspark.sql", {"SparkSession"});
  vmp::bind_names(m, "servicelocator.lookup", {"service_provider"});
  vmp::bind_names(m, "vantel_metrics_plugin.core.metric_family", {"MetricFamily"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.plugin_discovery", {"discover_metrics"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.constants", {"MetricFamilyType"});
  m.attr("logger") = m.attr("MetricLogger")(kModule);

  py::object decorator = m.attr("service_provider")(m.attr("MetricFamily"));
  py::dict default_request;  // one map shared by every call that omits the argument
  py::object cls =
      vmp::ClassBuilder(m, kClass, py::make_tuple(m.attr("MetricFamily")))
          .method("get_metric_family_type", &get_metric_family_type)
          .method("evaluate", &evaluate, py::arg("spark"), py::arg("configuration"),
                  py::arg("data_frame"), py::arg("evaluation_request") = default_request)
          .build();
  vmp::decorate(m, kClass, decorator, cls);
}

}  // namespace

PYBIND11_MODULE(explainability_family_evaluator, m) {
  globals.bind(m);
  define_module(m);
}
