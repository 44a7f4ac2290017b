// Prototype selection: weighted rows of a candidate matrix that best represent
// the rows to explain under a Gaussian kernel.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "vmp/protodash/selection.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace pd = vmp::protodash;

namespace {

vmp::ModuleGlobals globals;

// A two-dimensional float matrix from any array-like; anything else is refused
// by name.
pd::Matrix as_matrix(py::handle value, const char* name) {
  // Converting with dtype float64 turns lists, frames and integer arrays alike into a float array
  // before the shape check; values NumPy cannot turn into floats raise from asarray itself, ahead
  // of the dimension message.
  py::object array = globals("np").attr("asarray")(value, py::arg("dtype") = "float64");
  if (py::int_(array.attr("ndim")).cast<long>() != 2)
    vmp::raise_value_error(std::string(name) + " must be a two-dimensional array");
  return array.cast<pd::Matrix>();
}

py::tuple heuristic_set_selection(py::object X, py::object Y, py::object m, py::object sigma) {
  pd::Matrix points = as_matrix(X, "X");
  pd::Matrix candidates = as_matrix(Y, "Y");
  if (candidates.rows() == 0) vmp::raise_value_error("Y holds no rows to choose prototypes from");
  if (points.rows() == 0) vmp::raise_value_error("X holds no rows to explain");
  if (points.cols() != candidates.cols())
    vmp::raise_value_error("X and Y must have the same number of columns (" +
                           std::to_string(points.cols()) + " and " +
                           std::to_string(candidates.cols()) + ")");
  // operator.index accepts Python and NumPy integers but refuses floats such as 5.0 with a
  // TypeError. Zero and negative counts pass through unchanged.
  const long count = py::int_(globals("operator").attr("index")(m)).cast<long>();
  const double width = py::float_(sigma).cast<double>();
  // The negated comparison also refuses NaN, because NaN > 0.0 is false; the isfinite test refuses
  // positive infinity.
  if (!(width > 0.0) || !std::isfinite(width))
    vmp::raise_value_error("sigma must be a positive number");
  pd::Selection selection;
  {
    // The selection reads only the C++ matrices built above, so the interpreter lock is released
    // while it runs and reacquired before any Python object is touched again.
    py::gil_scoped_release release;
    selection = pd::select_prototypes(points, candidates, count, width);
  }
  // Built from a size and a data pointer without a base object, these arrays copy the vectors, so
  // they stay valid after selection goes out of scope.
  py::array_t<double> weights(static_cast<py::ssize_t>(selection.weights.size()),
                              selection.weights.data());
  py::array_t<long> positions(static_cast<py::ssize_t>(selection.positions.size()),
                              selection.positions.data());
  // The order (weights, positions, objective) is what callers unpack: the prototype explainer
  // reads index 0 as weights and index 1 as positions into Y.
  return py::make_tuple(weights, positions, py::float_(selection.objective));
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "operator", "operator");
}

void define_functions(py::module_& m) {
  m.def("HeuristicSetSelection", &heuristic_set_selection, py::arg("X"), py::arg("Y"), py::arg("m"),
        py::arg("sigma") = 2.0,
        "Greedy prototype selection: (weights, positions in Y, objective).");
}

}  // namespace

PYBIND11_MODULE(protodash_algo, m) {
  // The globals are bound to the module before the imports are registered, so the name lookups
  // used by the functions resolve against this module.
  globals.bind(m);
  bind_imports(m);
  define_functions(m);
}
