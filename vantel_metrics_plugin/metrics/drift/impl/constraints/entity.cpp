// The constraint set: the columns and learned drift constraints of one training table, and
// its JSON document.
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/bind/drift/constraint.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

const char* const kConstants = "vantel_metrics_plugin.metrics.drift.impl.util.constants";
// from_json accepts any version text ending in 'batch', not only this one.
const char* const kVersion = "0.01_batch";

// Collaborators are the module's globals, looked up per call so tests can patch them.
vmp::ModuleGlobals globals;

using vmp::truthy;

// A rich comparison that raises the pending Python error when the comparison itself fails, instead
// of reading the failure as false.
bool equals(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// ---------------------------------------------------------------------------------------
// Set contents

void init(py::object self) {
  // id is a uuid.UUID object; to_json writes its text form.
  self.attr("id") = globals("uuid").attr("uuid4")();
  self.attr("version") = py::str(kVersion);
  self.attr("columns") = py::dict();
  self.attr("constraints") = py::dict();
  self.attr("summary_stats") = py::none();
}

void add_ctr(py::object self, py::object ct) {
  // A constraint that did not learn is dropped silently; one whose id is already present replaces
  // the earlier entry.
  if (!truthy(ct.attr("constraint_learned"))) return;
  py::object constraints = self.attr("constraints");
  constraints[ct.attr("id")] = ct;
}

// Deleting an absent id or name raises KeyError from the dict.
void del_ctr(py::object self, py::object id) { self.attr("constraints").attr("__delitem__")(id); }

void add_cl(py::object self, py::object cl) {
  py::object columns = self.attr("columns");
  // Columns are keyed by name, so a second column with the same name replaces the first.
  columns[cl.attr("name")] = cl;
}

void del_cl(py::object self, py::object name) { self.attr("columns").attr("__delitem__")(name); }

// Constraints whose `attr` is the very enumeration member (identity, not value equality).
py::dict filter_by(py::object self, const char* attr, py::handle wanted) {
  py::dict out;
  py::object constraints = self.attr("constraints");
  for (py::handle item : constraints.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object constraint = kv[1];
    // Enumeration members are single objects, so identity matches exactly one member. A constraint
    // whose attribute holds the member's value text instead would not match.
    if (constraint.attr(attr).ptr() == wanted.ptr()) out[kv[0]] = constraint;
  }
  return out;
}

// This method and the getters below are thin filters over filter_by; each returns a new dict.
py::dict single_column_constraints(py::object self) {
  return filter_by(self, "kind", globals("ConstraintKind").attr("SINGLE_COLUMN"));
}
py::dict two_column_constraints(py::object self) {
  return filter_by(self, "kind", globals("ConstraintKind").attr("TWO_COLUMN"));
}
py::dict categorical_frequency(py::object self) {
  return filter_by(self, "name",
                   globals("ConstraintName").attr("CATEGORICAL_FREQUENCY_CONSTRAINT"));
}
py::dict numeric_bounds(py::object self) {
  return filter_by(self, "name", globals("ConstraintName").attr("NUMERIC_BOUNDS_CONSTRAINT"));
}
py::dict catcat_frequency(py::object self) {
  return filter_by(self, "name", globals("ConstraintName").attr("CAT_CAT_FREQUENCY_CONSTRAINT"));
}
py::dict catnum_bounds(py::object self) {
  return filter_by(self, "name", globals("ConstraintName").attr("CAT_NUM_BOUNDS_CONSTRAINT"));
}

// Case-insensitive by the plain lower-case mapping only (no folding, no trimming).
py::dict constraints_for_column(py::object self, py::object column) {
  py::dict out;
  py::object constraints = self.attr("constraints");
  for (py::handle item : constraints.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object constraint = kv[1];
    // Both sides are lowered with str.lower. A constraint enters the result once, at its first
    // matching column.
    py::object wanted = column.attr("lower")();
    for (py::handle name : constraint.attr("columns")) {
      if (equals(name.attr("lower")(), wanted)) {
        out[kv[0]] = constraint;
        break;
      }
    }
  }
  return out;
}

// Dispatch goes through the public getters, so subclass overrides apply; a name that equals no
// member gives None rather than an empty dict.
py::object constraints_for_name(py::object self, py::object name) {
  py::object names = globals("ConstraintName");
  if (equals(name, names.attr("CATEGORICAL_FREQUENCY_CONSTRAINT")))
    return self.attr("get_categorical_frequency_constraints")();
  if (equals(name, names.attr("NUMERIC_BOUNDS_CONSTRAINT")))
    return self.attr("get_numeric_bounds_constraints")();
  if (equals(name, names.attr("CAT_NUM_BOUNDS_CONSTRAINT")))
    return self.attr("get_catnum_bounds_constraints")();
  if (equals(name, names.attr("CAT_CAT_FREQUENCY_CONSTRAINT")))
    return self.attr("get_catcat_frequency_constraints")();
  return py::none();
}

// ---------------------------------------------------------------------------------------
// Document

py::dict to_json(py::object self) {
  py::dict doc;
  // id is written as text, whatever object it holds: a UUID or the text that from_json read.
  doc["id"] = py::str(self.attr("id"));
  doc["version"] = self.attr("version");
  py::list columns;
  // Columns and constraints are written in the insertion order of their dicts.
  for (py::handle column : self.attr("columns").attr("values")()) {
    columns.append(column.attr("to_json")());
  }
  doc["columns"] = columns;
  py::list constraints;
  // Constraints whose to_json returns None are left out of the document.
  for (py::handle constraint : self.attr("constraints").attr("values")()) {
    py::object record = constraint.attr("to_json")();
    if (!record.is_none()) constraints.append(record);
  }
  doc["constraints"] = constraints;
  return doc;
}

// Any collections.abc.Mapping counts as a document, not only a dict.
bool is_map(py::handle value) { return py::isinstance(value, globals("Mapping")); }

void require_map(py::handle value, const char* what) {
  if (!is_map(value)) {
    vmp::raise_type_error(std::string(what) + " must be a map, not " + vmp::type_name(value));
  }
}

// The list under `key`, an empty one when the key is absent; anything else is refused.
py::list record_list(py::handle doc, const char* key) {
  // An absent key reads as an empty list. A present value must be a real list, so a tuple is
  // refused.
  if (!truthy(doc.attr("__contains__")(key))) return py::list();
  py::object value = doc[key];
  if (!PyList_Check(value.ptr())) {
    vmp::raise_type_error(std::string("\"") + key +
                          "\" of a constraint-set document must be a list, not " +
                          vmp::type_name(value));
  }
  return py::reinterpret_borrow<py::list>(value);
}

// The fixed table of kinds: the class is chosen by the member, never by text from the document.
py::object constraint_class(py::handle name) {
  py::object names = globals("ConstraintName");
  if (name.is(names.attr("NUMERIC_BOUNDS_CONSTRAINT"))) return globals("NumericBoundsConstraint");
  if (name.is(names.attr("CATEGORICAL_FREQUENCY_CONSTRAINT")))
    return globals("CategoricalFrequencyConstraint");
  if (name.is(names.attr("CAT_CAT_FREQUENCY_CONSTRAINT")))
    return globals("CatCatFrequencyConstraint");
  if (name.is(names.attr("CAT_NUM_BOUNDS_CONSTRAINT")))
    return globals("CategoricalNumericBoundsConstraint");
  // A name identical to none of the four members raises ValueError with its repr.
  vmp::raise_value_error(vmp::str(py::repr(name)) + " is not a known constraint name");
}

void from_json(py::object self, py::object json_obj) {
  // The document is read into the existing set: columns and constraints already present stay, and
  // entries with the same name or id are replaced.
  require_map(json_obj, "A constraint-set document");
  // A missing version reads as empty text, which fails the 'batch' suffix test and raises.
  py::object version = json_obj.attr("get")("version", "");
  if (!PyUnicode_Check(version.ptr())) {
    vmp::raise_type_error("The version of a constraint-set document must be text, not " +
                          vmp::type_name(version));
  }
  if (!truthy(version.attr("endswith")("batch"))) {
    vmp::raise(PyExc_Exception, "This version of constraints json - " +
                                    vmp::str(json_obj.attr("get")("version")) +
                                    " - is not supported.");
  }
  // id is taken as given, with no UUID conversion, and is None when the key is absent.
  self.attr("id") = json_obj.attr("get")("id");
  self.attr("version") = json_obj.attr("get")("version");

  // Each column record builds a DataColumn from its name and dtype, then fills in the rest through
  // DataColumn.from_json.
  py::list columns = record_list(json_obj, "columns");
  for (py::handle record : columns) {
    require_map(record, "A column record");
    py::object dtype = globals("ColumnType")(record.attr("get")("dtype"));
    py::object column = globals("DataColumn")(record.attr("get")("name"), dtype);
    column.attr("from_json")(record);
    self.attr("add_cl")(column);
  }

  py::list constraints = record_list(json_obj, "constraints");
  std::size_t position = 0;
  for (py::handle record : constraints) {
    // position counts records from 1, so the first record appears as 'Constraint record 1' in
    // error texts.
    ++position;
    require_map(record, "A constraint record");
    // name is converted to a ConstraintName member here, so constraint_class can match it by
    // identity.
    py::object name = globals("ConstraintName")(record.attr("get")("name"));
    // The id labels the constraint's column of flags and the kind picks its group: values
    // of any other shape are refused here, naming the record.
    const std::string which =
        "Constraint record " + std::to_string(position) + " (" + vmp::str(name.attr("value")) + ")";
    py::object id = record.attr("get")("id");
    // id must be a str; a number or None is refused before any constraint object is made.
    if (!PyUnicode_Check(id.ptr()))
      vmp::raise_value_error(which + ": \"id\" must be a text, not " + vmp::drift::describe(id));
    py::object kind = record.attr("get")("kind");
    // kind is accepted when it equals the value of any ConstraintKind member.
    bool known_kind = false;
    for (py::handle member : globals("ConstraintKind")) {
      py::object value = member.attr("value");
      known_kind = known_kind || value.equal(kind);
    }
    if (!known_kind)
      vmp::raise_value_error(which + " '" + vmp::str(id) +
                             "': \"kind\" must be one of the constraint kinds, not " +
                             vmp::drift::describe(kind));
    // The new constraint reads its own record, and add_ctr keeps it only if its constraint_learned
    // is truthy afterwards.
    py::object constraint = constraint_class(name)();
    constraint.attr("from_json")(record);
    self.attr("add_ctr")(constraint);
  }
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "uuid", "uuid");
  vmp::bind_names(m, "collections.abc", {"Mapping"});
  vmp::drift::bind_kind_classes(m);
  vmp::bind_names(m, kConstants, {"ColumnType", "ConstraintKind", "ConstraintName"});
}

void define_set(py::module_& m) {
  vmp::ClassBuilder(m, "TableConstraintSet")
      .attr("__doc__", py::str("Columns and learned drift constraints of one training table."))
      .method("__init__", &init)
      .method("add_ctr", &add_ctr, py::arg("ct"))
      .method("del_ctr", &del_ctr, py::arg("id"))
      .method("add_cl", &add_cl, py::arg("cl"))
      .method("del_cl", &del_cl, py::arg("name"))
      .method("single_column_constraints", &single_column_constraints)
      .method("two_column_constraints", &two_column_constraints)
      .method("get_categorical_frequency_constraints", &categorical_frequency)
      .method("get_numeric_bounds_constraints", &numeric_bounds)
      .method("get_catcat_frequency_constraints", &catcat_frequency)
      .method("get_catnum_bounds_constraints", &catnum_bounds)
      .method("get_constraints_for_column", &constraints_for_column, py::arg("column"))
      .method("get_constraints_for_name", &constraints_for_name, py::arg("name"))
      .method("to_json", &to_json)
      .method("from_json", &from_json, py::arg("json_obj"))
      .build();
}

}  // namespace

PYBIND11_MODULE(entity, m) {
  globals.bind(m);
  bind_imports(m);
  define_set(m);
}
