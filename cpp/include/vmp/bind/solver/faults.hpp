// The errors of the fair-score solver's set-up that both its module functions and the toolkit
// transformer raise: groups without rows or outcomes, protected entries that are not numbers,
// scores without a finite mu.
#pragma once

#include <pybind11/pybind11.h>

#include "vmp/solver/kernels.hpp"

namespace vmp {
namespace solver {
namespace py = pybind11;

// Raises the error of a fault of the set-up (Fault::none returns). A group fault is a ValueError
// that carries the group's position in its attribute "group" and names the group by its entry in
// `labels` where they are given, else by its position.
void raise_setup_fault(Setup::Fault fault, long group, py::handle r_name, py::handle A_name,
                       long dim, double pY, py::handle labels = py::none());

[[noreturn]] void refuse_missing_mu(py::handle r_name);

}  // namespace solver
}  // namespace vmp
