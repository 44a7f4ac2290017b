// Transformer lookup by class name and the reader of the transformer definition.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"
#include "vmp/recursion_guard.hpp"

namespace py = pybind11;

namespace {

void collect_subclasses(py::handle base_cls, py::set& out) {
  vmp::check_stack_room(" in get_all_subclasses");
  for (py::handle sub : base_cls.attr("__subclasses__")()) {
    out.add(sub);
    collect_subclasses(sub, out);
  }
}

// Every class derived from `base_cls`, at any depth, each once; `base_cls` itself excluded.
py::set get_all_subclasses(py::object base_cls) {
  py::set out;
  collect_subclasses(base_cls, out);
  return out;
}

// Lower-cased class name -> class. A subclass bearing the base's exact name is left out;
// among names equal in lower case the last one seen wins.
py::dict get_all_classes(py::object base_cls) {
  py::object base_name = base_cls.attr("__name__");
  py::dict out;
  for (py::handle cls : get_all_subclasses(base_cls)) {
    py::object name = cls.attr("__name__");
    if (name.equal(base_name)) continue;
    out[name.attr("lower")()] = cls;
  }
  return out;
}

// (name, params, features) of the first fairness "metrics_configuration" entry; any failure
// to read it gives three nones, since the caller reports a missing definition itself.
py::tuple get_transfomer_definition(py::object configuration) {
  vmp::check_arg(configuration, "configuration", "dict");
  py::tuple none3 = py::make_tuple(py::none(), py::none(), py::none());
  try {
    py::object entries = configuration[py::str("fairness")][py::str("metrics_configuration")];
    if (!vmp::truthy(entries)) return none3;
    py::object first = py::iter(entries.attr("items")()).attr("__next__")();
    py::object name = first[py::int_(0)];
    py::object value = first[py::int_(1)];
    py::object params = value.attr("get")("params");
    py::object features = value.attr("get")("features");
    return py::make_tuple(name, params, features);
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    return none3;
  }
}

void define_functions(py::module_& m) {
  m.def("get_all_subclasses", &get_all_subclasses, py::arg("base_cls"));
  m.def("get_all_classes", &get_all_classes, py::arg("base_cls"));
  m.def("get_transfomer_definition", &get_transfomer_definition, py::arg("configuration"));
}

}  // namespace

PYBIND11_MODULE(utils, m) { define_functions(m); }
