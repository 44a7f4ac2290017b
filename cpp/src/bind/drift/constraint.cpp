// Shared pieces of the drift constraint kinds (see vmp/bind/drift/constraint.hpp).
#include "vmp/bind/drift/constraint.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vmp/bind/drift/payload.hpp"
#include "vmp/frames.hpp"
#include "vmp/py.hpp"

namespace vmp {
namespace drift {

// Python module paths that the constraint kinds import from on demand; each helper below imports
// by one of these names.
const char* const kConstantsModule = "vantel_metrics_plugin.metrics.drift.impl.util.constants";
const char* const kUtilsModule = "vantel_metrics_plugin.metrics.drift.impl.util.constraint_utils";
const char* const kBaseModule =
    "vantel_metrics_plugin.metrics.drift.impl.constraints.table_constraint";
const char* const kRangeModule = "vantel_metrics_plugin.metrics.drift.impl.constraints.user_range";
// Alias of the count column that grouped_counts adds after the key columns.
const char* const kCountColumn = "__drift_group_count__";

// Imported each time it is called rather than held in a static.
py::object base_class() { return vmp::import_attr(kBaseModule, "TableConstraint"); }

// Looks up the given members of ConstraintName and ConstraintKind by name and runs the base class
// initialiser with them, so a kind's constructor only names its two enum members.
void init_constraint(py::handle self, const char* name_member, const char* kind_member) {
  py::object name = vmp::import_attr(kConstantsModule, "ConstraintName").attr(name_member);
  py::object kind = vmp::import_attr(kConstantsModule, "ConstraintKind").attr(kind_member);
  base_class().attr("__init__")(self, name, kind);
}

// Takes the columns as an argument, so a kind can record a different column list than
// `self.columns`; name and kind go in as their enum values.
py::dict constraint_record(py::handle self, py::object columns) {
  py::dict out;
  out["name"] = self.attr("name").attr("value");
  out["id"] = self.attr("id");
  out["kind"] = self.attr("kind").attr("value");
  out["columns"] = columns;
  out["content"] = self.attr("content");
  return out;
}

// Clears the existing content in place, so anything already holding that dict sees it emptied; a
// fresh dict is attached only when the content is None.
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

namespace {

// Frame attribute that holds the counts prepared for the frame: key tuple -> list of rows.
const char* const kPreparedCounts = "_drift_prepared_counts";

py::list spark_cols(py::list names) {
  py::list cols;
  for (py::handle name : names) cols.append(vmp::spark_col(name));
  return cols;
}

// `frame.groupBy(*keys).agg(count(*) as kCountColumn)`, the keys taken literally.
py::object grouped_counts(py::handle frame, py::list keys) {
  py::object F = vmp::import("pyspark.sql.functions");
  py::object count = F.attr("count")(F.attr("lit")(1)).attr("alias")(kCountColumn);
  return vmp::call(frame.attr("groupBy"), py::tuple(spark_cols(keys))).attr("agg")(count);
}

}  // namespace

// Rows come back as tuples of the key values in the order of `keys`, then the count. A dict
// prepared by prepare_grouped_counts answers without running Spark; the list is copied so callers
// cannot alter the prepared one.
py::list collect_grouped_counts(py::handle frame, py::list keys) {
  py::object prepared = py::getattr(frame, kPreparedCounts, py::none());
  py::tuple key(keys);
  if (py::isinstance<py::dict>(prepared) &&
      py::reinterpret_borrow<py::dict>(prepared).contains(key))
    return py::list(prepared[key]);
  py::list rows;
  for (py::handle row : grouped_counts(frame, keys).attr("collect")())
    rows.append(py::tuple(py::reinterpret_borrow<py::object>(row)));
  return rows;
}

// One pass for all key sets: every row becomes one record per key set, and the records are
// counted by set and keys. A record holds its set number and a field per (type, position in the
// set): the set's keys in theirs, the other fields null. Records stay as narrow as the types
// the sets use, however many columns they cover.
void prepare_grouped_counts(py::handle frame, py::list key_sets) {
  // Empty and repeated key sets are dropped, keeping first-appearance order, so each remaining set
  // gets one set number and one record.
  py::list sets;
  for (py::handle set : key_sets) {
    py::tuple key(py::reinterpret_borrow<py::object>(set));
    if (py::len(key) == 0 || vmp::contains(sets, key)) continue;
    sets.append(key);
  }
  if (py::len(sets) == 0) return;
  py::object F = vmp::import("pyspark.sql.functions");
  py::object col = F.attr("col");
  py::object schema = frame.attr("schema");
  // Sets share a field when they have the same type at the same position. Example: (a string, b
  // int) and (c string) give fields 0 for ("string", 0) and 1 for ("int", 1), and the second set
  // reuses field 0.
  py::dict slot_of;     // (type text, position) -> field number
  py::list slot_nulls;  // per field: a null of its type
  std::vector<std::vector<std::size_t>> set_slots;
  for (py::handle set : sets) {
    std::vector<std::size_t> slots;
    std::size_t i = 0;
    for (py::handle name : set) {
      py::object type = schema[name].attr("dataType");
      py::tuple slot = py::make_tuple(type.attr("simpleString")(), py::int_(i++));
      if (!slot_of.contains(slot)) {
        slot_of[slot] = py::int_(py::len(slot_nulls));
        slot_nulls.append(F.attr("lit")(py::none()).attr("cast")(type));
      }
      slots.push_back(slot_of[slot].cast<std::size_t>());
    }
    set_slots.push_back(std::move(slots));
  }
  // Each record starts from typed nulls in every field, so all records in the array share one
  // struct type.
  const std::size_t n_slots = py::len(slot_nulls);
  py::list records;
  py::dict prepared;
  for (std::size_t s = 0; s < py::len(sets); ++s) {
    py::tuple set = sets[s];
    py::list fields(n_slots);
    for (std::size_t j = 0; j < n_slots; ++j) fields[j] = slot_nulls[j];
    for (std::size_t i = 0; i < set_slots[s].size(); ++i)
      fields[set_slots[s][i]] = col(column_ref(set[i]));
    py::list named;
    named.append(F.attr("lit")(py::int_(s)).attr("alias")("s"));
    for (std::size_t j = 0; j < n_slots; ++j)
      named.append(fields[j].attr("alias")(py::str("k{}").format(j)));
    records.append(vmp::call(F.attr("struct"), py::tuple(named)));
    // Every set gets an entry even if no row produces one, so an empty frame still yields an empty
    // list instead of falling back to Spark.
    prepared[set] = py::list();
  }
  // explode turns each input row into one row per key set.
  py::object exploded = frame.attr("select")(
      F.attr("explode")(vmp::call(F.attr("array"), py::tuple(records))).attr("alias")("g"));
  // Grouping on the set number keeps equal key values from different sets apart even when they
  // share fields.
  py::list group_keys;
  group_keys.append(col("g.s"));
  for (std::size_t j = 0; j < n_slots; ++j) group_keys.append(col(py::str("g.k{}").format(j)));
  py::object counted = vmp::call(exploded.attr("groupBy"), py::tuple(group_keys))
                           .attr("agg")(F.attr("count")(F.attr("lit")(1)));
  // A counted row is (set number, every field..., count); only the set's own fields are picked, in
  // its key order. For the second set above, that gives (field 0, count).
  for (py::handle row : counted.attr("collect")()) {
    py::tuple values(py::reinterpret_borrow<py::object>(row));
    const std::size_t s = values[0].cast<std::size_t>();
    const std::vector<std::size_t>& slots = set_slots.at(s);
    py::tuple out(slots.size() + 1);
    for (std::size_t i = 0; i < slots.size(); ++i) out[i] = values[1 + slots[i]];
    out[slots.size()] = values[py::len(values) - 1];
    prepared[sets[s]].cast<py::list>().append(out);
  }
  // Merging into an existing dict replaces entries for key sets prepared again and keeps the
  // others.
  py::object existing = py::getattr(frame, kPreparedCounts, py::none());
  if (py::isinstance<py::dict>(existing)) {
    existing.attr("update")(prepared);
  } else {
    py::setattr(frame, kPreparedCounts, prepared);
  }
}

// After this, collect_grouped_counts queries Spark again.
void release_grouped_counts(py::handle frame) {
  if (py::hasattr(frame, kPreparedCounts)) py::delattr(frame, kPreparedCounts);
}

// Columns are aliased c0, c1, ... by position, and the pandas columns are set back to `names`
// afterwards, so the result keeps the order of `names`.
py::object numeric_summary(py::handle frame, py::list names, bool finite_only) {
  py::object F = vmp::import("pyspark.sql.functions");
  py::object infinity = F.attr("lit")(std::numeric_limits<double>::infinity());
  py::object null_type = vmp::import_attr("pyspark.sql.types", "NullType");
  py::object schema = frame.attr("schema");
  py::list values;
  std::size_t i = 0;
  for (py::handle name : names) {
    py::object value = F.attr("col")(column_ref(name));
    // A column of nulls only has no numeric type: Spark's summary would leave it out.
    if (py::isinstance(schema[name].attr("dataType"), null_type))
      value = value.attr("cast")("double");
    // When finite_only is set, NaN and ±infinity become null, so Spark's summary leaves them out
    // of count, min, max and the quantiles.
    if (finite_only) {
      py::object finite = F.attr("isnan")(value).attr("__invert__")().attr("__and__")(
          F.attr("abs")(value).attr("__ne__")(infinity));
      value = F.attr("when")(finite, value);
    }
    values.append(value.attr("alias")(py::str("c{}").format(i++)));
  }
  py::object selected = vmp::call(frame.attr("select"), py::tuple(values));
  // Rows of the summary (count, min, 25%, ...) become the index, and every value is turned into
  // float64.
  py::object summary = vmp::spark_to_pandas(selected.attr("summary")())
                           .attr("set_index")("summary")
                           .attr("astype")(py::str("float64"));
  py::setattr(summary, "columns", py::list(names));
  return summary;
}

// Adds rows width, iqr, bin_width, bins and expected to each column. bin_width is a third of the
// Freedman–Diaconis width. Example: count 1000, IQR 10, range 100 give bin_width 2/3, bins 150 and
// expected round(1000/1500) = 1.
py::object finite_summaries(py::handle frame, py::list names) {
  py::object summary = numeric_summary(frame, names, true);
  for (py::handle name : names) {
    py::object s = summary[name];
    const double count = python_float(s[py::str("count")]);
    const double width = python_float(s[py::str("max")]) - python_float(s[py::str("min")]);
    const double iqr = python_float(s[py::str("75%")]) - python_float(s[py::str("25%")]);
    // An IQR of 0 makes bin_width 0, so bins is infinite, or NaN when the range is also 0.
    const double bin_width = (2 * iqr / std::pow(count, 1.0 / 3)) / 3;
    const double bins = width / bin_width;
    py::dict derived;
    derived["width"] = width;
    derived["iqr"] = iqr;
    derived["bin_width"] = bin_width;
    derived["bins"] = bins;
    derived["expected"] = std::nearbyint(count / (10 * bins));
    for (auto item : derived) summary.attr("loc")[py::make_tuple(item.first, name)] = item.second;
  }
  return summary;
}

// Only None and float NaN count as missing, floats including subclasses of Python float.
bool is_missing(py::handle value) {
  if (value.is_none()) return true;
  return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
}

// Accepts an array with tolist or any iterable. Example: edges [0, 1, 3] give (0, 1) and (1, 3);
// fewer than two edges give an empty list.
py::list bucket_pairs(py::handle splits) {
  py::list edges = py::hasattr(splits, "tolist")
                       ? py::list(splits.attr("tolist")())
                       : py::list(py::reinterpret_borrow<py::object>(splits));
  py::list out;
  for (std::size_t i = 0; i + 1 < py::len(edges); ++i)
    out.append(py::make_tuple(edges[i], edges[i + 1]));
  return out;
}

// Drops rows whose bucket field is None or equals n_buckets, then sorts the rest by tuple order.
py::list bucket_rows(py::list rows, std::size_t bucket, std::size_t n_buckets) {
  py::list kept;
  for (py::handle row : rows) {
    py::object index = py::reinterpret_borrow<py::tuple>(row)[bucket];
    if (index.is_none() || index.cast<double>() == static_cast<double>(n_buckets)) continue;
    kept.append(row);
  }
  kept.attr("sort")();
  return kept;
}

// Truncates toward zero, so 2.7 gives bucket 2. A negative index or one at or past n_buckets
// raises IndexError.
std::size_t bucket_at(double index, std::size_t n_buckets) {
  const auto b = static_cast<std::size_t>(index);
  if (index < 0 || b >= n_buckets) {
    PyErr_SetString(PyExc_IndexError, "bucket index out of range of the column's histogram");
    throw py::error_already_set();
  }
  return b;
}

// Numeric columns come from float_values; any other dtype goes through pandas' astype to float64,
// which raises for values it cannot convert.
py::array_t<double, py::array::c_style | py::array::forcecast> float_array(py::handle series) {
  py::object values = float_values(series);
  if (values.is_none()) values = series.attr("astype")(py::str("float64")).attr("to_numpy")();
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
}

// Columns are set before generate_id runs.
void assign_columns(py::handle self, py::list columns) {
  py::setattr(self, "columns", columns);
  self.attr("generate_id")();
}

// Records the pair both as attributes and in the cleared content, with columns [source, target],
// and returns the content so the caller can add learned entries.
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

// Each kind class is bound from its own module under the constraints package.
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

// Calls the base class's from_json directly, so it runs even when the subclass overrides it.
void base_from_json(py::object self, py::object json_obj) {
  base_class().attr("from_json")(self, json_obj);
}

// With no content, both columns become None. Otherwise a missing key also yields None through
// `get`.
void read_pair_columns(py::handle self) {
  py::object content = self.attr("content");
  bool has = !content.is_none();
  // Content of another JSON type is named with the constraint, not left to fail on `get`.
  if (has) content = require_map(self, content, "its content");
  py::setattr(self, "source_column", has ? content.attr("get")("source_column") : py::none());
  py::setattr(self, "target_column", has ? content.attr("get")("target_column") : py::none());
}

// Lists and dicts are given by type only, for example "a list". Other values show their repr cut
// to 60 characters (57 plus "..."), for example "'abc' (str)".
std::string describe(py::handle value) {
  std::string type = vmp::type_name(value);
  if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())) return "a " + type;
  std::string text = vmp::str(py::repr(value));
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text + " (" + type + ")";
}

// Example message: Drift constraint 'c1' (numeric_bounds): its columns must be a list, not a dict.
// An id that is not a text is shown through describe.
void raise_bad_record(py::handle self, const std::string& problem) {
  py::object id = py::getattr(self, "id", py::none());
  py::object name = py::getattr(self, "name", py::none());
  std::string label = py::isinstance<py::str>(id) ? "'" + vmp::str(id) + "'" : describe(id);
  std::string kind =
      py::hasattr(name, "value") ? vmp::str(name.attr("value")) : vmp::str(py::repr(name));
  vmp::raise_value_error("Drift constraint " + label + " (" + kind + "): " + problem);
}

// PyDict_Check also accepts dict subclasses.
py::dict require_map(py::handle self, py::handle value, const std::string& what) {
  if (!PyDict_Check(value.ptr()))
    raise_bad_record(self, what + " must be a map, not " + describe(value));
  return py::reinterpret_borrow<py::dict>(value);
}

py::list require_list(py::handle self, py::handle value, const std::string& what) {
  if (!PyList_Check(value.ptr()))
    raise_bad_record(self, what + " must be a list, not " + describe(value));
  return py::reinterpret_borrow<py::list>(value);
}

// bool is refused even though it is an int subclass. NaN and infinities are refused too.
double require_number(py::handle self, py::handle value, const std::string& what) {
  PyObject* o = value.ptr();
  double d = 0.0;
  if (PyFloat_Check(o)) {
    d = PyFloat_AS_DOUBLE(o);
  } else if (PyLong_Check(o) && !PyBool_Check(o)) {
    d = PyLong_AsDouble(o);
    // An int too large for a double becomes HUGE_VAL, so it fails the finiteness check with the
    // same message as an infinity.
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      d = HUGE_VAL;
    }
  } else {
    raise_bad_record(self, what + " must be a number, not " + describe(value));
  }
  if (!std::isfinite(d))
    raise_bad_record(self, what + " must be a finite number, not " + describe(value));
  return d;
}

namespace {

py::dict content_map(py::handle self) {
  return require_map(self, self.attr("content"), "its content");
}

}  // namespace

// A missing key raises KeyError naming the key, as a dict lookup would. Content that is not a map
// is reported through raise_bad_record first.
py::object content_entry(py::handle self, const char* key) {
  py::dict content = content_map(self);
  py::str name(key);
  if (!content.contains(name)) {
    PyErr_SetObject(PyExc_KeyError, name.ptr());
    throw py::error_already_set();
  }
  return content[name];
}

// Checks the list type, then the exact count (for example, "it needs 2 columns, not 3"), then that
// every name is a str.
py::list require_columns(py::handle self, std::size_t count) {
  py::list columns = require_list(self, self.attr("columns"), "its columns");
  if (py::len(columns) != count)
    raise_bad_record(self, "it needs " + std::to_string(count) +
                               (count == 1 ? " column" : " columns") + ", not " +
                               std::to_string(py::len(columns)));
  for (py::handle c : columns)
    if (!PyUnicode_Check(c.ptr()))
      raise_bad_record(self, "a column name must be a text, not " + describe(c));
  return columns;
}

}  // namespace drift
}  // namespace vmp
