// The abstract family evaluator: selects its family's metrics, runs them and shapes the result.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// The shared body of the abstract getter, which each family overrides.
py::object abstract_noop(py::args, py::kwargs) { return py::none(); }

// Checks only that configuration and evaluation_request are dicts. data_frame is not checked, and
// the method returns None.
py::object evaluate(py::object, py::object, py::object configuration, py::object,
                    py::object evaluation_request, py::kwargs) {
  vmp::check_arg(configuration, "configuration", "dict");
  vmp::check_arg(evaluation_request, "evaluation_request", "dict");
  return py::none();
}

// Unlike Metric, this class has no compute_metrics wrapper and no sources argument.
void define_metric_family(py::module_& m) {
  vmp::ClassBuilder(m, "MetricFamily", py::make_tuple(vmp::abc_base()))
      .attr("__doc__", py::str("Abstract base of every metric family evaluator."))
      .abstract_method("get_metric_family_type", &abstract_noop)
      .abstract_method("evaluate", &evaluate, py::arg("spark"), py::arg("configuration"),
                       py::arg("data_frame") = py::none(),
                       py::arg("evaluation_request") = py::dict())
      .build();
}

}  // namespace

PYBIND11_MODULE(metric_family, m) { define_metric_family(m); }
