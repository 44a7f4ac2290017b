// The root cause of a failure, as a person reading a job's summary needs it: the Python error a
// Spark worker raised, Spark's own reason, or a plain Python error's message.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vmp {
namespace jobs {

namespace py = pybind11;

// Walks a Py4J Java error, a PySpark captured error (AnalysisException, PythonException, ...) or
// a plain Python error down to its root cause text. A Python error raised on a Spark worker
// gives its closing "Type: message" line(s); a worker missing a module says which one and what
// to do. Never raises: when the cause cannot be read, the error's own text stands.
std::string root_cause(py::handle error);

}  // namespace jobs
}  // namespace vmp
