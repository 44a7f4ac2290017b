// Numeric bounds constraint: the populated histogram buckets of a continuous column; a
// scoring record whose value lies outside every merged, widened range, or is missing,
// violates it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "vmp/bind/drift/constraint.hpp"
#include "vmp/bind/drift/payload.hpp"
#include "vmp/drift/kernels.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace drift = vmp::drift;

namespace {

// Passes this kind's constraint name and the single-column kind to drift::init_constraint.
void init(py::object self) {
  drift::init_constraint(self, "NUMERIC_BOUNDS_CONSTRAINT", "SINGLE_COLUMN");
}

// One count per populated bucket; the content changes only once the counts are in.
void learn_constraints(py::object self, py::object column, py::object training_data) {
  py::object name = column.attr("name");
  py::list columns;
  columns.append(name);
  drift::assign_columns(self, columns);

  // The training data is grouped on a field named after the column: a column "age" is grouped on
  // "age_buckets".
  py::str bucket(vmp::str(name) + "_buckets");
  // Each entry is a pair whose first item is the bucket's lower edge, the key under which that
  // bucket's count is stored.
  py::list buckets = drift::bucket_pairs(column.attr("splits"));
  py::list keys;
  keys.append(bucket);
  // Each row is a pair: a bucket position, mapped by bucket_at to an index into buckets, and that
  // bucket's count.
  py::list rows =
      drift::bucket_rows(drift::collect_grouped_counts(training_data, keys), 0, py::len(buckets));
  if (py::len(rows) == 0)
    vmp::raise_value_error("Column '" + vmp::str(name) +
                           "' holds no value to learn numeric bounds from");

  py::dict ranges;
  const std::size_t n_buckets = py::len(buckets);
  for (py::handle row : rows) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(row);
    const std::size_t b = drift::bucket_at(pair[0].cast<double>(), n_buckets);
    // Rows that map to the same bucket overwrite one another, so the last row's count is kept.
    ranges[py::tuple(buckets[b])[0]] = py::int_(pair[1]);
  }
  py::dict content = drift::cleared_content(self);
  content["ranges"] = ranges;
  py::setattr(self, "constraint_learned", py::bool_(true));
}

// Stored lower edges as numbers: integers when every key reads as one, else floats.
std::vector<py::object> numeric_keys(py::handle self, py::list keys) {
  std::vector<py::object> out;
  bool integral = true;
  for (py::handle k : keys) {
    // Python's bool is a subclass of int, so True and False are kept out of the integer path.
    if (PyLong_Check(k.ptr()) && !PyBool_Check(k.ptr())) {
      out.push_back(py::reinterpret_borrow<py::object>(k));
      continue;
    }
    if (PyUnicode_Check(k.ptr())) {
      std::string s = k.cast<std::string>();
      // A text counts as an integer when it is an optional sign followed by digits only, at most
      // 399 characters in all: "-12" and "+7" pass, while "1.5", "1e3" and "" do not.
      std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
      bool digits = i < s.size() && s.size() < 400;
      for (std::size_t j = i; j < s.size() && digits; ++j) digits = s[j] >= '0' && s[j] <= '9';
      if (digits) {
        out.push_back(py::int_(py::reinterpret_borrow<py::object>(k)));
        continue;
      }
    }
    // One key that is neither stops the integer pass, and every key is then read again as a float:
    // keys "10" and "12.5" give 10.0 and 12.5.
    integral = false;
    break;
  }
  if (integral) {
    for (const auto& k : out) drift::require_number(self, k, "a bucket edge of \"ranges\"");
    return out;
  }
  out.clear();
  py::object to_float = vmp::builtin("float");
  for (py::handle k : keys) {
    py::object value;
    if (PyUnicode_Check(k.ptr()) || PyFloat_Check(k.ptr()) ||
        (PyLong_Check(k.ptr()) && !PyBool_Check(k.ptr()))) {
      // float() accepts texts such as "1e3". An error it raises is swallowed when
      // vmp::is_exception accepts it, which leaves value empty; any other error is rethrown.
      try {
        value = to_float(k);
      } catch (py::error_already_set& e) {
        if (!vmp::is_exception(e)) throw;
      }
    }
    // Other types, bools among them, and texts that float() rejected end here with a bad-record
    // error.
    if (!value)
      drift::raise_bad_record(
          self, "a bucket edge of \"ranges\" must be a number, not " + drift::describe(k));
    drift::require_number(self, value, "a bucket edge of \"ranges\"");
    out.push_back(value);
  }
  return out;
}

void check(py::object self, py::object payload, py::object result_df) {
  py::dict stored = drift::require_map(self, drift::content_entry(self, "ranges"), "\"ranges\"");
  py::object column = drift::require_columns(self, 1)[0];
  // Keys and values are read from the same unchanged map, so position i pairs edge i with count i.
  py::list keys(stored.attr("keys")());
  py::list stored_counts(stored.attr("values")());
  std::vector<py::object> edges = numeric_keys(self, keys);
  if (edges.size() < 2)
    drift::raise_bad_record(self,
                            "it needs at least two learned buckets to derive the bucket width");
  for (py::handle count : stored_counts)
    if (drift::require_number(self, count, "a bucket count of \"ranges\"") < 0)
      drift::raise_bad_record(self, "a bucket count of \"ranges\" must not be negative");
  // A map has no order of its own: the buckets stand in the order of their edges, whatever
  // order the document keeps its keys in.
  std::vector<std::size_t> order(edges.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Edges are compared with Python's own <. The stable sort keeps equal edges in document order,
  // and the permutation is applied to edges and counts together.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return edges[a].attr("__lt__")(edges[b]).cast<bool>();
  });
  std::vector<py::object> lower;
  py::list counts;
  for (std::size_t i : order) {
    lower.push_back(edges[i]);
    counts.append(stored_counts[i]);
  }
  // The width is the smallest gap between neighbouring edges: edges 0, 10, 20, 40 give gaps 10,
  // 10, 20 and a width of 10, so the bucket at 40 covers 40 to 50.
  py::object step = lower[1] - lower[0];
  for (std::size_t i = 1; i + 1 < lower.size(); ++i) {
    py::object d = lower[i + 1] - lower[i];
    if (d < step) step = d;
  }
  // After sorting every gap is at least zero, so a width that is not above zero means two equal
  // edges.
  if (!(step > py::int_(0)))
    drift::raise_bad_record(self, "two bucket edges of \"ranges\" are the same number");
  // Float edges far apart, such as -1e308 and 1e308, give an infinite width.
  if (!std::isfinite(py::float_(step).cast<double>()))
    drift::raise_bad_record(self, "the bucket edges of \"ranges\" lie too far apart");
  py::object Range = vmp::import_attr(drift::kRangeModule, "Range");
  py::list candidates;
  for (std::size_t i = 0; i < lower.size(); ++i)
    candidates.append(Range(py::make_tuple(lower[i], lower[i] + step), counts[i]));
  py::dict kw;
  kw["discard"] = true;
  py::object merged = vmp::call(vmp::import_attr(drift::kRangeModule, "merge_ranges"),
                                py::make_tuple(candidates), kw);

  py::object limits = vmp::import_attr(drift::kUtilsModule, "get_limits_with_buffer");
  std::vector<double> lows, highs;
  for (py::handle r : merged) {
    // Each merged range is widened by get_limits_with_buffer, and its low and high limits are kept
    // as doubles for the kernel.
    py::tuple lim(limits(r.attr("min"), r.attr("max")));
    lows.push_back(py::float_(lim[0]).cast<double>());
    highs.push_back(py::float_(lim[1]).cast<double>());
  }
  py::object series = payload[column];
  auto v = drift::float_array(series);
  const std::size_t n = static_cast<std::size_t>(v.size());
  py::array_t<std::uint8_t> flags(n);
  {
    // The kernel reads only C++ buffers and vectors, so the interpreter lock is released while it
    // flags each row that lies outside every interval.
    py::gil_scoped_release release;
    drift::outside_intervals(v.data(), n, lows, highs, flags.mutable_data());
  }
  // Every verdict starts false: rows the payload lacks (missing values) become violations.
  drift::store_verdicts(result_df, self.attr("id"), flags, payload.attr("index"), false, true);
}

void define_constraint(py::module_& m) {
  drift::define_kind(m, "NumericBoundsConstraint",
                     "Populated histogram buckets of a continuous column, with their row counts.",
                     &init, &learn_constraints, &check, &drift::columns_record,
                     &drift::base_from_json, py::arg("column"), py::arg("training_data"));
}

}  // namespace

PYBIND11_MODULE(numeric_bounds_constraint, m) { define_constraint(m); }
