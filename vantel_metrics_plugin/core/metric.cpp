// The abstract metric: the contract every single metric implements.
#include <pybind11/pybind11.h>

#include "vmp/metrics.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// The two abstract getters share this body. It accepts any arguments and returns None, and each
// concrete metric overrides it.
py::object abstract_noop(py::args, py::kwargs) { return py::none(); }

// The base evaluate only runs the shared argument checks and returns None.
py::object evaluate(py::object, py::object, py::object configuration, py::object,
                    py::object evaluation_request, py::object sources, py::kwargs) {
  vmp::check_metric_args(configuration, evaluation_request, sources);
  return py::none();
}

py::object compute_metrics(py::object self, py::object spark, py::object configuration,
                           py::object data_frame, py::object evaluation_request, py::object sources,
                           py::kwargs kwargs) {
  // A null handle is replaced by a fresh empty dict before the checks run.
  if (evaluation_request.ptr() == nullptr) evaluation_request = py::dict();
  vmp::check_metric_args(configuration, evaluation_request, sources);
  // The call goes through self, so the subclass's evaluate runs, and the extra keyword arguments
  // reach it unchanged.
  py::object result = vmp::call(
      self.attr("evaluate"),
      py::make_tuple(spark, configuration, data_frame, evaluation_request, sources), kwargs);
  // Whatever evaluate returns must be a dict, or check_result raises here.
  vmp::check_result(result, "dict");
  return result;
}

void define_metric(py::module_& m) {
  // One empty default object shared by all calls, as a Python default would be.
  vmp::ClassBuilder(m, "Metric", py::make_tuple(vmp::abc_base()))
      .attr("__doc__", py::str("Abstract base of every metric."))
      .abstract_method("get_metric_family_type", &abstract_noop)
      .abstract_method("get_metric_type", &abstract_noop)
      .abstract_method("evaluate", &evaluate, py::arg("spark"), py::arg("configuration"),
                       py::arg("data_frame") = py::none(),
                       py::arg("evaluation_request") = py::dict(), py::arg("sources") = py::list())
      .method("compute_metrics", &compute_metrics, py::arg("spark"), py::arg("configuration"),
              py::arg("data_frame") = py::none(), py::arg("evaluation_request") = py::dict(),
              py::arg("sources") = py::list())
      .build();
}

}  // namespace

PYBIND11_MODULE(metric, m) { define_metric(m); }
