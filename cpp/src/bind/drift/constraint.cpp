// Shared pieces of the drift constraint kinds (see vmp/bind/drift/constraint.hpp).
#include "vmp/bind/drift/constraint.hpp"

#include <cmath>
#include <string>

#include "vmp/bind/drift/payload.hpp"
#include "vmp/py.hpp"

namespace vmp {
namespace drift {

const char* const kConstantsModule = "vantel_metrics_plugin.metrics.drift.impl.util.constants";
const char* const kUtilsModule = "vantel_metrics_plugin.metrics.drift.impl.util.constraint_utils";
const char* const kBaseModule = "vantel_metrics_plugin.metrics.drift.impl.constraints.table_constraint";
const char* const kRangeModule = "vantel_metrics_plugin.metrics.drift.impl.constraints.user_range";
const char* const kCountColumn = "__drift_group_count__";

py::object base_class() { return vmp::import_attr(kBaseModule, "TableConstraint"); }

void init_constraint(py::handle self, const char* name_member, const char* kind_member) {
  py::object name = vmp::import_attr(kConstantsModule, "ConstraintName").attr(name_member);
  py::object kind = vmp::import_attr(kConstantsModule, "ConstraintKind").attr(kind_member);
  base_class().attr("__init__")(self, name, kind);
}

py::dict constraint_record(py::handle self, py::object columns) {
  py::dict out;
  out["name"] = self.attr("name").attr("value");
  out["id"] = self.attr("id");
  out["kind"] = self.attr("kind").attr("value");
  out["columns"] = columns;
  out["content"] = self.attr("content");
  return out;
}

py::dict cleared_content(py::handle self) {
  py::object content = self.attr("content");
  if (content.is_none()) {
    py::dict fresh;
    py::setattr(self, "content", fresh);
    return fresh;
  }
  content.attr("clear")();
  return py::reinterpret_borrow<py::dict>(content);
}

py::object grouped_counts(py::handle frame, py::list keys) {
  py::object F = vmp::import("pyspark.sql.functions");
  py::object count = F.attr("count")(F.attr("lit")(1)).attr("alias")(kCountColumn);
  return frame.attr("groupBy")(*keys).attr("agg")(count);
}

py::object without_nan(py::handle frame, py::handle column) {
  py::dict types(py::dict(frame.attr("dtypes")));
  py::object frame_obj = py::reinterpret_borrow<py::object>(frame);
  if (!types.contains(column)) return frame_obj;
  std::string type_name = py::str(types[column]).cast<std::string>();
  if (type_name != "double" && type_name != "float") return frame_obj;
  py::object F = vmp::import("pyspark.sql.functions");
  py::object nan = F.attr("isnan")(F.attr("col")(column));
  return frame.attr("where")(nan.attr("__invert__")());
}

py::list bucket_pairs(py::handle splits) {
  py::list edges = py::hasattr(splits, "tolist") ? py::list(splits.attr("tolist")()) : py::list(py::reinterpret_borrow<py::object>(splits));
  py::list out;
  for (std::size_t i = 0; i + 1 < py::len(edges); ++i) out.append(py::make_tuple(edges[i], edges[i + 1]));
  return out;
}

std::size_t bucket_at(double index, std::size_t n_buckets) {
  const auto b = static_cast<std::size_t>(index);
  if (index < 0 || b >= n_buckets) {
    PyErr_SetString(PyExc_IndexError, "bucket index out of range of the column's histogram");
    throw py::error_already_set();
  }
  return b;
}

py::array_t<double, py::array::c_style | py::array::forcecast> float_array(py::handle series) {
  py::object values = float_values(series);
  if (values.is_none()) values = series.attr("astype")(py::str("float64")).attr("to_numpy")();
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
}

void assign_columns(py::handle self, py::list columns) {
  py::setattr(self, "columns", columns);
  self.attr("generate_id")();
}

py::dict start_pair_learning(py::handle self, py::object source, py::object target) {
  py::setattr(self, "source_column", source);
  py::setattr(self, "target_column", target);
  py::list columns;
  columns.append(source);
  columns.append(target);
  assign_columns(self, columns);
  // A new run starts from nothing: what an earlier run learned is gone.
  py::setattr(self, "constraint_learned", py::bool_(false));
  py::dict content = cleared_content(self);
  content["source_column"] = source;
  content["target_column"] = target;
  return content;
}

void bind_kind_classes(py::module_ m) {
  const std::string pkg = "vantel_metrics_plugin.metrics.drift.impl.constraints.";
  vmp::bind_names(m, (pkg + "catcat_frequency_constraint").c_str(), {"CatCatFrequencyConstraint"});
  vmp::bind_names(m, (pkg + "categorical_frequency_constraint").c_str(),
                  {"CategoricalFrequencyConstraint"});
  vmp::bind_names(m, (pkg + "catnum_bounds_constraint").c_str(),
                  {"CategoricalNumericBoundsConstraint"});
  vmp::bind_names(m, (pkg + "numeric_bounds_constraint").c_str(), {"NumericBoundsConstraint"});
  vmp::bind_names(m, (pkg + "column").c_str(), {"DataColumn"});
}

py::dict columns_record(py::object self) { return constraint_record(self, self.attr("columns")); }

void base_from_json(py::object self, py::object json_obj) {
  base_class().attr("from_json")(self, json_obj);
}

void read_pair_columns(py::handle self) {
  py::object content = self.attr("content");
  bool has = !content.is_none();
  py::setattr(self, "source_column", has ? content.attr("get")("source_column") : py::none());
  py::setattr(self, "target_column", has ? content.attr("get")("target_column") : py::none());
}

std::string describe(py::handle value) {
  std::string type = vmp::type_name(value);
  if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())) return "a " + type;
  std::string text = vmp::str(py::repr(value));
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text + " (" + type + ")";
}

void raise_bad_record(py::handle self, const std::string& problem) {
  py::object id = py::getattr(self, "id", py::none());
  py::object name = py::getattr(self, "name", py::none());
  std::string label = py::isinstance<py::str>(id) ? "'" + vmp::str(id) + "'" : describe(id);
  std::string kind = py::hasattr(name, "value") ? vmp::str(name.attr("value")) : vmp::str(py::repr(name));
  vmp::raise_value_error("Drift constraint " + label + " (" + kind + "): " + problem);
}

py::dict require_map(py::handle self, py::handle value, const std::string& what) {
  if (!PyDict_Check(value.ptr())) raise_bad_record(self, what + " must be a map, not " + describe(value));
  return py::reinterpret_borrow<py::dict>(value);
}

py::list require_list(py::handle self, py::handle value, const std::string& what) {
  if (!PyList_Check(value.ptr())) raise_bad_record(self, what + " must be a list, not " + describe(value));
  return py::reinterpret_borrow<py::list>(value);
}

double require_number(py::handle self, py::handle value, const std::string& what) {
  PyObject* o = value.ptr();
  double d = 0.0;
  if (PyFloat_Check(o)) {
    d = PyFloat_AS_DOUBLE(o);
  } else if (PyLong_Check(o) && !PyBool_Check(o)) {
    d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      d = HUGE_VAL;
    }
  } else {
    raise_bad_record(self, what + " must be a number, not " + describe(value));
  }
  if (!std::isfinite(d)) raise_bad_record(self, what + " must be a finite number, not " + describe(value));
  return d;
}

py::dict content_map(py::handle self) {
  return require_map(self, self.attr("content"), "its content");
}

py::object content_entry(py::handle self, const char* key) {
  py::dict content = content_map(self);
  py::str name(key);
  if (!content.contains(name)) {
    PyErr_SetObject(PyExc_KeyError, name.ptr());
    throw py::error_already_set();
  }
  return content[name];
}

py::list require_columns(py::handle self, std::size_t count) {
  py::list columns = require_list(self, self.attr("columns"), "its columns");
  if (py::len(columns) != count)
    raise_bad_record(self, "it needs " + std::to_string(count) + (count == 1 ? " column" : " columns") + ", not " +
                               std::to_string(py::len(columns)));
  for (py::handle c : columns)
    if (!PyUnicode_Check(c.ptr())) raise_bad_record(self, "a column name must be a text, not " + describe(c));
  return columns;
}

}  // namespace drift
}  // namespace vmp
