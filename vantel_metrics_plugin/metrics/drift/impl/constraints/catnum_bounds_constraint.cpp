// Categorical-numeric bounds constraint: per frequent category of one column, the value ranges
// that a continuous column took; a scoring record whose value lies outside every widened
// range of its own category violates it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "vmp/bind/drift/constraint.hpp"
#include "vmp/bind/drift/payload.hpp"
#include "vmp/drift/kernels.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace drift = vmp::drift;

namespace {

// A category holding at least this share of the counted source rows is learned.
const double kFrequentShare = 0.02;

// Tags the instance through init_constraint with its name and kind texts; the two columns stay
// None and content an empty dict until learn_constraints or from_json fills them.
void init(py::object self) {
  drift::init_constraint(self, "CAT_NUM_BOUNDS_CONSTRAINT", "TWO_COLUMN");
  py::setattr(self, "source_column", py::none());
  py::setattr(self, "target_column", py::none());
  py::setattr(self, "content", py::dict());
}

// Category keys are the text of the value as a plain Python scalar ("3", "2.5", "True").
py::str category_key(py::handle value) {
  // The helper is imported on each call. Learning keys its ranges by this text, and check passes
  // those same stored keys to codes_by_text, so a category is matched by its text rather than by
  // its Python type.
  py::object primitive = vmp::import_attr(drift::kUtilsModule, "get_primitive_value");
  return py::str(primitive(value));
}

void learn_constraints(py::object self, py::object source_column, py::object target_column,
                       py::object training_data, py::object /*total_rows*/) {
  py::object source = source_column.attr("name"), target = target_column.attr("name");
  py::dict content = drift::start_pair_learning(self, source, target);

  py::object value_counts = source_column.attr("value_counts");
  // Frequency cut: with 1000 counted source rows the cut is 20, so a category seen 20 times is
  // learned and one seen 19 times is not.
  py::object cut = py::float_(kFrequentShare) * source_column.attr("count");
  py::object frequent = value_counts.attr("index")[value_counts.attr("__ge__")(cut)];
  py::list categories(frequent.attr("tolist")());
  // constraint_learned is not set true on this path, so TableConstraintSet.add_ctr leaves this
  // constraint out of the set.
  if (py::len(categories) == 0) return;

  // This is the same '<target>_buckets' name the learner gives the Bucketizer output, and one of
  // the key sets it prepares counts for.
  py::str bucket(vmp::str(target) + "_buckets");
  py::list buckets = drift::bucket_pairs(target_column.attr("splits"));
  py::set frequent_values(categories);
  py::list keys;
  keys.append(source);
  keys.append(bucket);
  py::list of_frequent;
  // Each grouped row is read as (category, bucket, count); only rows of frequent categories go on.
  for (py::handle row : drift::collect_grouped_counts(training_data, keys)) {
    if (vmp::contains(frequent_values, py::reinterpret_borrow<py::tuple>(row)[0]))
      of_frequent.append(row);
  }
  py::list rows = drift::bucket_rows(of_frequent, 1, py::len(buckets));
  py::dict ranges;
  content["ranges"] = ranges;
  py::object Range = vmp::import_attr(drift::kRangeModule, "Range");
  py::object merge_ranges = vmp::import_attr(drift::kRangeModule, "merge_ranges");
  py::dict merge_kw;
  merge_kw["is_integer"] = target_column.attr("is_integer");
  merge_kw["discard"] = true;
  const std::size_t n_rows = py::len(rows), n_buckets = py::len(buckets);
  auto item = [&](std::size_t i, std::size_t k) {
    return py::reinterpret_borrow<py::tuple>(rows[i])[k];
  };
  std::size_t i = 0;
  // Rows are consumed as runs that share one category key, so the rows of a category must be
  // adjacent. ranges[key] is assigned once per run, so a category split into two runs would keep
  // only its last run's ranges.
  while (i < n_rows) {
    py::str key = category_key(item(i, 0));
    py::list category_ranges;
    for (; i < n_rows && category_key(item(i, 0)).equal(key); ++i) {
      // The bucket value is cast to double before bucket_at turns it into a position in buckets.
      const std::size_t b = drift::bucket_at(item(i, 1).cast<double>(), n_buckets);
      category_ranges.append(Range(buckets[b], py::int_(item(i, 2))));
    }
    py::list records;
    // Each category's bucket ranges, with their counts, are merged using the target's is_integer
    // setting and stored as to_json records.
    for (py::handle r : vmp::call(merge_ranges, py::make_tuple(category_ranges), merge_kw))
      records.append(r.attr("to_json")());
    ranges[key] = records;
  }
  // This line is reached only when at least one frequent category was found.
  py::setattr(self, "constraint_learned", py::bool_(true));
}

void check(py::object self, py::object payload, py::object result_df) {
  py::dict stored = drift::require_map(self, drift::content_entry(self, "ranges"), "\"ranges\"");
  py::list columns = drift::require_columns(self, 2);
  py::object limits = vmp::import_attr(drift::kUtilsModule, "get_limits_with_buffer");
  py::list keys;
  // offsets is a prefix table over lows and highs: the ranges of the k-th key in keys occupy
  // positions offsets[k] up to offsets[k+1]. For category 'a' with two ranges and 'b' with one,
  // offsets is {0, 2, 3}.
  std::vector<std::size_t> offsets{0};
  std::vector<double> lows, highs;
  for (auto item : stored) {
    keys.append(item.first);
    const std::string where = "the ranges of category " + drift::describe(item.first);
    for (py::handle record : drift::require_list(self, item.second, where)) {
      py::dict range = drift::require_map(self, record, "a range of " + where);
      // A record without min or max raises a KeyError naming the missing bound.
      for (const char* bound : {"min", "max"})
        if (!range.contains(bound)) {
          PyErr_SetObject(PyExc_KeyError, py::str(bound).ptr());
          throw py::error_already_set();
        }
      const double lo = drift::require_number(self, range["min"], "\"min\" of a range of " + where);
      const double hi = drift::require_number(self, range["max"], "\"max\" of a range of " + where);
      if (lo > hi)
        drift::raise_bad_record(self, "a range of " + where + " has \"min\" above \"max\"");
      // The stored bounds go to get_limits_with_buffer unchanged; the kernel compares against the
      // widened pair, not against lo and hi.
      py::tuple lim(limits(range["min"], range["max"]));
      lows.push_back(py::float_(lim[0]).cast<double>());
      highs.push_back(py::float_(lim[1]).cast<double>());
    }
    offsets.push_back(lows.size());
  }
  py::object cache = drift::check_cache(result_df);
  auto codes = drift::codes_by_text(payload[columns[0]], keys, false, cache);
  py::object target = payload[columns[1]];
  auto v = drift::float_array(target);
  const std::size_t n = static_cast<std::size_t>(v.size());
  // Flags start at zero, so any position the kernel leaves untouched stays unflagged.
  py::array_t<std::uint8_t> flags(n);
  std::fill(flags.mutable_data(), flags.mutable_data() + n, 0);
  {
    // The kernel reads only C++ vectors and numpy buffers, so no Python object is touched while
    // the interpreter lock is released.
    py::gil_scoped_release release;
    drift::category_outside(codes.data(), v.data(), n, offsets, lows, highs, flags.mutable_data());
  }
  drift::store_verdicts(result_df, self.attr("id"), flags, payload.attr("index"), true, false);
}

py::dict to_json(py::object self) {
  py::list columns;
  columns.append(self.attr("source_column"));
  columns.append(self.attr("target_column"));
  return drift::constraint_record(self, columns);
}

void from_json(py::object self, py::object json_obj) {
  drift::base_from_json(self, json_obj);
  drift::read_pair_columns(self);
}

void define_constraint(py::module_& m) {
  drift::define_kind(m, "CategoricalNumericBoundsConstraint",
                     "Value ranges of a continuous column per frequent category of another column.",
                     &init, &learn_constraints, &check, &to_json, &from_json,
                     py::arg("source_column"), py::arg("target_column"), py::arg("training_data"),
                     py::arg("total_rows"));
}

}  // namespace

PYBIND11_MODULE(catnum_bounds_constraint, m) { define_constraint(m); }
