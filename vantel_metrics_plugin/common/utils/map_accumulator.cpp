// Spark accumulator parameter for nested maps of counts, and the non-destructive merge behind it.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"
#include "vmp/recursion_guard.hpp"

namespace py = pybind11;

namespace {

// The module's own globals, read at call time so callers can replace them.
vmp::ModuleGlobals globals;

struct NumberTest {
  py::object issubdtype;
  py::object number;
  // NumPy decides what is a number, so booleans (plain and NumPy) are excluded as NumPy says.
  bool operator()(py::handle value) const {
    return issubdtype(py::type::handle_of(value), number).cast<bool>();
  }
};

py::object merge(py::handle dict1, py::handle dict2, const NumberTest& is_number) {
  // A map that holds itself may still merge (the other map ends the descent): only the depth
  // is bounded, which also stops two maps that both hold themselves.
  vmp::RecursionGuard guard(py::none(), " in merge_two_dicts");
  py::object result = dict1.attr("copy")();
  for (py::handle item : py::iter(dict2.attr("items")())) {
    py::object key = py::reinterpret_borrow<py::object>(item)[py::int_(0)];
    int present = PySequence_Contains(dict1.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    // Only the running value decides the case; the added value is used as it comes.
    if (present) {
      py::object first = dict1[key];
      if (PyDict_Check(first.ptr())) {
        result[key] = merge(first, dict2[key], is_number);
        continue;
      }
      if (is_number(first)) {
        py::object second = dict2[key];
        py::object sum = py::reinterpret_steal<py::object>(PyNumber_Add(first.ptr(), second.ptr()));
        if (!sum) throw py::error_already_set();
        result[key] = sum;
        continue;
      }
    }
    result[key] = dict2[key];
  }
  return result;
}

// A new map: nested maps merged level by level, numbers added, anything else taken from dict2.
py::object merge_two_dicts(py::object dict1, py::object dict2) {
  py::object np = globals("np");
  return merge(dict1, dict2, NumberTest{np.attr("issubdtype"), np.attr("number")});
}

py::object zero(py::object, py::object) { return py::dict(); }

py::object add_in_place(py::object, py::object dict1, py::object dict2) {
  return globals("merge_two_dicts")(dict1, dict2);
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_names(m, "pyspark.accumulators", {"AccumulatorParam"});
}

void define_accumulator(py::module_& m) {
  m.def("merge_two_dicts", &merge_two_dicts, py::arg("dict1"), py::arg("dict2"));
  // A real Python subclass, importable by reference, so Spark's workers unpickle it by name.
  vmp::ClassBuilder(m, "DictParam", py::make_tuple(m.attr("AccumulatorParam")))
      .attr("__doc__", py::str("Accumulator parameter that merges nested maps of counts."))
      .method("zero", &zero, py::arg("value") = py::dict())
      .method("addInPlace", &add_in_place, py::arg("dict1"), py::arg("dict2"))
      .build();
}

}  // namespace

PYBIND11_MODULE(map_accumulator, m) {
  globals.bind(m);
  bind_imports(m);
  define_accumulator(m);
}
