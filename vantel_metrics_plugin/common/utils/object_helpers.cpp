// Nested-map helpers: path lookup with a default, in-place null removal, NumPy-to-plain values.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"
#include "vmp/recursion_guard.hpp"

namespace py = pybind11;

namespace {

// The module's own globals, read at call time so callers can replace them.
vmp::ModuleGlobals globals;

// The value at `path` inside nested maps, or `default` where the path cannot be followed.
py::object get(py::object obj, py::object path, py::object default_value) {
  vmp::check_arg(obj, "obj", "dict");
  py::object keys = path;
  if (PyUnicode_Check(path.ptr())) keys = path.attr("split")(".");
  if (obj.is_none()) vmp::raise_type_error("argument after ** must be a mapping, not NoneType");
  // Walk a shallow copy so that an empty path never hands back the caller's own map.
  py::object current = py::reinterpret_steal<py::object>(PyDict_Copy(obj.ptr()));
  if (!current) throw py::error_already_set();
  for (py::handle key : py::iter(keys)) {
    if (!vmp::truthy(current)) return default_value;
    py::object listing = current.attr("keys")();
    if (!vmp::contains(listing, key)) return default_value;
    current = current.attr("get")(key);
  }
  return current;
}

// Removes null-valued entries in place, descending only into plain nested maps.
void cleanup_null_values(py::object json_obj) {
  vmp::RecursionGuard guard(json_obj, " in cleanup_null_values");
  py::list keys(json_obj.attr("keys")());
  for (py::handle key : keys) {
    py::object value = json_obj[key];
    if (value.is_none()) {
      if (PyObject_DelItem(json_obj.ptr(), key.ptr()) < 0) throw py::error_already_set();
    } else if (Py_IS_TYPE(value.ptr(), &PyDict_Type)) {
      cleanup_null_values(value);
    }
  }
}

struct NumpyTypes {
  py::object ndarray;
  py::object number;
};

py::object to_python_types(py::handle obj, const NumpyTypes& np) {
  vmp::RecursionGuard guard(obj, " in get_python_types");
  if (PyList_Check(obj.ptr()) || py::isinstance(obj, np.ndarray)) {
    py::list out;
    for (py::handle item : py::iter(obj)) out.append(to_python_types(item, np));
    return std::move(out);
  }
  if (PyDict_Check(obj.ptr())) {
    py::dict out;
    for (py::handle item : py::iter(obj.attr("items")())) {
      py::object pair = py::reinterpret_borrow<py::object>(item);
      out[pair[py::int_(0)]] = to_python_types(pair[py::int_(1)], np);
    }
    return std::move(out);
  }
  if (PyLong_CheckExact(obj.ptr()) || PyFloat_CheckExact(obj.ptr())) {
    return py::reinterpret_borrow<py::object>(obj);
  }
  if (py::isinstance(obj, np.number)) return obj.attr("item")();
  return py::reinterpret_borrow<py::object>(obj);
}

// Arrays and NumPy scalars, also nested in lists and maps, as plain lists and numbers.
py::object get_python_types(py::object obj) {
  py::object numpy = globals("np");
  return to_python_types(obj, NumpyTypes{numpy.attr("ndarray"), numpy.attr("number")});
}

void bind_imports(py::module_& m) { vmp::bind_module(m, "np", "numpy"); }

void define_functions(py::module_& m) {
  m.def("get", &get, py::arg("obj"), py::arg("path"), py::arg("default") = py::none());
  m.def("cleanup_null_values", &cleanup_null_values, py::arg("json_obj"));
  m.def("get_python_types", &get_python_types, py::arg("obj"));
}

}  // namespace

PYBIND11_MODULE(object_helpers, m) {
  globals.bind(m);
  bind_imports(m);
  define_functions(m);
}
