// Counted value ranges of a numeric column and their merging into the ranges that the bounds
// constraints accept.
#include <pybind11/pybind11.h>

#include <cmath>
#include <vector>

#include "vmp/drift/kernels.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Lookups such as globals("np") and globals("copy") resolve names that bind_imports puts on this
// module.
vmp::ModuleGlobals globals;

// An attribute as an object, for Python arithmetic and comparisons on it.
py::object field(py::handle o, const char* name) { return o.attr(name); }

// to_json imports get_primitive_value from this module on every call.
const char* const kUtils = "vantel_metrics_plugin.metrics.drift.impl.util.constraint_utils";

// The bounds only need to be indexable by 0 and 1. min, max and count are stored as given, with no
// check that min is not above max.
void init(py::object self, py::object bounds, py::object count) {
  py::setattr(self, "min", bounds[py::int_(0)]);
  py::setattr(self, "max", bounds[py::int_(1)]);
  py::setattr(self, "count", count);
}

// The closed interval is widened by threshold on both sides. For min 10, max 20 and threshold 1, a
// value of 9 passes (9 <= 9) and 21.5 fails (21.5 > 21). A NaN value fails the first comparison.
bool has(py::object self, py::object value, py::object threshold) {
  py::object lo = field(self, "min") - threshold;
  if (!(lo <= value)) return false;
  return (value <= field(self, "max") + threshold);
}

// True when the ranges overlap or the gap between them is at most threshold, and the test is
// symmetric. With self [10, 20] and threshold 1, other [21, 30] is close (20 + 1 is not below 21),
// but [22, 30] is not.
bool is_close_to(py::object self, py::object other, py::object threshold) {
  if (field(self, "min") > field(other, "max") + threshold) return false;
  if (field(self, "max") + threshold < field(other, "min")) return false;
  return true;
}

// Mutates self in place, widening it to cover both ranges and summing the counts, then returns it.
// The other range is left unchanged.
py::object merge(py::object self, py::object other) {
  if (field(other, "min") < field(self, "min")) py::setattr(self, "min", field(other, "min"));
  if (field(other, "max") > field(self, "max")) py::setattr(self, "max", field(other, "max"));
  py::setattr(self, "count", field(self, "count") + field(other, "count"));
  return self;
}

// Bounds go through get_primitive_value so that NumPy scalars become plain numbers in the map;
// count is stored without conversion.
py::dict to_json(py::object self) {
  py::object primitive = vmp::import_attr(kUtils, "get_primitive_value");
  py::dict out;
  out["min"] = primitive(field(self, "min"));
  out["max"] = primitive(field(self, "max"));
  out["count"] = field(self, "count");
  return out;
}

// Calls to_json through the attribute, so a subclass override is used by both __str__ and
// __repr__.
py::str to_text(py::object self) { return py::str(self.attr("to_json")()); }

// Sorting and grouping run on doubles in C++; the merged ranges are copies of the Python
// ranges, merged with `merge`, so bounds and counts keep their own types.
py::object merge_ranges(py::object ranges, py::object buffer, py::object discard,
                        py::object is_integer) {
  // An empty input is returned as the same object, not a new list.
  if (py::len(ranges) == 0) return ranges;
  // Holds references to the caller's ranges, not copies.
  std::vector<py::object> items;
  for (py::handle r : ranges) items.push_back(py::reinterpret_borrow<py::object>(r));
  py::object global_min = items[0].attr("min"), global_max = items[0].attr("max");
  for (auto& r : items) {
    if (field(r, "min") < global_min) global_min = field(r, "min");
    if (field(r, "max") > global_max) global_max = field(r, "max");
  }
  // The tolerance is buffer times the overall span. For ranges [0, 10] and [40, 100] with buffer
  // 0.1, the threshold is 10.
  py::object threshold = buffer * (global_max - global_min);
  // np.ceil returns a float, so it is turned back into a Python int. For a span of 95 and buffer
  // 0.1, 9.5 becomes 10.
  if (py::bool_(is_integer)) threshold = py::int_(globals("np").attr("ceil")(threshold));

  std::vector<vmp::drift::Range> plain;
  plain.reserve(items.size());
  for (auto& r : items)
    plain.push_back(
        {py::float_(field(r, "min")).cast<double>(), py::float_(field(r, "max")).cast<double>()});
  // Each group names, by index into items, the range whose copy starts it (opener) and the ranges
  // merged into that copy (members).
  auto groups = vmp::drift::merge_ranges(plain, py::float_(threshold).cast<double>());

  py::object deepcopy = globals("copy").attr("deepcopy");
  py::list result;
  for (const auto& g : groups) {
    // Copying first keeps merge, which mutates its receiver, from changing the caller's ranges.
    py::object merged = deepcopy(items[g.opener]);
    for (std::size_t idx : g.members) merged.attr("merge")(items[idx]);
    result.append(merged);
  }
  // Keeps only merged ranges whose count is strictly above 0.5 % of all input counts. With a total
  // of 1000 the cut is 5.0, so a count of 5 is dropped and 6 is kept. The result may be empty.
  if (py::bool_(discard)) {
    py::object global_count = py::int_(0);
    for (auto& r : items) global_count = global_count + field(r, "count");
    py::object cut = py::float_(0.005) * global_count;
    py::list kept;
    for (py::handle r : result)
      if (field(r, "count") > cut) kept.append(r);
    result = kept;
  }
  return result;
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "copy", "copy");
  vmp::bind_module(m, "np", "numpy");
}

void define_ranges(py::module_& m) {
  vmp::ClassBuilder(m, "Range")
      .attr("__doc__",
            py::str("A closed numeric interval with the number of values that fell into it."))
      .method("__init__", &init, py::arg("bounds"), py::arg("count"))
      .method("has", &has, py::arg("value"), py::arg("threshold") = 1)
      .method("is_close_to", &is_close_to, py::arg("another_range"), py::arg("threshold") = 1)
      .method("merge", &merge, py::arg("another_range"))
      .method("to_json", &to_json)
      .method("__str__", &to_text)
      .method("__repr__", &to_text)
      .build();
  // Defaults are a buffer of 0.1, no discarding and no integer rounding.
  m.def("merge_ranges", &merge_ranges, py::arg("ranges"), py::arg("buffer") = 0.1,
        py::arg("discard") = false, py::arg("is_integer") = false);
}

}  // namespace

// globals is bound before bind_imports adds copy and numpy, which merge_ranges reaches through it.
PYBIND11_MODULE(user_range, m) {
  globals.bind(m);
  bind_imports(m);
  define_ranges(m);
}
