// NumPy arrays at the boundary: float64 views of Python values for the numeric kernels.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/py.hpp"

namespace vmp {

using Float64Array = py::array_t<double, py::array::c_style>;

// A C-ordered float64 array of `value` (no copy when it already is one); NumPy's own errors.
inline Float64Array float64_array(py::handle value) {
  return import("numpy")
      .attr("ascontiguousarray")(value, py::arg("dtype") = "float64")
      .cast<Float64Array>();
}

// The result of a CPython number operation, raising its error.
inline py::object number_result(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// The two entries of a matrix shape; other lengths raise Python's unpacking ValueError.
inline std::pair<py::ssize_t, py::ssize_t> shape_pair(py::handle shape) {
  py::tuple entries = py::tuple(py::reinterpret_borrow<py::object>(shape));
  if (entries.size() < 2)
    raise_value_error("not enough values to unpack (expected 2, got " +
                      std::to_string(entries.size()) + ")");
  if (entries.size() > 2) raise_value_error("too many values to unpack (expected 2)");
  return {entries[0].cast<py::ssize_t>(), entries[1].cast<py::ssize_t>()};
}

}  // namespace vmp
