// The drifted-transactions table schema: typed columns, the constraint bitmap, its document
// and its generation from a constraint set.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// kConstants is the module supplying ConstraintName and DriftTableColumnType. kSchema is the class
// name used both to build the schema class and to reach its private helper.
const char* const kConstants = "vantel_metrics_plugin.metrics.drift.impl.util.constants";
const char* const kSchema = "DriftedTransactionsSchema";

vmp::ModuleGlobals globals;

bool equals(py::handle a, py::handle b) {
  // This is Python's == comparison. A result of -1 means the comparison raised, and that error is
  // passed on.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// ---------------------------------------------------------------------------------------
// TableColumn

void column_init(py::object self, py::object name, py::object col_type, py::object length,
                 py::object not_null, py::object unique, py::object default_value) {
  // Only the name's type is checked; the other fields are stored as given.
  vmp::check_arg(name, "name", "str");
  self.attr("name") = name;
  self.attr("type") = col_type;
  self.attr("length") = length;
  self.attr("not_null") = not_null;
  self.attr("unique") = unique;
  self.attr("default_value") = default_value;
}

// The result has the shape {name: {"type", "not_null", "unique"}}. "length" and "default" are
// added only when they are not None, and the type is written through its .value.
py::dict column_to_json(py::object self) {
  py::dict record;
  record["type"] = self.attr("type").attr("value");
  record["not_null"] = self.attr("not_null");
  record["unique"] = self.attr("unique");
  py::object length = self.attr("length");
  if (!length.is_none()) record["length"] = length;
  py::object default_value = self.attr("default_value");
  if (!default_value.is_none()) record["default"] = default_value;
  py::dict out;
  out[self.attr("name")] = record;
  return out;
}

// The name is not read here but comes from the constructor. Any key that json_obj lacks becomes
// None through get.
void column_from_json(py::object self, py::object json_obj) {
  py::object get = json_obj.attr("get");
  self.attr("type") = globals("DriftTableColumnType")(get("type"));
  self.attr("length") = get("length");
  self.attr("not_null") = get("not_null");
  self.attr("unique") = get("unique");
  self.attr("default_value") = get("default");
}

// ---------------------------------------------------------------------------------------
// DriftedTransactionsSchema

// A limit below one leaves no room for an id in a bitmap column (and never ends the split).
py::object whole_limit(py::object value) {
  // bool is rejected even though it counts as Integral. Integral values and floats with no
  // fraction become int, so 5.0 gives 5. The values 5.5, "5", True and 0 all raise.
  bool whole = false;
  if (!PyBool_Check(value.ptr())) {
    if (py::isinstance(value, globals("Integral"))) {
      value = py::int_(value);
      whole = true;
    } else if (PyFloat_Check(value.ptr()) && value.attr("is_integer")().cast<bool>()) {
      value = py::int_(value);
      whole = true;
    }
  }
  if (whole) {
    int r = PyObject_RichCompareBool(value.ptr(), py::int_(1).ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    if (r == 1) return value;
  }
  vmp::raise_value_error("max_constraints_per_column must be a whole number of at least 1, got " +
                         vmp::str(py::repr(value)) + ".");
}

void schema_init(py::object self, py::object max_constraints_per_column) {
  // The limit is checked before any field is set, and id stays None until generate runs.
  py::object limit = whole_limit(max_constraints_per_column);
  self.attr("id") = py::none();
  self.attr("max_constraints_per_column") = limit;
  self.attr("columns") = py::list();
  self.attr("bitmap") = py::dict();
}

// Fixed columns after the record id and timestamp, in table order.
struct FixedColumn {
  const char* name;
  const char* type;
  int length;  // 0: none
  bool not_null;
  bool has_default;
};
// generate appends these columns in this order, and check_record_columns reserves their names.
const FixedColumn kFixedColumns[] = {
    {"constraints_generation_id", "STRING", 40, true, false},
    {"run_id", "STRING", 40, true, false},
    {"is_model_drift", "BOOLEAN", 0, true, true},
    {"drift_model_confidence", "FLOAT", 0, false, false},
    {"is_data_drift", "BOOLEAN", 0, true, true},
};

// The four names in generation order, with the set query and the fill method of each.
struct BitmapGroup {
  // member names a ConstraintName entry, and query is the constraint-set method that returns that
  // group's constraints keyed by id. fill names the schema method generated for the group.
  const char* member;
  const char* query;
  const char* fill;
};
const BitmapGroup kGroups[] = {
    {"CATEGORICAL_FREQUENCY_CONSTRAINT", "get_categorical_frequency_constraints",
     "set_categorical_frequency_constraints"},
    {"NUMERIC_BOUNDS_CONSTRAINT", "get_numeric_bounds_constraints",
     "set_numeric_bounds_constraints"},
    {"CAT_CAT_FREQUENCY_CONSTRAINT", "get_catcat_frequency_constraints",
     "set_catcat_frequency_constraints"},
    {"CAT_NUM_BOUNDS_CONSTRAINT", "get_catnum_bounds_constraints", "set_catnum_bounds_constraints"},
};

py::object make_column(py::object name, const char* type, py::object length, bool not_null,
                       bool unique, py::object default_value) {
  py::object col_type = globals("DriftTableColumnType").attr(type);
  py::dict kwargs;
  kwargs["length"] = length;
  kwargs["not_null"] = py::bool_(not_null);
  kwargs["unique"] = py::bool_(unique);
  kwargs["default_value"] = default_value;
  return vmp::call(globals("TableColumn"), py::make_tuple(name, col_type), kwargs);
}

// Whether `count` ids fit in one bitmap column. The limit can be larger than any machine
// integer, so it is narrowed only once it is known to be below a count.
bool fits_one_column(py::ssize_t count, py::handle limit) {
  // For example, a count of 3 against a limit of 10**30 fits without the limit ever being cast.
  int r = PyObject_RichCompareBool(py::int_(count).ptr(), limit.ptr(), Py_LE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Names of the bitmap columns of one constraint name holding `count` ids.
py::list bitmap_names(py::object value, py::ssize_t count, py::object limit) {
  // The ids that fit get one name, the bare value. Otherwise each limit-sized share gets its own
  // name, value_000, value_001 and so on: 2500 ids with a limit of 1000 leave 2500, 1500 and 500
  // remaining, giving three names. A count of 0 fits as long as the limit is at least 1.
  py::list names;
  if (!fits_one_column(count, limit)) {
    long long max = limit.cast<long long>();
    long long remaining = count;
    for (long long index = 0; remaining > 0; ++index, remaining -= max) {
      names.append(py::str("{}_{:03d}").format(value, index));
    }
  } else {
    names.append(value);
  }
  return names;
}

void set_constraints_helper(py::object self, py::object constraint_name, py::object constraints) {
  py::ssize_t count = py::len(constraints);
  py::object limit = self.attr("max_constraints_per_column");
  py::object value = constraint_name.attr("value");
  py::list names = bitmap_names(value, count, limit);
  py::object columns = self.attr("columns");
  // Each bitmap column is a nullable STRING whose length is the limit itself.
  for (py::handle name : names) {
    columns.attr("append")(make_column(py::reinterpret_borrow<py::object>(name), "STRING", limit,
                                       false, false, py::none()));
  }
  py::object bitmap = self.attr("bitmap");
  py::list ids = py::list(constraints.attr("keys")());
  // With no constraints there is still one column, and an empty list is stored under the bare
  // name.
  if (py::len(ids) == 0) {
    bitmap[value] = py::list();
    return;
  }
  py::ssize_t n = py::len(ids);
  // Slices follow the same split as bitmap_names, so slot k lands under the k-th name: 2500 ids
  // with a limit of 1000 give ids 0–999, 1000–1999 and 2000–2499 under _000, _001 and _002.
  py::ssize_t step = fits_one_column(n, limit) ? n : limit.cast<py::ssize_t>();
  py::ssize_t slot = 0;
  for (py::ssize_t start = 0; start < n; start += step, ++slot) {
    py::ssize_t stop = std::min(n, start + step);
    py::list slice;
    for (py::ssize_t i = start; i < stop; ++i) slice.append(ids[i]);
    bitmap[names[slot]] = slice;
  }
}

void fill(py::object self, py::object constraint_set, const BitmapGroup& group) {
  // Without a constraint set each group gets an empty map, so every group still has one empty
  // bitmap column.
  py::object constraints =
      constraint_set.is_none() ? py::dict() : constraint_set.attr(group.query)();
  // The helper is reached as the class's private method through vmp::private_op and is given the
  // group's ConstraintName member.
  vmp::private_op(self, kSchema, "set_constraints_helper")(
      globals("ConstraintName").attr(group.member), constraints);
}

// Record columns may not share a name with each other or with a generated column.
void check_record_columns(py::object self, py::object record_id, py::object timestamp,
                          bool has_timestamp, py::object constraint_set) {
  // taken lists every name generate adds besides the record columns: the five fixed columns and
  // each bitmap name, built from the same counts and limit as the fill step.
  py::list taken;
  for (const FixedColumn& c : kFixedColumns) taken.append(py::str(c.name));
  py::object limit = self.attr("max_constraints_per_column");
  for (const BitmapGroup& group : kGroups) {
    py::ssize_t count = constraint_set.is_none() ? 0 : py::len(constraint_set.attr(group.query)());
    py::object value = globals("ConstraintName").attr(group.member).attr("value");
    for (py::handle name : bitmap_names(value, count, limit)) taken.append(name);
  }
  auto check = [&](py::object name, const char* role) {
    for (py::handle other : taken) {
      if (equals(name, other)) {
        vmp::raise_value_error(std::string(role) + " '" + vmp::str(name) +
                               "' has the name of a column of the drifted-transactions schema.");
      }
    }
  };
  // The two record columns must differ from each other as well as from every generated name.
  if (has_timestamp && equals(record_id, timestamp)) {
    vmp::raise_value_error("Record timestamp column '" + vmp::str(timestamp) +
                           "' has the same name as the record id column.");
  }
  check(record_id, "Record id column");
  if (has_timestamp) check(timestamp, "Record timestamp column");
}

void generate(py::object self, py::object record_id_column, py::object record_timestamp_column,
              py::object constraint_set) {
  vmp::check_arg(record_id_column, "record_id_column", "str");
  vmp::check_arg(record_timestamp_column, "record_timestamp_column", "str");
  // None or an empty text means the table has no timestamp column.
  bool has_timestamp = !record_timestamp_column.is_none() && py::len(record_timestamp_column) > 0;
  // All name checks run before id or columns change, so a rejected call leaves the schema as it
  // was.
  check_record_columns(self, record_id_column, record_timestamp_column, has_timestamp,
                       constraint_set);

  // A schema built without a constraint set gets a fresh random uuid4 id.
  self.attr("id") =
      constraint_set.is_none() ? globals("uuid").attr("uuid4")() : constraint_set.attr("id");
  py::object columns = self.attr("columns");
  // The record id is the only column generate marks unique: a not-null STRING of length 1024.
  columns.attr("append")(
      make_column(record_id_column, "STRING", py::int_(1024), true, true, py::none()));
  if (has_timestamp) {
    columns.attr("append")(
        make_column(record_timestamp_column, "TIMESTAMP", py::none(), true, false, py::none()));
  }
  for (const FixedColumn& c : kFixedColumns) {
    py::object length = c.length ? py::object(py::int_(c.length)) : py::object(py::none());
    py::object default_value =
        c.has_default ? py::object(py::bool_(false)) : py::object(py::none());
    columns.attr("append")(
        make_column(py::str(c.name), c.type, length, c.not_null, false, default_value));
  }
  // The fill methods are called by name on self in kGroups order, so the bitmap columns follow the
  // fixed ones group by group.
  for (const BitmapGroup& group : kGroups) self.attr(group.fill)(constraint_set);
}

py::dict schema_to_json(py::object self) {
  py::dict columns;
  // Each column's one-entry dict is merged into a single map keyed by column name.
  for (py::handle column : self.attr("columns")) {
    py::dict entry = column.attr("to_json")();
    for (auto kv : entry) columns[kv.first] = kv.second;
  }
  py::dict doc;
  // str() turns a uuid id into text, and from_json stores that text back unchanged.
  doc["id"] = py::str(self.attr("id"));
  doc["columns"] = columns;
  doc["bitmap"] = self.attr("bitmap");
  return doc;
}

void schema_from_json(py::object self, py::object json_obj) {
  py::object get = json_obj.attr("get");
  self.attr("id") = get("id");
  py::object columns = self.attr("columns");
  // Columns are rebuilt from the name-keyed map and appended to the current list, and the bitmap
  // is taken as stored.
  for (py::handle item : get("columns").attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object column = globals("TableColumn")(kv[0]);
    column.attr("from_json")(kv[1]);
    columns.attr("append")(column);
  }
  self.attr("bitmap") = get("bitmap");
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "uuid", "uuid");
  vmp::bind_names(m, "numbers", {"Integral"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.drift.impl.constraints.entity",
                  {"TableConstraintSet"});
  vmp::bind_names(m, kConstants, {"ConstraintName", "DriftTableColumnType"});
}

void define_classes(py::module_& m) {
  vmp::ClassBuilder(m, "TableColumn")
      .attr("__doc__", py::str("One column of the drifted-transactions table."))
      .method("__init__", &column_init, py::arg("name"), py::arg("col_type") = py::none(),
              py::arg("length") = py::none(), py::arg("not_null") = false,
              py::arg("unique") = false, py::arg("default_value") = py::none())
      .method("to_json", &column_to_json)
      .method("from_json", &column_from_json, py::arg("json_obj"))
      .build();

  vmp::ClassBuilder schema(m, kSchema);
  schema.attr("__doc__", py::str("Layout of the drifted-transactions table and its bitmap."))
      .method("__init__", &schema_init, py::arg("max_constraints_per_column") = 1000000)
      .method("generate", &generate, py::arg("record_id_column"),
              py::arg("record_timestamp_column") = py::none(),
              py::arg("constraint_set") = py::none())
      .private_method("set_constraints_helper", &set_constraints_helper, py::arg("constraint_name"),
                      py::arg("constraints"));
  // Each group gets one public method named by its fill entry. The lambda keeps a pointer into
  // kGroups, a static array that lasts for the whole program.
  for (const BitmapGroup& group : kGroups) {
    const BitmapGroup* grp = &group;
    schema.method(
        group.fill,
        [grp](py::object self, py::object constraint_set) { fill(self, constraint_set, *grp); },
        py::arg("constraint_set"));
  }
  schema.method("to_json", &schema_to_json)
      .method("from_json", &schema_from_json, py::arg("json_obj"))
      .build();
}

}  // namespace

PYBIND11_MODULE(schema, m) {
  // globals is bound first, then the imported names, then the classes that look up both.
  globals.bind(m);
  bind_imports(m);
  define_classes(m);
}
