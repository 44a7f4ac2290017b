// The base class of every explainer.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

void init(py::object self, py::object explain_config) {
  py::setattr(self, "config", explain_config);
}

// Shared body of the three abstract methods; reaching it raises NotImplementedError with an empty
// message.
py::object not_implemented(py::args, py::kwargs) { vmp::raise(PyExc_NotImplementedError, ""); }

// Calls `initialize()` before `explain_data(data, **kwargs)`, so a subclass can set itself up on
// every call; extra keyword arguments pass through unchanged, and explain_data's result is
// returned as it is.
py::object explain(py::object self, py::object data, py::kwargs kwargs) {
  self.attr("initialize")();
  return vmp::call(self.attr("explain_data"), py::make_tuple(data), kwargs);
}

// Declares is_supported, initialize and explain_data as abstract on an ABC-derived class; explain
// is the concrete entry point built on two of them.
void define_base_explainer(py::module_& m) {
  vmp::ClassBuilder(m, "BaseExplainer", py::make_tuple(vmp::abc_base()))
      .attr("__doc__", py::str("Base class of every explainer."))
      .method("__init__", &init, py::arg("explain_config"))
      .abstract_method("is_supported", &not_implemented)
      .abstract_method("initialize", &not_implemented)
      .abstract_method("explain_data", &not_implemented)
      .method("explain", &explain, py::arg("data"))
      .build();
}

}  // namespace

PYBIND11_MODULE(base_explainer, m) { define_base_explainer(m); }
