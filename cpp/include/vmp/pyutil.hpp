// Small Python helpers of the glue: borrowed references, builtins, message filling, mapping
// and enumeration lookups.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vmp/py.hpp"

namespace vmp {

inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }
// `str.format`-like single placeholder replacement of "{0}".
inline std::string fill(std::string text, const std::string& value) {
  auto pos = text.find("{0}");
  if (pos != std::string::npos) text.replace(pos, 3, value);
  return text;
}
// Raises a plain `Exception` with `msg`.
[[noreturn]] inline void raise_plain(const std::string& msg) { vmp::raise(PyExc_Exception, msg); }
// `dict.get(key)` for any mapping with `get`; none for none.
inline py::object get(py::handle mapping, const char* key) {
  if (mapping.is_none()) return py::none();
  return mapping.attr("get")(key);
}
// Enum member by attribute name.
inline py::object member(const char* module, const char* enum_name, const char* name) {
  return vmp::import_attr(module, enum_name).attr(name);
}

}  // namespace vmp
