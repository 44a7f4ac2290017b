// Categorical pair frequency constraint: value pairs of two categorical columns that occur
// clearly less often than independent columns would give; a scoring record showing such a
// pair violates it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "vmp/bind/drift/constraint.hpp"
#include "vmp/bind/drift/payload.hpp"
#include "vmp/drift/kernels.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace drift = vmp::drift;

namespace {

vmp::ModuleGlobals globals;

// A pair is a candidate when its expected count lies strictly between these bounds (the upper
// one a share of the training rows).
const std::int64_t kMinExpected = 2;
const double kMaxExpectedShare = 0.02;

void init(py::object self) {
  drift::init_constraint(self, "CAT_CAT_FREQUENCY_CONSTRAINT", "TWO_COLUMN");
  py::setattr(self, "source_column", py::none());
  py::setattr(self, "target_column", py::none());
}

std::vector<double> as_doubles(py::handle series) {
  auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
      series.attr("to_numpy")(py::str("float64")));
  return std::vector<double>(arr.data(), arr.data() + arr.size());
}

// Observed count of every (source, target) value pair, in the orders given; pairs that the
// training data never shows, or shows only beside a missing value, count 0.
std::vector<std::int64_t> observed_counts(py::object training_data, py::object source,
                                          py::object target, py::list source_values,
                                          py::list target_values) {
  py::list keys;
  keys.append(source);
  keys.append(target);
  py::dict seen;  // (source value, target value) -> count; values match by equality
  for (py::handle row : drift::collect_grouped_counts(training_data, keys)) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(row);
    if (drift::is_missing(r[0]) || drift::is_missing(r[1])) continue;
    seen[py::make_tuple(r[0], r[1])] = r[2];
  }
  const std::size_t ns = py::len(source_values), nt = py::len(target_values);
  std::vector<std::int64_t> out(ns * nt, 0);
  if (py::len(seen) == 0) return out;
  for (std::size_t s = 0; s < ns; ++s) {
    for (std::size_t t = 0; t < nt; ++t) {
      py::tuple pair = py::make_tuple(source_values[s], target_values[t]);
      if (seen.contains(pair)) out[s * nt + t] = seen[pair].cast<std::int64_t>();
    }
  }
  return out;
}

void learn_constraints(py::object self, py::object source_column, py::object target_column,
                       py::object training_data, py::object total_rows) {
  py::object source = source_column.attr("name"), target = target_column.attr("name");
  py::dict content = drift::start_pair_learning(self, source, target);

  py::object source_counts = source_column.attr("value_counts");
  py::object target_counts = target_column.attr("value_counts");
  const double total = py::float_(total_rows).cast<double>();
  const double factor =
      py::float_(vmp::import_attr(drift::kConstantsModule, "CATEGORY_PROPORTION_THRESHOLD"))
          .cast<double>();
  std::vector<double> cs = as_doubles(source_counts), ct = as_doubles(target_counts);
  std::vector<std::int64_t> expected = drift::expected_pair_counts(cs, ct, total, factor);

  py::list source_values(source_counts.attr("index").attr("tolist")());
  py::list target_values(target_counts.attr("index").attr("tolist")());
  auto actual = observed_counts(training_data, source, target, source_values, target_values);
  const std::int64_t* a = actual.data();
  const std::size_t ns = cs.size(), nt = ct.size();
  const double upper = kMaxExpectedShare * total;
  py::list rare_combinations;
  for (std::size_t s = 0; s < ns; ++s) {
    py::list rare_targets;
    for (std::size_t t = 0; t < nt; ++t) {
      const std::int64_t e = expected[s * nt + t];
      if (e > kMinExpected && static_cast<double>(e) < upper && e > a[s * nt + t])
        rare_targets.append(target_values[t]);
    }
    if (py::len(rare_targets) == 0) continue;
    py::dict item;
    item["source_value"] = source_values[s];
    item["target_values"] = rare_targets;
    rare_combinations.append(item);
  }
  if (py::len(rare_combinations) == 0) return;
  py::setattr(self, "constraint_learned", py::bool_(true));
  content["rare_combinations"] = rare_combinations;
}

// A stored value: a text, number or truth value; null and NaN stand for no value and match
// nothing (missing payload values never reach the check).
void require_scalar(py::handle self, py::handle value, const std::string& what) {
  PyObject* o = value.ptr();
  if (o == Py_None || PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o)) return;
  drift::raise_bad_record(
      self, what + " must be a text, number or truth value, not " + drift::describe(value));
}

py::object stored_column(py::handle self, const char* field, std::size_t position) {
  py::object name = self.attr(field);
  if (!PyUnicode_Check(name.ptr()))
    drift::raise_bad_record(
        self, std::string("\"") + field + "\" must be a text, not " + drift::describe(name));
  py::list columns = drift::require_columns(self, 2);
  if (!name.equal(columns[position]))
    drift::raise_bad_record(self, std::string("\"") + field + "\" must be column " +
                                      std::to_string(position + 1) + " of its columns");
  return name;
}

// Codes of the payload's source and target values among the stored values, then one pass over
// the rows: no loop over rare items per row.
void check(py::object self, py::object payload, py::object result_df) {
  py::list items = drift::require_list(self, drift::content_entry(self, "rare_combinations"),
                                       "\"rare_combinations\"");
  py::list sources, targets;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (item, target position)
  for (std::size_t i = 0; i < py::len(items); ++i) {
    py::dict item = drift::require_map(self, items[i], "an item of \"rare_combinations\"");
    for (const char* key : {"source_value", "target_values"})
      if (!item.contains(key)) {
        PyErr_SetObject(PyExc_KeyError, py::str(key).ptr());
        throw py::error_already_set();
      }
    require_scalar(self, item["source_value"], "\"source_value\"");
    sources.append(item["source_value"]);
    for (py::handle t : drift::require_list(self, item["target_values"], "\"target_values\"")) {
      require_scalar(self, t, "an entry of \"target_values\"");
      pairs.emplace_back(i, py::len(targets));
      targets.append(t);
    }
  }
  if (py::len(items) == 0) return;
  py::object source = stored_column(self, "source_column", 0);
  py::object target = stored_column(self, "target_column", 1);
  // Equal stored values share the code of the first of them; a value that equals nothing
  // (null, NaN) has none, and its pairs can never be shown.
  py::object Series = globals("pd").attr("Series");
  py::dict object_kw;
  object_kw["dtype"] = py::str("object");
  auto source_first = drift::codes_by_value(vmp::call(Series, py::make_tuple(sources), object_kw),
                                            sources, py::none());
  auto target_first = drift::codes_by_value(vmp::call(Series, py::make_tuple(targets), object_kw),
                                            targets, py::none());
  const std::size_t ns = py::len(sources), nt = py::len(targets);
  std::vector<std::uint8_t> flagged(ns * nt, 0);
  for (const auto& p : pairs) {
    const std::int32_t s = source_first.data()[p.first], t = target_first.data()[p.second];
    if (s < 0 || t < 0) continue;
    flagged[static_cast<std::size_t>(s) * nt + static_cast<std::size_t>(t)] = 1;
  }

  py::object cache = drift::check_cache(result_df);
  auto source_codes = drift::codes_by_value(payload[source], sources, cache);
  auto target_codes = drift::codes_by_value(payload[target], targets, cache);
  const std::size_t n = static_cast<std::size_t>(source_codes.size());
  if (static_cast<std::size_t>(target_codes.size()) != n)
    vmp::raise_value_error("The payload's source and target columns differ in length");
  py::array_t<std::uint8_t> flags(n);
  std::fill(flags.mutable_data(), flags.mutable_data() + n, 0);
  {
    py::gil_scoped_release release;
    drift::pair_flags(source_codes.data(), target_codes.data(), n, flagged, nt,
                      flags.mutable_data());
  }
  drift::store_verdicts(result_df, self.attr("id"), flags, payload.attr("index"), true, false);
}

void from_json(py::object self, py::object json_obj) {
  if (!py::isinstance<py::dict>(json_obj))
    vmp::raise_type_error("A constraint record must be a map, not " + vmp::type_name(json_obj));
  drift::base_from_json(self, json_obj);
  drift::read_pair_columns(self);
}

void bind_imports(py::module_& m) { vmp::bind_module(m, "pd", "pandas"); }

void define_constraint(py::module_& m) {
  drift::define_kind(m, "CatCatFrequencyConstraint", "Rare value pairs of two categorical columns.",
                     &init, &learn_constraints, &check, &drift::columns_record, &from_json,
                     py::arg("source_column"), py::arg("target_column"), py::arg("training_data"),
                     py::arg("total_rows"));
}

}  // namespace

PYBIND11_MODULE(catcat_frequency_constraint, m) {
  globals.bind(m);
  bind_imports(m);
  define_constraint(m);
}
