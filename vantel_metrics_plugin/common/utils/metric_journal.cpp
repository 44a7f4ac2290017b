// The metric logger: one JSON object per log line, through the host's logging facility.
#include <pybind11/pybind11.h>

#include <cstdlib>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Module globals, so callers can replace the bound json, logging, os, time and traceback modules
// between calls.
vmp::ModuleGlobals globals;

// Logger name used when `loggerName` is None.
const char* const kDefaultName = "__metrics-plugin__";

// basicConfig sets a bare "%(message)s" format at INFO, as the standard library does only when the
// root logger has no handlers. The named logger then takes `logger_level`, which defaults to
// logging.DEBUG as read when the class was defined.
py::object get_logger(py::object self, py::object logger_name, py::object logger_level) {
  py::object logging = globals("logging");
  py::object logger = py::none();
  // Any failure here leaves the logger as far as it got: none before the lookup completed.
  try {
    py::dict basic;
    basic["format"] = "%(message)s";
    basic["level"] = logging.attr("INFO");
    vmp::call(logging.attr("basicConfig"), py::tuple(), basic);
    if (logger_name.is_none()) logger_name = py::str(kDefaultName);
    logger = logging.attr("getLogger")(logger_name);
    logger.attr("setLevel")(logger_level);
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
  }
  return logger;
}

// get_logger is reached through the instance, so a subclass override is used. A None name selects
// kDefaultName.
void init(py::object self, py::object name) {
  py::setattr(self, "logger", self.attr("get_logger")(name));
}

// A fresh record: fixed members first, the caller's attributes, then the message.
py::dict get_json_format(py::object self, py::object level, py::object msg,
                         py::object additional_attributes) {
  // Keys are written in order, so an attribute named "appname", "loglevel" or "timestamp" replaces
  // the fixed value. "message_details" is written last, so `msg` always wins over an attribute of
  // that name.
  py::dict record;
  record["appname"] = "metrics-plugin";
  record["loglevel"] = level;
  py::object time = globals("time");
  record["timestamp"] = time.attr("asctime")(time.attr("localtime")());
  // None and empty attribute maps add nothing; any other value must provide `items()`.
  if (!additional_attributes.is_none() && vmp::truthy(additional_attributes)) {
    for (py::handle item : additional_attributes.attr("items")()) {
      py::object kv = py::reinterpret_borrow<py::object>(item);
      record[kv[py::int_(0)]] = kv[py::int_(1)];
    }
  }
  record["message_details"] = msg;
  return record;
}

py::str dumps(py::handle record) { return globals("json").attr("dumps")(record); }

// `label` is the record's loglevel and `method` is the logger call that emits it. The two differ
// only for verbose lines. get_json_format is reached through `self`, so overrides apply.
void write(py::object self, const char* label, const char* method, py::object msg,
           py::object attrs) {
  py::dict record = self.attr("get_json_format")(label, msg, attrs);
  py::str line = dumps(record);
  self.attr("logger").attr(method)(line);
}

void log_info(py::object self, py::object msg, py::object attrs) {
  write(self, "INFO", "info", msg, attrs);
}
void log_warning(py::object self, py::object msg, py::object attrs) {
  write(self, "WARNING", "warning", msg, attrs);
}
void log_debug(py::object self, py::object msg, py::object attrs) {
  write(self, "DEBUG", "debug", msg, attrs);
}
void log_critical(py::object self, py::object msg, py::object attrs) {
  write(self, "CRITICAL", "critical", msg, attrs);
}

// An unset or empty VERBOSE_LOGGING turns verbose lines off. Any non-empty text, including "0",
// turns them on.
void log_verbose(py::object self, py::object msg, py::object attrs) {
  // Read anew on every call; a disabled line costs one environment lookup.
  py::object value = globals("os").attr("environ").attr("get")("VERBOSE_LOGGING");
  if (value.is_none() || !vmp::truthy(value)) return;
  // Emitted through `info`, so a VERBOSE line passes any logger level that lets INFO through.
  write(self, "VERBOSE", "info", msg, attrs);
}

void log_error(py::object self, py::object err_msg, py::object attrs) {
  py::dict record = self.attr("get_json_format")("ERROR", err_msg, attrs);
  // format_exc describes the exception being handled at the time of the call, so log_error belongs
  // inside an except block. The "exception" key comes after "message_details".
  record["exception"] = globals("traceback").attr("format_exc")();
  self.attr("logger").attr("error")(dumps(record));
}

void bind_imports(py::module_& m) {
  // Each standard module is bound under its own name.
  for (const char* module : {"json", "logging", "os", "time", "traceback"})
    vmp::bind_module(m, module, module);
}

void define_metric_logger(py::module_& m) {
  // Read once here and fixed as the default of `logger_level`.
  py::object debug_level = m.attr("logging").attr("DEBUG");
  vmp::ClassBuilder(m, "MetricLogger")
      .attr("__doc__", py::str("Writes one JSON object per log line."))
      .method("__init__", &init, py::arg("name"))
      .method("get_logger", &get_logger, py::arg("loggerName") = py::none(),
              py::arg("logger_level") = debug_level)
      .method("get_json_format", &get_json_format, py::arg("level"), py::arg("msg"),
              py::arg("additional_attributes") = py::none())
      .method("log_info", &log_info, py::arg("msg"), py::arg("additional_attributes") = py::none())
      .method("log_warning", &log_warning, py::arg("msg"),
              py::arg("additional_attributes") = py::none())
      .method("log_debug", &log_debug, py::arg("msg"),
              py::arg("additional_attributes") = py::none())
      .method("log_critical", &log_critical, py::arg("msg"),
              py::arg("additional_attributes") = py::none())
      .method("log_verbose", &log_verbose, py::arg("msg"),
              py::arg("additional_attributes") = py::none())
      .method("log_error", &log_error, py::arg("err_msg"),
              py::arg("additional_attributes") = py::none())
      .build();
}

}  // namespace

PYBIND11_MODULE(metric_journal, m) {
  globals.bind(m);
  bind_imports(m);
  define_metric_logger(m);
}
