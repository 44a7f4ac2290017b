// Compatibility header: the glue lives in vmp/py.hpp. What remains here serves sources that
// still include this header and will move to vmp/py.hpp.
#pragma once

#include <string>

#include "vmp/py.hpp"

namespace vmp {

// `str.format`-like single placeholder replacement of "{0}".
inline std::string fill(std::string text, const std::string& value) {
  auto pos = text.find("{0}");
  if (pos != std::string::npos) text.replace(pos, 3, value);
  return text;
}
// Raises a plain `Exception` with `msg`.
[[noreturn]] inline void raise_plain(const std::string& msg) { vmp::raise(PyExc_Exception, msg); }
// Enum member by attribute name.
inline py::object member(const char* module, const char* enum_name, const char* name) {
  return vmp::import_attr(module, enum_name).attr(name);
}

}  // namespace vmp
