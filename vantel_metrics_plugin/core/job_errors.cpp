// The root cause of a job failure as one text, for the runner's summary line and status file.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/errors.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

py::str root_cause(py::object error) {
  if (!PyExceptionInstance_Check(error.ptr()))
    vmp::raise_type_error("root_cause() takes an exception, not " + vmp::type_name(error));
  return py::str(vmp::jobs::root_cause(error));
}

void define_functions(py::module_& m) {
  m.def("root_cause", &root_cause, py::arg("error"),
        "The root cause of `error` as one text: the Python error a Spark worker raised (\"Type: "
        "message\"), Spark's own reason, or a plain error's message.");
}

}  // namespace

PYBIND11_MODULE(job_errors, m) { define_functions(m); }
