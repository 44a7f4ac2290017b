// The base of user-defined quality measures: a metric of the custom-quality family.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

py::str get_metric_family_type(py::object) { return py::str("custom_quality_metric"); }

void bind_imports(py::module_& m) {
  vmp::bind_names(m, "vantel_metrics_plugin.core.metric", {"Metric"});
}

void define_metric(py::module_& m) {
  // Not registered: only concrete measures are discovered.
  vmp::ClassBuilder(m, "CustomQualityMetric", py::make_tuple(m.attr("Metric")))
      .attr(
          "__doc__",
          py::str("Base of custom quality measures; subclasses give the metric type and evaluate."))
      .method("get_metric_family_type", &get_metric_family_type)
      .build();
}

}  // namespace

PYBIND11_MODULE(user_quality_metrics, m) {
  bind_imports(m);
  define_metric(m);
}
