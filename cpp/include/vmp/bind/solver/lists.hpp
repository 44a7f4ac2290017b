// The solver's vectors as Python lists, for the solver's modules (the general glue stays free of
// Eigen).
#pragma once

#include <pybind11/pybind11.h>

#include <Eigen/Core>

namespace vmp {
namespace solver {
namespace py = pybind11;

// The entries of `values` as Python floats.
inline py::list to_list(const Eigen::VectorXd& values) {
  py::list out;
  for (Eigen::Index j = 0; j < values.size(); ++j) out.append(values(j));
  return out;
}

}  // namespace solver
}  // namespace vmp
