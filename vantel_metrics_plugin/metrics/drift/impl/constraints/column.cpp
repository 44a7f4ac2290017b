// One feature column of a drift constraint set: its type, counts, value counts or numeric
// summary with histogram edges, and its column record.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "vmp/drift/kernels.hpp"
#include "vmp/frames.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

const char* const kConstants = "vantel_metrics_plugin.metrics.drift.impl.util.constants";
const char* const kUtils = "vantel_metrics_plugin.metrics.drift.impl.util.constraint_utils";
const char* const kFunctions = "pyspark.sql.functions";
// Grouped counts use a name of their own, so a feature column may be called "count".
const char* const kCountColumn = "__drift_group_count__";

py::object column_type(const char* member) { return vmp::import_attr(kConstants, "ColumnType").attr(member); }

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

double as_double(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(); }

// The value counts of a categorical or discrete column: one Spark aggregation, grouped rows only.
void categorical_stats(py::object self, py::object training_data) {
  py::object F = vmp::import(kFunctions);
  py::object name = self.attr("name");
  py::object grouped = training_data.attr("groupBy")(name).attr("agg")(
      F.attr("count")(F.attr("lit")(1)).attr("alias")(kCountColumn));
  py::object frame = vmp::spark_to_pandas(grouped.attr("dropna")().attr("sort")(name));
  py::object counts = frame.attr("set_index")(name)[py::str(kCountColumn)];
  py::object value_counts = counts.attr("astype")(py::str("int64")).attr("rename")(py::str("frequency"));
  py::setattr(self, "value_counts", value_counts);
  py::setattr(self, "count", py::int_(value_counts.attr("sum")()));
}

// The learner's summary for one column, recomputed without NaN values: Spark's summary counts
// NaN as a value and lets it poison the mean, maximum and percentiles.
py::object summary_without_nan(py::object training_data, py::object name) {
  py::object F = vmp::import(kFunctions);
  py::object col = F.attr("col")(name);
  py::object values = training_data.attr("where")(F.attr("isnan")(col).attr("__invert__")())
                          .attr("select")(col.attr("alias")("value"));
  py::object pdf = vmp::spark_to_pandas(values.attr("summary")());
  py::object s = pdf.attr("set_index")("summary")[py::str("value")].attr("astype")(py::str("float64"));
  double count = as_double(s[py::str("count")]);
  double width = as_double(s[py::str("max")]) - as_double(s[py::str("min")]);
  double iqr = as_double(s[py::str("75%")]) - as_double(s[py::str("25%")]);
  double bin_width = (2 * iqr / std::pow(count, 1.0 / 3)) / 3;
  double bins = width / bin_width;
  s[py::str("width")] = width;
  s[py::str("iqr")] = iqr;
  s[py::str("bin_width")] = bin_width;
  s[py::str("bins")] = bins;
  s[py::str("expected")] = std::nearbyint(count / (10 * bins));
  return s.attr("rename")(name);
}

void compute_stats(py::object self, py::object training_data, py::object total_rows) {
  if (py::bool_(self.attr("skip_learning"))) {
    py::setattr(self, "count", total_rows);
    return;
  }
  py::object dtype = self.attr("dtype");
  if (dtype.equal(column_type("CATEGORICAL")) || dtype.equal(column_type("NUMERIC_DISCRETE"))) {
    categorical_stats(self, training_data);
    return;
  }
  py::object name = self.attr("name");
  py::dict types(py::dict(training_data.attr("dtypes")));
  std::string type_name = py::str(types[name]).cast<std::string>();
  py::setattr(self, "is_integer", py::bool_(type_name.find("int") != std::string::npos));
  if (type_name == "double" || type_name == "float") {
    py::object summary = self.attr("summary");
    if (!summary.is_none() && std::isnan(as_double(summary[py::str("max")])))
      py::setattr(self, "summary", summary_without_nan(training_data, name));
  }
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
  py::setattr(self, "sparse", py::bool_(as_double(stat("25%")) == as_double(stat("75%"))));
  if (py::bool_(self.attr("sparse")) || py::bool_(self.attr("skip_learning"))) return;

  py::object np = vmp::import("numpy");
  try {
    if (py::bool_(self.attr("is_integer"))) {
      double width = std::ceil(as_double(stat("bin_width")));
      if (!std::isfinite(width)) throw std::invalid_argument("histogram bin width is not a number");
      auto edges = vmp::drift::integer_edges(as_double(stat("min")), as_double(stat("max")),
                                             static_cast<std::int64_t>(width));
      py::setattr(self, "bin_width", np.attr("int64")(static_cast<std::int64_t>(width)));
      py::setattr(self, "splits", py::array_t<std::int64_t>(edges.size(), edges.data()));
      return;
    }
    long long n = py::int_(np.attr("ceil")(stat("bins"))).cast<long long>();
    double step = 0;
    auto edges = vmp::drift::linspace_edges(as_double(stat("min")), as_double(stat("max")), n, &step);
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
  if (py::bool_(self.attr("skip_learning"))) return out;
  if (!py::object(self.attr("dtype")).equal(column_type("NUMERIC_CONTINUOUS"))) return out;
  for (const char* key : {"min", "max", "mean", "std"}) out[key] = primitive(py::object(self.attr(key)));
  py::list percentiles;
  for (py::handle p : self.attr("percentiles")) percentiles.append(primitive(p));
  out["percentiles"] = percentiles;
  if (py::bool_(self.attr("sparse"))) return out;
  out["bin_width"] = primitive(self.attr("bin_width"));
  return out;
}

void from_json(py::object self, py::object json_obj) {
  for (const char* key : {"count", "sparse", "skip_learning"}) py::setattr(self, key, json_obj.attr("get")(key));
  py::object dtype = self.attr("dtype");
  if (dtype.equal(column_type("NUMERIC_CONTINUOUS")) || dtype.equal(column_type("NUMERIC_DISCRETE"))) {
    for (const char* key : {"min", "max", "mean", "std", "percentiles", "count_actual"})
      py::setattr(self, key, json_obj.attr("get")(key));
  }
  if (json_obj.contains("bin_width")) py::setattr(self, "bin_width", json_obj[py::str("bin_width")]);
}

void define(py::module_& m) {
  vmp::ClassBuilder(m, "DataColumn")
      .attr("__doc__", py::str("One feature column of a constraint set with its type and statistics."))
      .method("__init__", &init, py::arg("name"), py::arg("dtype"))
      .method("compute_stats", &compute_stats, py::arg("training_data"), py::arg("total_rows"))
      .method("set_numeric_stats", &set_numeric_stats)
      .method("to_json", &to_json)
      .method("from_json", &from_json, py::arg("json_obj"))
      .build();
}

}  // namespace

PYBIND11_MODULE(column, m) { define(m); }
