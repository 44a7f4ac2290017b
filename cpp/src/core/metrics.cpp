// Shared pieces of the metric modules (see vmp/metrics.hpp).
#include "vmp/metrics.hpp"

namespace vmp {

// Copies each listed name from its Python module onto m, so the metric modules reach them as
// attributes of m.
void bind_metric_names(py::module_ m) {
  bind_names(m, "pyspark.sql", {"SparkSession"});
  bind_names(m, "servicelocator.lookup", {"service_provider"});
  bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
  bind_names(m, "vantel_metrics_plugin.core.metric", {"Metric"});
  bind_names(m, "vantel_metrics_plugin.common.utils.constants",
             {"ExplainabilityMetricType", "MetricFamilyType"});
}

// Each argument may be None or exactly the named type; a subclass of dict or list is refused with
// TypeError.
void check_metric_args(py::handle configuration, py::handle evaluation_request,
                       py::handle sources) {
  check_arg(configuration, "configuration", "dict");
  check_arg(evaluation_request, "evaluation_request", "dict");
  check_arg(sources, "sources", "list");
}

py::object text_value(py::handle member) {
  py::object value = member.attr("value");
  check_result(value, "unicode");
  return value;
}

// Keys the result by whatever get_metric_type() returns, with the response wrapped as
// {"explanations": response} beneath it.
py::dict explanations_result(py::handle metric, py::handle response) {
  py::dict entry;
  entry["explanations"] = response;
  py::dict result;
  result[metric.attr("get_metric_type")()] = entry;
  return result;
}

}  // namespace vmp
