// Time helpers: epoch milliseconds, the current UTC date-time and its ISO and database layouts.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;

const char* const kIsoFormat = "%Y-%m-%dT%H:%M:%S.%fZ";
const char* const kDbFormat = "%Y-%m-%d %H:%M:%S.%f";

// Python's round of time.time() * 1000: halfway products go to the even integer.
py::object current_milli_time(py::object) {
  py::object seconds = globals("time").attr("time")();
  py::object millis = seconds * py::int_(1000);
  return vmp::builtin("round")(millis);
}

// Naive value holding UTC, read from the clock on every call.
py::object get_current_datetime(py::object) {
  py::object datetime = globals("datetime");
  py::object utc = globals("timezone").attr("utc");
  py::dict no_zone;
  no_zone["tzinfo"] = py::none();
  return vmp::call(datetime.attr("now")(utc).attr("replace"), py::tuple(), no_zone);
}

// The layout is read through the class on every call, so a reassigned or derived one applies.
py::object get_datetime_iso_format(py::object cls, py::object date) {
  return date.attr("strftime")(cls.attr("date_format"));
}

py::object get_datetime_db_format(py::object, py::object date) {
  return date.attr("strftime")(kDbFormat);
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "time", "time");
  vmp::bind_names(m, "datetime", {"datetime", "timezone"});
}

void define_time_helpers(py::module_& m) {
  vmp::ClassBuilder(m, "TimeHelpers")
      .attr("date_format", py::str(kIsoFormat))
      .class_method("current_milli_time", &current_milli_time)
      .class_method("get_current_datetime", &get_current_datetime)
      .class_method("get_datetime_iso_format", &get_datetime_iso_format, py::arg("cls"),
                    py::arg("date"))
      .class_method("get_datetime_db_format", &get_datetime_db_format, py::arg("cls"),
                    py::arg("date"))
      .build();
}

}  // namespace

PYBIND11_MODULE(time_helpers, m) {
  globals.bind(m);
  bind_imports(m);
  define_time_helpers(m);
}
