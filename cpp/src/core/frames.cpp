// Conversions between Spark and pandas frames (see vmp/frames.hpp).
#include "vmp/frames.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vmp/py.hpp"
#include "vmp/recursion_guard.hpp"

namespace vmp {
namespace {

const char* const kArrowEnabled = "spark.sql.execution.arrow.pyspark.enabled";
const char* const kArrowFallback = "spark.sql.execution.arrow.pyspark.fallback.enabled";

// Arrow is a setting of the whole session, so overlapping conversions on one session share it:
// the first one in saves the caller's values and sets the mode, the last one out restores the
// saved values. A conversion that needs the other mode waits until the session is free.
// The registry lives in pybind11's shared data, so every module of the process sees the same
// one (the glue is linked into each module separately).
struct SessionUse {
  bool arrow = false;
  bool ready = false;  // the mode is in place
  int users = 0;
  std::optional<std::string> saved_enabled, saved_fallback;
};

struct SessionRegistry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<PyObject*, SessionUse> uses;  // every user holds a reference to its key
};

SessionRegistry& registry() {
  const char* const name = "vmp.frames.session_registry.v1";
  void* shared = py::get_shared_data(name);
  if (!shared) shared = py::set_shared_data(name, new SessionRegistry());  // lives for the process
  return *static_cast<SessionRegistry*>(shared);
}

std::optional<std::string> read_setting(py::handle conf, const char* key) {
  py::object value = conf.attr("get")(key, py::none());
  if (value.is_none()) return std::nullopt;
  return py::str(value).cast<std::string>();
}

void write_setting(py::handle conf, const char* key, const std::optional<std::string>& value) {
  if (value)
    conf.attr("set")(key, *value);
  else
    conf.attr("unset")(key);
}

class SessionArrowMode {
 public:
  SessionArrowMode(py::object session, bool arrow) : session_(std::move(session)) {
    SessionRegistry& reg = registry();
    bool first = false;
    {
      py::gil_scoped_release nogil;
      std::unique_lock<std::mutex> lock(reg.mutex);
      reg.changed.wait(lock, [&] {
        auto it = reg.uses.find(session_.ptr());
        return it == reg.uses.end() || (it->second.ready && it->second.arrow == arrow);
      });
      SessionUse& use = reg.uses[session_.ptr()];
      first = use.users++ == 0;
      if (first) use.arrow = arrow;
    }
    if (!first) return;
    try {
      py::object conf = session_.attr("conf");
      std::optional<std::string> enabled = read_setting(conf, kArrowEnabled);
      std::optional<std::string> fallback = read_setting(conf, kArrowFallback);
      conf.attr("set")(kArrowEnabled, arrow ? "true" : "false");
      // Our own fallback takes over where Arrow fails, so Spark's must not hide the failure.
      conf.attr("set")(kArrowFallback, "false");
      finish_entry(std::move(enabled), std::move(fallback));
    } catch (...) {
      release();
      throw;
    }
  }

  ~SessionArrowMode() {
    if (!left_) {
      try {
        leave();
      } catch (...) {
        // Restoring failed while another error is on its way out; that one is reported.
      }
    }
  }

  SessionArrowMode(const SessionArrowMode&) = delete;
  SessionArrowMode& operator=(const SessionArrowMode&) = delete;

  // Ends this conversion's use; the last user restores the caller's settings.
  void leave() {
    if (left_) return;
    left_ = true;
    SessionRegistry& reg = registry();
    std::optional<std::string> enabled, fallback;
    bool last = false;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(reg.mutex);
      SessionUse& use = reg.uses.at(session_.ptr());
      last = --use.users == 0;
      if (last) {
        use.ready = false;
        enabled = use.saved_enabled;
        fallback = use.saved_fallback;
      }
    }
    if (!last) return;
    try {
      py::object conf = session_.attr("conf");
      write_setting(conf, kArrowEnabled, enabled);
      write_setting(conf, kArrowFallback, fallback);
    } catch (...) {
      release();
      throw;
    }
    release();
  }

 private:
  void finish_entry(std::optional<std::string> enabled, std::optional<std::string> fallback) {
    SessionRegistry& reg = registry();
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(reg.mutex);
      SessionUse& use = reg.uses.at(session_.ptr());
      use.saved_enabled = std::move(enabled);
      use.saved_fallback = std::move(fallback);
      use.ready = true;
    }
    reg.changed.notify_all();
  }

  // Drops the session's entry (after the first user failed to set it up, or the last left).
  void release() {
    left_ = true;
    SessionRegistry& reg = registry();
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(reg.mutex);
      reg.uses.erase(session_.ptr());
    }
    reg.changed.notify_all();
  }

  py::object session_;  // keeps the registry's key alive while this use lasts
  bool left_ = false;
};

// `[:, position]` of `iloc`.
py::slice every_row() { return py::slice(py::none(), py::none(), py::none()); }

// Column types Arrow hands to pandas as the row path does (after the fixes below).
bool arrow_carries(py::handle data_type) {
  static const char* const kinds[] = {"NumericType",   "StringType", "BooleanType",
                                      "TimestampType", "DateType",   "TimestampNTZType",
                                      "NullType"};
  py::module_ types = import("pyspark.sql.types");
  for (const char* kind : kinds)
    if (py::isinstance(data_type, types.attr(kind))) return true;
  return false;
}

// Integral columns with nulls become nullable integers (the row path and Arrow both give
// floats, so category 3 would read "3.0"); Arrow's microsecond times become nanoseconds.
py::object settle_dtypes(py::object pdf, py::handle schema) {
  py::module_ types = import("pyspark.sql.types");
  py::object integral = types.attr("IntegralType");
  py::object timestamps =
      py::make_tuple(types.attr("TimestampType"), types.attr("TimestampNTZType"));
  py::object iloc = pdf.attr("iloc");
  py::ssize_t position = 0;
  for (py::handle field : schema.attr("fields")) {
    py::object data_type = field.attr("dataType");
    py::object column = iloc[py::make_tuple(every_row(), position)];
    const std::string dtype = str(column.attr("dtype"));
    const std::string kind = str(column.attr("dtype").attr("kind"));
    if (py::isinstance(data_type, integral) && kind == "f")
      pdf.attr("isetitem")(position, column.attr("astype")("Int64"));
    else if (PyObject_IsInstance(data_type.ptr(), timestamps.ptr()) == 1 &&
             dtype != "datetime64[ns]" && dtype.rfind("datetime64[", 0) == 0)
      pdf.attr("isetitem")(position, column.attr("astype")("datetime64[ns]"));
    ++position;
  }
  return pdf;
}

// The type the row path gives where Arrow keeps pandas' narrower one: integers of every width
// become 64-bit, 32-bit floats double, decimals Spark's default decimal(38,18); inside arrays,
// maps and structs alike.
py::object row_path_type(py::handle data_type) {
  RecursionGuard guard(data_type, " in a frame's column types");
  py::module_ types = import("pyspark.sql.types");
  py::object same = py::reinterpret_borrow<py::object>(data_type);
  if (py::isinstance(data_type, types.attr("IntegralType"))) return types.attr("LongType")();
  if (py::isinstance(data_type, types.attr("FloatType"))) return types.attr("DoubleType")();
  if (py::isinstance(data_type, types.attr("DecimalType")))
    return types.attr("DecimalType")(38, 18);
  if (py::isinstance(data_type, types.attr("ArrayType")))
    return types.attr("ArrayType")(row_path_type(data_type.attr("elementType")),
                                   data_type.attr("containsNull"));
  if (py::isinstance(data_type, types.attr("MapType")))
    return types.attr("MapType")(row_path_type(data_type.attr("keyType")),
                                 row_path_type(data_type.attr("valueType")),
                                 data_type.attr("valueContainsNull"));
  if (py::isinstance(data_type, types.attr("StructType"))) {
    py::list fields;
    for (py::handle field : data_type.attr("fields"))
      fields.append(types.attr("StructField")(
          field.attr("name"), row_path_type(field.attr("dataType")), field.attr("nullable")));
    return types.attr("StructType")(fields);
  }
  return same;
}

// A column by its name, quoted so that a name with dots or backquotes stays one column.
py::object column_named(py::handle name) {
  const std::string quoted = py::str(name).attr("replace")("`", "``").cast<std::string>();
  return import("pyspark.sql.functions").attr("col")("`" + quoted + "`");
}

// The frame with the row path's column types (a lazy projection; widening only).
py::object with_row_path_types(py::object frame) {
  py::list columns;
  bool changed = false;
  for (py::handle field : frame.attr("schema").attr("fields")) {
    py::object data_type = field.attr("dataType");
    py::object target = row_path_type(data_type);
    py::object column = column_named(field.attr("name"));
    if (!target.equal(data_type)) {
      changed = true;
      column = column.attr("cast")(target).attr("alias")(field.attr("name"));
    }
    columns.append(column);
  }
  return changed ? frame.attr("select")(*columns) : frame;
}

// `createDataFrame` on the row path. A column without any value (other than a floating one)
// gives the row path nothing to infer its type from (CANNOT_DETERMINE_TYPE): such columns take the
// type Arrow gives them on their own (null for objects) and join the frame as nulls, in place.
py::object row_path_frame(py::handle spark, py::object pdf) {
  py::object iloc = pdf.attr("iloc");
  py::list empty, kept;
  py::ssize_t n_columns = length(pdf.attr("columns"));
  for (py::ssize_t i = 0; i < n_columns; ++i) {
    py::object column = iloc[py::make_tuple(every_row(), i)];
    bool floating = str(column.attr("dtype").attr("kind")) == "f";
    if (!floating && length(column) > 0 && !truthy(column.attr("notna")().attr("any")()))
      empty.append(i);
    else
      kept.append(i);
  }
  py::module_ types = import("pyspark.sql.types");
  py::list empty_types;
  if (length(empty) && length(kept)) {
    py::object schema = py::none();
    SessionArrowMode mode(py::reinterpret_borrow<py::object>(spark), true);
    try {
      // One row is enough to type them (none gives Spark nothing to infer from).
      py::slice first_row(py::int_(0), py::int_(1), py::none());
      schema = spark.attr("createDataFrame")(iloc[py::make_tuple(first_row, empty)]).attr("schema");
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
    }
    mode.leave();
    for (py::ssize_t j = 0; j < length(empty); ++j)
      empty_types.append(schema.is_none()
                             ? types.attr("NullType")()
                             : row_path_type(schema.attr("fields")[py::int_(j)].attr("dataType")));
  }
  SessionArrowMode mode(py::reinterpret_borrow<py::object>(spark), false);
  py::object frame;
  if (!length(empty) || !length(kept)) {
    frame = spark.attr("createDataFrame")(pdf);
  } else {
    py::object filled = spark.attr("createDataFrame")(iloc[py::make_tuple(every_row(), kept)]);
    py::module_ F = import("pyspark.sql.functions");
    py::list columns;
    py::ssize_t j = 0, k = 0;
    py::list names(pdf.attr("columns"));
    for (py::ssize_t i = 0; i < n_columns; ++i) {
      if (j < length(empty) && py::int_(empty[j]).cast<py::ssize_t>() == i) {
        columns.append(F.attr("lit")(py::none())
                           .attr("cast")(empty_types[j])
                           .attr("alias")(py::str(names[i])));
        ++j;
      } else {
        columns.append(column_named(filled.attr("columns")[py::int_(k++)]));
      }
    }
    frame = filled.attr("select")(*columns);
  }
  mode.leave();
  return frame;
}

}  // namespace

void require_spark_frame(py::handle value, const char* argument) {
  bool pandas = py::isinstance(value, import_attr("pandas", "DataFrame"));
  if (!pandas && py::hasattr(value, "schema")) return;
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  std::string got = str(type.attr("__module__")) + "." + str(type.attr("__qualname__"));
  if (got.rfind("builtins.", 0) == 0) got = got.substr(9);
  raise(PyExc_TypeError,
        std::string("Argument '") + argument +
            "' must be a Spark DataFrame (pyspark.sql.DataFrame), got " + got +
            (pandas ? ": make one from the pandas frame with spark.createDataFrame(frame)" : ""));
}

py::object spark_to_pandas(py::handle spark_frame, const char* argument) {
  // Other objects fail on the first Spark attribute they lack, as before.
  if (py::isinstance(spark_frame, import_attr("pandas", "DataFrame")))
    require_spark_frame(spark_frame, argument);
  py::object schema = spark_frame.attr("schema");
  bool arrow = true;
  for (py::handle field : schema.attr("fields"))
    arrow = arrow && arrow_carries(field.attr("dataType"));
  SessionArrowMode mode(spark_frame.attr("sparkSession"), arrow);
  py::object pdf = spark_frame.attr("toPandas")();
  mode.leave();
  return settle_dtypes(std::move(pdf), schema);
}

py::object pandas_to_spark(py::handle spark, py::handle pandas_frame) {
  py::object arrow_frame;
  {
    SessionArrowMode mode(py::reinterpret_borrow<py::object>(spark), true);
    try {
      arrow_frame = spark.attr("createDataFrame")(pandas_frame);
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
    }
    mode.leave();
  }
  if (arrow_frame) return with_row_path_types(std::move(arrow_frame));
  // Arrow cannot carry some column (mixed objects, dicts, ...): the row path, with every
  // missing value of an object column made None (else a missing text arrives as "NaN") and
  // NaN of floating columns made null afterwards.
  py::object pdf = py::reinterpret_borrow<py::object>(pandas_frame);
  py::object dtypes = pdf.attr("dtypes");
  py::list objects;
  py::ssize_t n_columns = length(pdf.attr("columns"));
  for (py::ssize_t i = 0; i < n_columns; ++i)
    if (str(dtypes.attr("iloc")[py::int_(i)]) == "object") objects.append(i);
  if (length(objects)) {
    pdf = pdf.attr("copy")();
    py::object iloc = pdf.attr("iloc");
    for (py::handle position : objects) {
      py::object column = iloc[py::make_tuple(every_row(), position)];
      py::dict kw;
      kw["other"] = py::none();
      py::object kept = call(column.attr("where"), py::make_tuple(column.attr("notna")()), kw);
      pdf.attr("isetitem")(position, kept);
    }
  }
  py::module_ F = import("pyspark.sql.functions");
  py::module_ types = import("pyspark.sql.types");
  py::object frame = row_path_frame(spark, pdf);
  py::object fractional = types.attr("FractionalType");
  py::list columns;
  bool any_float = false;
  for (py::handle field : frame.attr("schema").attr("fields")) {
    py::object name = field.attr("name");
    py::object column = column_named(name);
    if (py::isinstance(field.attr("dataType"), fractional) &&
        !py::isinstance(field.attr("dataType"), types.attr("DecimalType"))) {
      any_float = true;
      column = F.attr("when")(F.attr("isnan")(column), F.attr("lit")(py::none()))
                   .attr("otherwise")(column)
                   .attr("alias")(name);
    }
    columns.append(column);
  }
  return any_float ? frame.attr("select")(*columns) : frame;
}

void set_column(py::handle frame, py::handle name, py::handle values) {
  py::object extra = py::reinterpret_borrow<py::object>(frame);
  if (PyObject_SetItem(extra.ptr(), name.ptr(), values.ptr()) != 0) throw py::error_already_set();
}

}  // namespace vmp
