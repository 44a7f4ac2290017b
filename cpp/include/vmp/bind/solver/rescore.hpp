// Spark side of the fair-score solver: the module functions that format the protected column,
// build the constraint rows, run the dual ADMM iteration and transform scores.
#pragma once

#include <pybind11/pybind11.h>

namespace vmp {
namespace solver {
namespace py = pybind11;

// Binds the module's imports and its twelve functions.
void define_rescore_solver(py::module_& m);

}  // namespace solver
}  // namespace vmp
