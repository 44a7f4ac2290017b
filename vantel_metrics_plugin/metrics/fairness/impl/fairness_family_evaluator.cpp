// Fairness family evaluator: runs the fairness metrics that a run configuration names.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/common.hpp"
#include "vmp/frames.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace jobs = vmp::jobs;

namespace {

const char* const kClass = "FairnessMetricsEvaluator";

vmp::ModuleGlobals globals;

py::object private_op(py::handle self, const char* op) {
  return self.attr(vmp::mangled(kClass, op).c_str());
}

void init(py::object self) { self.attr("logger") = globals("MetricLogger")(globals("__name__")); }

py::object get_metric_family_type(py::object) {
  return globals("MetricFamilyType").attr("FAIRNESS").attr("value");
}

py::object evaluate(py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object evaluation_request, py::kwargs kwargs) {
  vmp::check_arg(configuration, "configuration", "dict");
  vmp::check_arg(evaluation_request, "evaluation_request", "dict");
  py::object logger = self.attr("logger");
  py::object sources = private_op(self, "compute_sources")(data_frame);
  if (py::isinstance(data_frame, globals("pd").attr("DataFrame"))) {
    logger.attr("log_info")("DataFrame is pandas dataframe, convert it to spark dataframe.");
    data_frame = vmp::pandas_to_spark(spark, data_frame);
  }
  py::object metric_evaluators =
      globals("discover_metrics")(configuration, self.attr("get_metric_family_type")());
  py::dict metric_results;
  logger.attr("log_info")(
      vmp::format("Fairness Metric - Evaluating individual fairness metrics. Evaluators {}",
                  jobs::class_names(metric_evaluators)));
  for (py::handle metric : metric_evaluators) {
    logger.attr("log_info")(
        vmp::format("Evaluating Fairness Metric '{}'", metric.attr("get_metric_type")()));
    py::object metric_result = jobs::compute_metrics(
        metric, py::make_tuple(spark, configuration, data_frame, evaluation_request, sources),
        kwargs);
    // A metric may answer none: it contributes nothing, like an empty map.
    if (metric_result.is_none() || py::len(metric_result) == 0) continue;
    py::object entry = metric_result[metric.attr("get_metric_type")()];
    metric_results[metric.attr("get_metric_type")()] = entry;
  }
  return private_op(self, "transform_metric_results")(metric_results, sources);
}

py::object compute_sources(py::object, py::object) { return py::list(); }

py::object transform_metric_results(py::object, py::object metric_results, py::object sources) {
  vmp::check_arg(metric_results, "metric_results", "dict");
  vmp::check_arg(sources, "sources", "list");
  if (metric_results.is_none())
    vmp::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
  metric_results["sources"] = sources;
  return metric_results;
}

void define_module(py::module_& m) {
  m.attr("pd") = vmp::import("pandas");
  vmp::bind_names(m, "typing", {"Union"});
  vmp::bind_names(m, "pyspark.sql", {"SparkSession", "DataFrame"});
  vmp::bind_names(m, "servicelocator.lookup", {"service_provider"});
  vmp::bind_names(m, "vantel_metrics_plugin.core.metric_family", {"MetricFamily"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.plugin_discovery", {"discover_metrics"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.constants", {"MetricFamilyType"});

  py::object decorator = m.attr("service_provider")(m.attr("MetricFamily"));
  // Single objects made once: shared by every call that omits the argument.
  py::dict default_request;
  py::list default_sources;
  py::object cls = vmp::ClassBuilder(m, kClass, py::make_tuple(m.attr("MetricFamily")))
                       .method("__init__", &init)
                       .method("get_metric_family_type", &get_metric_family_type)
                       .method("evaluate", &evaluate, py::arg("spark"), py::arg("configuration"),
                               py::arg("data_frame") = py::none(),
                               py::arg("evaluation_request") = default_request)
                       .method(vmp::mangled(kClass, "compute_sources").c_str(), &compute_sources,
                               py::arg("production_df"))
                       .method(vmp::mangled(kClass, "transform_metric_results").c_str(),
                               &transform_metric_results, py::arg("metric_results"),
                               py::arg("sources") = default_sources)
                       .build();
  vmp::decorate(m, kClass, decorator, cls);
}

}  // namespace

PYBIND11_MODULE(fairness_family_evaluator, m) {
  globals.bind(m);
  define_module(m);
}
