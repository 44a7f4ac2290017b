// The drift and custom-quality family evaluators (see vmp/bind/jobs/family.hpp).
#include "vmp/bind/jobs/family.hpp"

#include "vmp/bind/jobs/common.hpp"
#include "vmp/py.hpp"

namespace vmp {
namespace jobs {

void define_family(py::module_& m, const FamilySpec& spec) {
  bind_names(m, "servicelocator.lookup", {"service_provider"});
  bind_names(m, "vantel_metrics_plugin.core.metric_family", {"MetricFamily"});
  bind_names(m, "vantel_metrics_plugin.common.utils.plugin_discovery", {"discover_metrics"});
  bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});

  const FamilySpec s = spec;
  const ModuleGlobals globals = *s.globals;  // bound already: copied into the methods
  auto private_op = [s](py::handle self, const char* op) -> py::object {
    return self.attr(vmp::mangled(s.cls, op).c_str());
  };

  auto init = [s, globals](py::object self) {
    self.attr("logger") = globals("MetricLogger")(globals("__name__"));
    self.attr("logger").attr("log_info")(s.init_text);
  };
  auto family_type = [s](py::object) { return py::str(s.family_type); };
  auto evaluate = [s, globals, private_op](py::object self, py::object spark,
                                           py::object configuration, py::object data_frame,
                                           py::object evaluation_request, py::kwargs kwargs) {
    vmp::check_arg(configuration, "configuration", "dict");
    vmp::check_arg(evaluation_request, "evaluation_request", "dict");
    py::object sources = private_op(self, "compute_sources")(data_frame);
    py::object metrics =
        globals("discover_metrics")(configuration, self.attr("get_metric_family_type")());
    py::dict metric_results;
    self.attr("logger").attr("log_info")(s.eval_text);
    for (py::handle metric : metrics) {
      py::object result = compute_metrics(
          metric, py::make_tuple(spark, configuration, data_frame, evaluation_request, sources),
          kwargs);
      if (s.merge_results) {
        // A metric may answer none: it contributes nothing, like an empty map.
        if (!result.is_none()) metric_results.attr("update")(result);
      } else {
        py::object entry = result[metric.attr("get_metric_type")()];
        metric_results[metric.attr("get_metric_type")()] = entry;
      }
    }
    return private_op(self, "transform_metric_results")(metric_results, sources);
  };
  auto compute_sources = [](py::object, py::object) { return py::list(); };
  auto transform = [](py::object self, py::object metric_results, py::object sources) {
    vmp::check_arg(metric_results, "metric_results", "dict");
    vmp::check_arg(sources, "sources", "list");
    py::dict family;
    family["metrics"] = metric_results;
    family["sources"] = sources;
    py::dict result;
    result[self.attr("get_metric_family_type")()] = family;
    return result;
  };

  py::object decorator = m.attr("service_provider")(m.attr("MetricFamily"));
  py::dict default_request;  // one map shared by every call that omits the argument
  py::list default_sources;
  py::object cls = ClassBuilder(m, s.cls, py::make_tuple(m.attr("MetricFamily")))
                       .method("__init__", init)
                       .method("get_metric_family_type", family_type)
                       .method("evaluate", evaluate, py::arg("spark"), py::arg("configuration"),
                               py::arg("data_frame") = py::none(),
                               py::arg("evaluation_request") = default_request)
                       .method(mangled(s.cls, "compute_sources").c_str(), compute_sources,
                               py::arg("production_df"))
                       .method(mangled(s.cls, "transform_metric_results").c_str(), transform,
                               py::arg("metric_results"), py::arg("sources") = default_sources)
                       .build();
  decorate(m, s.cls, decorator, cls);
}

}  // namespace jobs
}  // namespace vmp
