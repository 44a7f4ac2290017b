// Drift constraint helpers: plain numbers for documents, deterministic constraint ids, the
// tolerance band around learned ranges, and the user switches for constraint learning.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;

const char* const kConstants = "vantel_metrics_plugin.metrics.drift.impl.util.constants";

// Namespace of constraint ids: uuid5(NAMESPACE_URL, this text). Changing it changes every id.
const char* const kIdNamespaceUrl = "urn:vantel-metrics-plugin:drift-constraint";
// Share of a range's width added on both sides before a value counts as outside.
const double kBufferFraction = 0.05;

// NumPy scalars become the plain int/float/bool they hold; anything else passes unchanged.
py::object get_primitive_value(py::object value) {
  static py::handle generic =
      py::object(globals("np").attr("generic")).release();  // kept for the process
  if (py::isinstance(value, generic)) return value.attr("item")();
  return value;
}

py::object enum_value(py::handle member) {
  if (py::hasattr(member, "value") && !py::isinstance<py::str>(member)) return member.attr("value");
  return py::reinterpret_borrow<py::object>(member);
}

// uuid5 of the name value and the column list as JSON: the same name and columns always give
// the same id, and JSON keeps ("a,b") apart from ("a", "b").
py::str get_constraint_id(py::object constraint_name, py::object columns) {
  py::object json_dumps = globals("json").attr("dumps");
  py::list names;
  for (py::handle c : columns) names.append(c);
  py::list key;
  key.append(enum_value(constraint_name));
  key.append(names);
  py::dict kw;
  kw["ensure_ascii"] = false;
  py::object text = vmp::call(json_dumps, py::make_tuple(key), kw);
  py::object uuid = globals("uuid");
  py::object ns = uuid.attr("uuid5")(uuid.attr("NAMESPACE_URL"), py::str(kIdNamespaceUrl));
  return py::str(uuid.attr("uuid5")(ns, text));
}

// (lower, upper) = (min - b, max + b) with b = 5 % of the width; a point range takes 5 % of
// its magnitude instead, so a constant column still tolerates rounding noise.
py::tuple get_limits_with_buffer(py::object min, py::object max) {
  double lo = py::float_(min).cast<double>();
  double hi = py::float_(max).cast<double>();
  double buffer = kBufferFraction * (hi - lo);
  if (buffer == 0.0) buffer = kBufferFraction * std::max(std::fabs(lo), std::fabs(hi));
  if (!(buffer >= 0.0)) buffer = 0.0;  // NaN or inverted bounds: no widening
  return py::make_tuple(lo - buffer, hi + buffer);
}

bool truth_of(py::handle item, const char* key) {
  if (!item.contains(key)) return true;
  py::object v = item[py::str(key)];
  if (!py::isinstance<py::bool_>(v))
    vmp::raise_value_error(std::string("User override key '") + key + "' must be true or false");
  return v.cast<bool>();
}

// Whether `columns` (a list of names, or of [source, target] pairs) names the column or pair.
// Pairs match in either order: users do not know which column the learner takes as source.
bool names_columns(py::handle listed, const py::list& column_names) {
  size_t n = py::len(column_names);
  for (py::handle entry : listed) {
    if (n == 1) {
      if (py::isinstance<py::str>(entry) && entry.equal(column_names[0])) return true;
      continue;
    }
    if (py::isinstance<py::str>(entry) || !py::hasattr(entry, "__len__") || py::len(entry) != 2)
      vmp::raise_value_error(
          "User override 'columns' of kind two_column must hold [source, target] pairs");
    py::object a = py::reinterpret_borrow<py::object>(entry)[py::int_(0)];
    py::object b = py::reinterpret_borrow<py::object>(entry)[py::int_(1)];
    if ((a.equal(column_names[0]) && b.equal(column_names[1])) ||
        (a.equal(column_names[1]) && b.equal(column_names[0])))
      return true;
  }
  return false;
}

// Every override item that names these columns under this kind may switch the frequency or
// the bounds constraint off; nothing switches a constraint on.
py::tuple check_user_override(py::object column_names, py::object constraint_kind,
                              py::object user_overrides) {
  bool learn_frequency = true, learn_bounds = true;
  if (user_overrides.is_none()) return py::make_tuple(true, true);
  py::list names;
  for (py::handle c : column_names) names.append(c);
  py::object kind_value = enum_value(constraint_kind);
  py::object kinds = vmp::import_attr(kConstants, "ConstraintKind");
  for (py::handle item : user_overrides) {
    if (!py::isinstance<py::dict>(item)) vmp::raise_value_error("A user override must be a map");
    if (!item.contains("kind") || !item.contains("columns"))
      vmp::raise_value_error("A user override needs the keys 'kind' and 'columns'");
    py::object item_kind = kinds(item["kind"]).attr("value");  // rejects unknown kinds
    py::object listed = item["columns"];
    if (!py::isinstance<py::list>(listed) && !py::isinstance<py::tuple>(listed))
      vmp::raise_value_error("User override 'columns' must be a list");
    bool freq = truth_of(item, "learn_frequency");
    bool bounds = truth_of(item, "learn_bounds");
    if (!item_kind.equal(kind_value) || !names_columns(listed, names)) continue;
    learn_frequency = learn_frequency && freq;
    learn_bounds = learn_bounds && bounds;
  }
  return py::make_tuple(learn_frequency, learn_bounds);
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "json", "json");
  vmp::bind_module(m, "uuid", "uuid");
}

void define_functions(py::module_& m) {
  m.def("get_primitive_value", &get_primitive_value, py::arg("value"));
  m.def("get_constraint_id", &get_constraint_id, py::arg("constraint_name"), py::arg("columns"));
  m.def("get_limits_with_buffer", &get_limits_with_buffer, py::arg("min"), py::arg("max"));
  m.def("check_user_override", &check_user_override, py::arg("column_names"),
        py::arg("constraint_kind"), py::arg("user_overrides") = py::list());
}

}  // namespace

PYBIND11_MODULE(constraint_utils, m) {
  globals.bind(m);
  bind_imports(m);
  define_functions(m);
}
