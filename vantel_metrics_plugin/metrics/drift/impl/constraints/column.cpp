// One feature column of a drift constraint set: its type, counts, value counts or numeric
// summary with histogram edges, and its column record.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "vmp/bind/drift/constraint.hpp"
#include "vmp/drift/kernels.hpp"
#include "vmp/frames.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace drift = vmp::drift;

namespace {

// Module-level names are bound in PYBIND11_MODULE and read in the methods below as globals("np")
// or globals("pd").
vmp::ModuleGlobals globals;

const char* const kConstants = "vantel_metrics_plugin.metrics.drift.impl.util.constants";
const char* const kUtils = "vantel_metrics_plugin.metrics.drift.impl.util.constraint_utils";

using vmp::python_float;

// The ColumnType enumeration is imported on each call, and member picks one of its members by
// name.
py::object column_type(const char* member) {
  return vmp::import_attr(kConstants, "ColumnType").attr(member);
}

// bin_width is not set here. It appears only after set_numeric_stats forms histogram edges, or
// after from_json reads one.
void init(py::object self, py::object name, py::object dtype) {
  vmp::check_arg(name, "name", "str");
  py::setattr(self, "name", name);
  py::setattr(self, "dtype", dtype);
  py::setattr(self, "sparse", py::bool_(false));
  py::setattr(self, "skip_learning", py::bool_(false));
  py::setattr(self, "summary", py::none());
  py::setattr(self, "splits", py::list());
  py::setattr(self, "is_integer", py::bool_(false));
  py::setattr(self, "count", py::int_(0));
  py::setattr(self, "approx_count_distinct", py::int_(0));
}

// The value counts of a categorical or discrete column, missing values (null, NaN) left out,
// in ascending order of value. The counts come from one Spark aggregation, or from the counts
// the learner prepared for every column of the frame at once.
void categorical_stats(py::object self, py::object training_data) {
  py::object name = self.attr("name");
  py::list keys;
  keys.append(name);
  py::list present;
  for (py::handle row : drift::collect_grouped_counts(training_data, keys)) {
    py::handle value = py::reinterpret_borrow<py::tuple>(row)[0];
    if (drift::is_missing(value)) continue;
    present.append(row);
  }
  // Sorting the (value, count) tuples orders them by value, since values grouped by one key are
  // distinct.
  present.attr("sort")();
  py::list values, counts;
  for (py::handle row : present) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(row);
    values.append(pair[0]);
    counts.append(pair[1]);
  }
  py::object pandas = globals("pd");
  py::dict index_kw;
  index_kw["name"] = name;
  py::object index = vmp::call(pandas.attr("Index"), py::make_tuple(values), index_kw);
  py::dict series_kw;
  series_kw["index"] = index;
  series_kw["dtype"] = py::str("int64");
  series_kw["name"] = py::str("frequency");
  py::object value_counts = vmp::call(pandas.attr("Series"), py::make_tuple(counts), series_kw);
  py::setattr(self, "value_counts", value_counts);
  // count is the sum of the non-missing value counts, so it excludes nulls and NaN.
  py::setattr(self, "count", py::int_(value_counts.attr("sum")()));
}

// The learner's summary for one column, recomputed over its finite values: Spark's summary
// counts NaN and infinities as values, and they poison the mean, the bounds and the
// percentiles. Infinities are left out like missing values.
py::object summary_of_finite(py::object training_data, py::object name) {
  py::list names;
  names.append(name);
  return drift::finite_summaries(training_data, names)[name];
}

void compute_stats(py::object self, py::object training_data, py::object total_rows) {
  // A skipped column keeps only its row count, taken from the frame's total rows; type-specific
  // counts, summary and histogram are not computed.
  if (py::bool_(self.attr("skip_learning"))) {
    py::setattr(self, "count", total_rows);
    return;
  }
  py::object dtype = self.attr("dtype");
  // Categorical and discrete columns get value counts, with no numeric summary or histogram.
  if (dtype.equal(column_type("CATEGORICAL")) || dtype.equal(column_type("NUMERIC_DISCRETE"))) {
    categorical_stats(self, training_data);
    return;
  }
  py::object name = self.attr("name");
  py::dict types(py::dict(training_data.attr("dtypes")));
  std::string type_name = py::str(types[name]).cast<std::string>();
  // Any Spark type name containing 'int' (int, bigint, smallint, tinyint) marks the column as
  // integer, which selects integer histogram edges in set_numeric_stats.
  py::setattr(self, "is_integer", py::bool_(type_name.find("int") != std::string::npos));
  if (type_name == "double" || type_name == "float") {
    py::object summary = self.attr("summary");
    // NaN in min or max also fails isfinite, so such a summary is recomputed as well.
    if (!summary.is_none() && !(std::isfinite(python_float(summary[py::str("max")])) &&
                                std::isfinite(python_float(summary[py::str("min")]))))
      py::setattr(self, "summary", summary_of_finite(training_data, name));
  }
  // The call goes through the attribute, so a subclass's set_numeric_stats is the one used.
  self.attr("set_numeric_stats")();
}

void set_numeric_stats(py::object self) {
  py::object s = self.attr("summary");
  auto stat = [&](const char* label) { return s[py::str(label)]; };
  py::setattr(self, "count", py::int_(stat("count")));
  py::setattr(self, "min", stat("min"));
  py::setattr(self, "max", stat("max"));
  py::setattr(self, "mean", stat("mean"));
  py::setattr(self, "std", stat("stddev"));
  py::list percentiles;
  percentiles.append(stat("25%"));
  percentiles.append(stat("50%"));
  percentiles.append(stat("75%"));
  py::setattr(self, "percentiles", percentiles);
  // Equal 25% and 75% percentiles, for example both 0, mark the column sparse. It then gets no
  // splits or bin_width, and the learner's phases leave it out.
  py::setattr(self, "sparse", py::bool_(python_float(stat("25%")) == python_float(stat("75%"))));
  if (py::bool_(self.attr("sparse")) || py::bool_(self.attr("skip_learning"))) return;

  py::object np = globals("np");
  try {
    // Both kinds of histogram hold at most kMaxHistogramBuckets buckets.
    if (py::bool_(self.attr("is_integer"))) {
      const double min = python_float(stat("min")), max = python_float(stat("max"));
      const std::int64_t width =
          vmp::drift::integer_bucket_width(python_float(stat("bin_width")), min, max);
      auto edges = vmp::drift::integer_edges(min, max, width);
      py::setattr(self, "bin_width", np.attr("int64")(width));
      // Integer edges are stored as an int64 numpy array with a numpy int64 bin_width; float edges
      // are stored as float64.
      py::setattr(self, "splits", py::array_t<std::int64_t>(edges.size(), edges.data()));
      return;
    }
    // Float columns take their edge count from the summary's bins; step receives the width that is
    // stored as bin_width.
    long long n = vmp::drift::float_edge_count(python_float(stat("bins")));
    double step = 0;
    auto edges =
        vmp::drift::linspace_edges(python_float(stat("min")), python_float(stat("max")), n, &step);
    py::setattr(self, "splits", py::array_t<double>(edges.size(), edges.data()));
    py::setattr(self, "bin_width", np.attr("float64")(step));
  } catch (const std::invalid_argument& e) {
    vmp::raise_value_error(std::string("Cannot form histogram edges of column '") +
                           vmp::str(self.attr("name")) + "': " + e.what());
  }
}

py::dict to_json(py::object self) {
  py::object primitive = vmp::import_attr(kUtils, "get_primitive_value");
  py::dict out;
  out["name"] = self.attr("name");
  out["dtype"] = self.attr("dtype").attr("value");
  out["count"] = primitive(self.attr("count"));
  out["approx_count_distinct"] = primitive(self.attr("approx_count_distinct"));
  out["sparse"] = self.attr("sparse");
  out["skip_learning"] = self.attr("skip_learning");
  // Skipped columns record only name, type, counts and flags. Only continuous columns add min,
  // max, mean, std and percentiles, and they add bin_width only when not sparse.
  if (py::bool_(self.attr("skip_learning"))) return out;
  if (!py::object(self.attr("dtype")).equal(column_type("NUMERIC_CONTINUOUS"))) return out;
  for (const char* key : {"min", "max", "mean", "std"})
    out[key] = primitive(py::object(self.attr(key)));
  py::list percentiles;
  for (py::handle p : self.attr("percentiles")) percentiles.append(primitive(p));
  out["percentiles"] = percentiles;
  if (py::bool_(self.attr("sparse"))) return out;
  out["bin_width"] = primitive(self.attr("bin_width"));
  return out;
}

void from_json(py::object self, py::object json_obj) {
  for (const char* key : {"count", "sparse", "skip_learning"})
    py::setattr(self, key, json_obj.attr("get")(key));
  py::object dtype = self.attr("dtype");
  // Discrete columns read the same numeric keys, which to_json never writes for them, so those
  // attributes come back as None.
  if (dtype.equal(column_type("NUMERIC_CONTINUOUS")) ||
      dtype.equal(column_type("NUMERIC_DISCRETE"))) {
    for (const char* key : {"min", "max", "mean", "std", "percentiles", "count_actual"})
      py::setattr(self, key, json_obj.attr("get")(key));
  }
  // bin_width is set only when the record has it, so a column read without one has no bin_width
  // attribute at all.
  if (json_obj.contains("bin_width"))
    py::setattr(self, "bin_width", json_obj[py::str("bin_width")]);
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "pd", "pandas");
}

void define_column(py::module_& m) {
  vmp::ClassBuilder(m, "DataColumn")
      .attr("__doc__",
            py::str("One feature column of a constraint set with its type and statistics."))
      .method("__init__", &init, py::arg("name"), py::arg("dtype"))
      .method("compute_stats", &compute_stats, py::arg("training_data"), py::arg("total_rows"))
      .method("set_numeric_stats", &set_numeric_stats)
      .method("to_json", &to_json)
      .method("from_json", &from_json, py::arg("json_obj"))
      .build();
}

}  // namespace

PYBIND11_MODULE(column, m) {
  globals.bind(m);
  bind_imports(m);
  define_column(m);
}
