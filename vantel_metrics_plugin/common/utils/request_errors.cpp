// Client-facing errors: a message, an optional reason, and one debug line when created.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "vantel_metrics_plugin.common.utils.request_errors";
// The module's own globals, read at call time so callers can replace them.
vmp::ModuleGlobals globals;

std::string with_reason(py::handle error_msg, py::handle reason) {
  return vmp::str(error_msg) + "\nReason: " + vmp::str(reason);
}

void client_error_init(py::object self, py::object error_msg, py::object reason) {
  // Keep the arguments as the exception's args so the error survives pickling.
  PyObject* args = py::make_tuple(error_msg, reason).release().ptr();
  Py_XSETREF(reinterpret_cast<PyBaseExceptionObject*>(self.ptr())->args, args);
  py::setattr(self, "error_msg", error_msg);
  py::setattr(self, "reason", reason);
  py::object logger = globals("MetricLogger")(kModule);
  py::setattr(self, "logger", logger);
  // The debug line carries the reason only while an exception is being handled.
  PyObject* handled = PyErr_GetHandledException();
  bool handling = handled != nullptr && handled != Py_None;
  Py_XDECREF(handled);
  logger.attr("log_debug")(handling ? py::str(with_reason(error_msg, reason)) : py::str(error_msg));
}

py::str client_error_str(py::object self) {
  py::object reason = self.attr("reason");
  if (reason.is_none()) return py::str(self.attr("error_msg"));
  return py::str(with_reason(self.attr("error_msg"), reason));
}

void kind_init(py::object self, py::object msg, py::object reason) {
  globals("ClientError").attr("__init__")(self, msg, reason);
}

void bind_imports(py::module_& m) {
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
}

void define_errors(py::module_& m) {
  py::object client_error =
      vmp::ClassBuilder(m, "ClientError", py::make_tuple(py::handle(PyExc_Exception)))
          .attr("__doc__", py::str("An error in the request or its configuration."))
          .method("__init__", &client_error_init, py::arg("error_msg"),
                  py::arg("reason") = py::none())
          .method("__str__", &client_error_str)
          .build();
  for (const char* name : {"AuthorizationError", "ArgumentsError"}) {
    vmp::ClassBuilder(m, name, py::make_tuple(client_error, py::handle(PyExc_ValueError)))
        .method("__init__", &kind_init, py::arg("msg"), py::arg("reason") = py::none())
        .build();
  }
}

}  // namespace

PYBIND11_MODULE(request_errors, m) {
  globals.bind(m);
  bind_imports(m);
  define_errors(m);
}
