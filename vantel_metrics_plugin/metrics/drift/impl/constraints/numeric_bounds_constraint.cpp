// Numeric bounds constraint: the populated histogram buckets of a continuous column; a
// scoring record whose value lies outside every merged, widened range, or is missing,
// violates it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "vmp/bind/drift/constraint.hpp"
#include "vmp/drift/kernels.hpp"
#include "vmp/bind/drift/payload.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace drift = vmp::drift;

namespace {

void init(py::object self) { drift::init_constraint(self, "NUMERIC_BOUNDS_CONSTRAINT", "SINGLE_COLUMN"); }

// One grouped count per populated bucket; the content changes only once the query succeeded.
void learn_constraints(py::object self, py::object column, py::object training_data) {
  py::object name = column.attr("name");
  py::list columns;
  columns.append(name);
  drift::assign_columns(self, columns);

  py::str bucket(vmp::str(name) + "_buckets");
  py::list buckets = drift::bucket_pairs(column.attr("splits"));
  py::list keys;
  keys.append(bucket);
  py::dict kw;
  kw["subset"] = keys;
  py::object grouped = drift::grouped_counts(drift::without_nan(training_data, name), keys);
  py::object rows =
      vmp::call(grouped.attr("dropna"), py::tuple(), kw).attr("sort")(bucket).attr("toPandas")();
  if (py::len(rows) == 0)
    vmp::raise_value_error("Column '" + vmp::str(name) + "' holds no value to learn numeric bounds from");

  auto index = py::array_t<double, py::array::forcecast>::ensure(rows[bucket].attr("to_numpy")());
  auto counts = py::array_t<std::int64_t, py::array::forcecast>::ensure(rows[py::str(drift::kCountColumn)].attr("to_numpy")());
  py::dict ranges;
  const std::size_t n_buckets = py::len(buckets);
  for (py::ssize_t i = 0; i < index.size(); ++i) {
    const std::size_t b = drift::bucket_at(index.data()[i], n_buckets);
    ranges[py::tuple(buckets[b])[0]] = py::int_(counts.data()[i]);
  }
  py::dict content = drift::cleared_content(self);
  content["ranges"] = ranges;
  py::setattr(self, "constraint_learned", py::bool_(true));
}

// Stored lower edges as numbers: integers when every key reads as one, else floats.
std::vector<py::object> numeric_keys(py::list keys) {
  std::vector<py::object> out;
  bool integral = true;
  for (py::handle k : keys) {
    if (PyLong_Check(k.ptr()) && !PyBool_Check(k.ptr())) {
      out.push_back(py::reinterpret_borrow<py::object>(k));
      continue;
    }
    if (PyUnicode_Check(k.ptr())) {
      std::string s = k.cast<std::string>();
      std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
      bool digits = i < s.size();
      for (std::size_t j = i; j < s.size() && digits; ++j) digits = s[j] >= '0' && s[j] <= '9';
      if (digits) {
        out.push_back(py::int_(py::reinterpret_borrow<py::object>(k)));
        continue;
      }
    }
    integral = false;
    break;
  }
  if (integral) return out;
  out.clear();
  py::object to_float = vmp::import_attr("builtins", "float");
  for (py::handle k : keys) out.push_back(to_float(k));
  return out;
}

void check(py::object self, py::object payload, py::object result_df) {
  py::object stored = self.attr("content")[py::str("ranges")];
  py::list keys(stored.attr("keys")());
  py::list counts(stored.attr("values")());
  std::vector<py::object> lower = numeric_keys(keys);
  if (lower.size() < 2)
    vmp::raise_value_error("A numeric bounds constraint needs at least two learned buckets to derive the bucket width");
  py::object step = lower[1] - lower[0];
  for (std::size_t i = 1; i + 1 < lower.size(); ++i) {
    py::object d = lower[i + 1] - lower[i];
    if (d < step) step = d;
  }
  py::object Range = vmp::import_attr(drift::kRangeModule, "Range");
  py::list candidates;
  for (std::size_t i = 0; i < lower.size(); ++i)
    candidates.append(Range(py::make_tuple(lower[i], lower[i] + step), counts[i]));
  py::dict kw;
  kw["discard"] = true;
  py::object merged = vmp::call(vmp::import_attr(drift::kRangeModule, "merge_ranges"), py::make_tuple(candidates), kw);

  py::object limits = vmp::import_attr(drift::kUtilsModule, "get_limits_with_buffer");
  std::vector<double> lows, highs;
  for (py::handle r : merged) {
    py::tuple lim(limits(r.attr("min"), r.attr("max")));
    lows.push_back(py::float_(lim[0]).cast<double>());
    highs.push_back(py::float_(lim[1]).cast<double>());
  }
  py::object series = payload[py::list(self.attr("columns"))[0]];
  auto v = drift::float_array(series);
  const std::size_t n = static_cast<std::size_t>(v.size());
  py::array_t<std::uint8_t> flags(n);
  {
    py::gil_scoped_release release;
    drift::outside_intervals(v.data(), n, lows, highs, flags.mutable_data());
  }
  // Every verdict starts false: rows the payload lacks (missing values) become violations.
  drift::store_verdicts(result_df, self.attr("id"), flags, payload.attr("index"), false, true);
}

void define(py::module_& m) {
  drift::define_kind(m, "NumericBoundsConstraint",
                     "Populated histogram buckets of a continuous column, with their row counts.",
                     &init, &learn_constraints, &check, &drift::columns_record,
                     &drift::base_from_json, py::arg("column"), py::arg("training_data"));
}

}  // namespace

PYBIND11_MODULE(numeric_bounds_constraint, m) { define(m); }
