// Counted value ranges of a numeric column and their merging into the ranges that the bounds
// constraints accept.
#include <pybind11/pybind11.h>

#include <cmath>
#include <vector>

#include "vmp/drift/kernels.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

py::object get(py::handle o, const char* name) { return o.attr(name); }

const char* const kUtils = "vantel_metrics_plugin.metrics.drift.impl.util.constraint_utils";

void init(py::object self, py::object bounds, py::object count) {
  py::setattr(self, "min", bounds[py::int_(0)]);
  py::setattr(self, "max", bounds[py::int_(1)]);
  py::setattr(self, "count", count);
}

bool has(py::object self, py::object value, py::object threshold) {
  py::object lo = get(self, "min") - threshold;
  if (!(lo <= value)) return false;
  return (value <= get(self, "max") + threshold);
}

bool is_close_to(py::object self, py::object other, py::object threshold) {
  if (get(self, "min") > get(other, "max") + threshold) return false;
  if (get(self, "max") + threshold < get(other, "min")) return false;
  return true;
}

py::object merge(py::object self, py::object other) {
  if (get(other, "min") < get(self, "min")) py::setattr(self, "min", get(other, "min"));
  if (get(other, "max") > get(self, "max")) py::setattr(self, "max", get(other, "max"));
  py::setattr(self, "count", get(self, "count") + get(other, "count"));
  return self;
}

py::dict to_json(py::object self) {
  py::object primitive = vmp::import_attr(kUtils, "get_primitive_value");
  py::dict out;
  out["min"] = primitive(self.attr("min"));
  out["max"] = primitive(self.attr("max"));
  out["count"] = self.attr("count");
  return out;
}

py::str to_text(py::object self) { return py::str(self.attr("to_json")()); }

// Sorting and grouping run on doubles in C++; the merged ranges are copies of the Python
// ranges, merged with `merge`, so bounds and counts keep their own types.
py::object merge_ranges(py::object ranges, py::object buffer, py::object discard,
                        py::object is_integer) {
  if (py::len(ranges) == 0) return ranges;
  std::vector<py::object> items;
  for (py::handle r : ranges) items.push_back(py::reinterpret_borrow<py::object>(r));
  py::object global_min = items[0].attr("min"), global_max = items[0].attr("max");
  for (auto& r : items) {
    if (get(r, "min") < global_min) global_min = get(r, "min");
    if (get(r, "max") > global_max) global_max = get(r, "max");
  }
  py::object threshold = buffer * (global_max - global_min);
  if (py::bool_(is_integer)) threshold = py::int_(vmp::import_attr("numpy", "ceil")(threshold));

  std::vector<vmp::drift::Range> plain;
  plain.reserve(items.size());
  for (auto& r : items)
    plain.push_back(
        {py::float_(r.attr("min")).cast<double>(), py::float_(r.attr("max")).cast<double>()});
  auto groups = vmp::drift::merge_ranges(plain, py::float_(threshold).cast<double>());

  py::object deepcopy = vmp::import_attr("copy", "deepcopy");
  py::list result;
  for (const auto& g : groups) {
    py::object merged = deepcopy(items[g.opener]);
    for (std::size_t idx : g.members) merged.attr("merge")(items[idx]);
    result.append(merged);
  }
  if (py::bool_(discard)) {
    py::object global_count = py::int_(0);
    for (auto& r : items) global_count = global_count + get(r, "count");
    py::object cut = py::float_(0.005) * global_count;
    py::list kept;
    for (py::handle r : result)
      if (get(r, "count") > cut) kept.append(r);
    result = kept;
  }
  return result;
}

void define(py::module_& m) {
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
  m.def("merge_ranges", &merge_ranges, py::arg("ranges"), py::arg("buffer") = 0.1,
        py::arg("discard") = false, py::arg("is_integer") = false);
}

}  // namespace

PYBIND11_MODULE(user_range, m) { define(m); }
