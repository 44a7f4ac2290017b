// Column-role readers: one key of a configuration map each, through the nested lookup `get`.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// The module's own globals, read at call time so callers can replace them.
vmp::ModuleGlobals globals;

// Reads `key` through the module's `get` (looked up per call so it can be patched) and checks
// that the stored value is of the reader's declared result type or null.
py::object read_role(py::handle configuration, const char* key, py::object default_value,
                     bool is_list) {
  vmp::check_arg(configuration, "configuration", "dict");
  py::object result = globals("get")(configuration, key, default_value);
  if (is_list) {
    vmp::check_result(result, "list");
  } else if (!result.is_none() && !PyUnicode_CheckExact(result.ptr())) {
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "unicode",
                 Py_TYPE(result.ptr())->tp_name);
    throw py::error_already_set();
  }
  return result;
}

// List defaults are built per call, so no two callers share (and mutate) one list.
py::object get_feature_columns(py::object configuration) {
  return read_role(configuration, "feature_columns", py::list(), true);
}
py::object get_categorical_columns(py::object configuration) {
  return read_role(configuration, "categorical_columns", py::list(), true);
}
py::object get_label_column(py::object configuration) {
  return read_role(configuration, "label_column", py::str(""), false);
}
py::object get_prediction_column(py::object configuration) {
  return read_role(configuration, "prediction_field", py::str(""), false);
}
py::object get_record_id_column(py::object configuration) {
  return read_role(configuration, "record_id_column", py::str("scoring_id"), false);
}
py::object get_record_timestamp_column(py::object configuration) {
  return read_role(configuration, "record_timestamp_column", py::str("scoring_timestamp"), false);
}

void bind_imports(py::module_& m) {
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.object_helpers", {"get"});
}

void define_readers(py::module_& m) {
  m.def("get_feature_columns", &get_feature_columns, py::arg("configuration"));
  m.def("get_categorical_columns", &get_categorical_columns, py::arg("configuration"));
  m.def("get_label_column", &get_label_column, py::arg("configuration"));
  m.def("get_prediction_column", &get_prediction_column, py::arg("configuration"));
  m.def("get_record_id_column", &get_record_id_column, py::arg("configuration"));
  m.def("get_record_timestamp_column", &get_record_timestamp_column, py::arg("configuration"));
}

}  // namespace

PYBIND11_MODULE(config_helpers, m) {
  globals.bind(m);
  bind_imports(m);
  define_readers(m);
}
