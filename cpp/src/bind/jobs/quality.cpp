// The sample custom quality measures (see vmp/bind/jobs/quality.hpp).
#include "vmp/bind/jobs/quality.hpp"

#include "vmp/metrics.hpp"
#include "vmp/py.hpp"

namespace vmp {
namespace jobs {

// These are the names that `define_sample_quality_metric` reads back from the module: the base
// class, `Metric` for the decorator, the logger class and `service_provider`.
void bind_sample_quality_imports(py::module_& m) {
  bind_module(m, "pd", "pandas");
  bind_names(m, "typing", {"Union"});
  bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
  bind_names(m, "vantel_metrics_plugin.core.metric", {"Metric"});
  bind_names(m, "vantel_metrics_plugin.metrics.custom_quality_metric.impl.user_quality_metrics",
             {"CustomQualityMetric"});
  bind_names(m, "pyspark.sql", {"DataFrame", "SparkSession"});
  bind_names(m, "servicelocator.lookup", {"service_provider"});
}

// This builds a subclass of `CustomQualityMetric` whose `TYPE` comes from the spec. Its `evaluate`
// ignores the data and returns the spec's fixed value under that type. It must follow
// `bind_sample_quality_imports`.
void define_sample_quality_metric(py::module_& m, const SampleQualitySpec& spec) {
  const SampleQualitySpec s = spec;
  const ModuleGlobals globals = *s.globals;  // bound already: copied into the methods
  auto get_metric_type = [](py::object self) {
    py::object type = self.attr("TYPE");
    // `TYPE` is passed through `check_result` with `"unicode"` before being returned.
    check_result(type, "unicode");
    return type;
  };
  // `spark`, the frame and extra keywords are ignored. A fresh logger is made on every call. With
  // `TYPE` `"x"` and value `0.5`, the result is `{"x": 0.5}`.
  auto evaluate = [s, globals](py::object self, py::object, py::object configuration, py::object,
                               py::object evaluation_request, py::object sources, py::kwargs) {
    check_metric_args(configuration, evaluation_request, sources);
    py::object logger = globals("MetricLogger")(globals("__name__"));
    logger.attr("log_info")(s.log_text);
    py::dict result;
    // The key comes through `self.get_metric_type`, so it is the instance's `TYPE` after the check
    // above.
    result[self.attr("get_metric_type")()] = py::float_(s.value);
    return result;
  };

  py::dict default_request;  // one map and one list shared by every call that omits them
  py::list default_sources;
  py::object cls = ClassBuilder(m, s.cls, py::make_tuple(m.attr("CustomQualityMetric")))
                       .attr("TYPE", py::str(s.type))
                       .method("get_metric_type", get_metric_type)
                       .method("evaluate", evaluate, py::arg("spark"), py::arg("configuration"),
                               py::arg("data_frame") = py::none(),
                               py::arg("evaluation_request") = default_request,
                               py::arg("sources") = default_sources)
                       .build();
  // The class is registered through `service_provider(Metric)` and stored in the module under
  // `s.cls`.
  decorate(m, s.cls, m.attr("service_provider")(m.attr("Metric")), cls);
}

}  // namespace jobs
}  // namespace vmp
