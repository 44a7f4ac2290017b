// The holder of an explanation run's training rows.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Stores the given object as `data` on the instance as it is; called with no argument, the
// attribute is None.
void init(py::object self, py::object data) { py::setattr(self, "data", data); }

// Registers TrainingData with only `__init__` and a docstring, so the rows are kept exactly as
// passed.
void define_training_data(py::module_& m) {
  vmp::ClassBuilder(m, "TrainingData")
      .attr("__doc__", py::str("Training rows of an explanation run."))
      .method("__init__", &init, py::arg("data") = py::none())
      .build();
}

}  // namespace

PYBIND11_MODULE(training_data, m) { define_training_data(m); }
