// The errors of the fair-score solver's set-up that both its module functions and the toolkit
// transformer raise: groups without rows or outcomes, protected entries that are not numbers,
// scores without a finite mu.
#pragma once

#include <pybind11/pybind11.h>

#include "vmp/solver/kernels.hpp"

namespace vmp {
namespace solver {
namespace py = pybind11;

// A ValueError that carries the position of the offending group in its attribute "group", so a
// caller that knows the group labels can name the group by its label.
[[noreturn]] void raise_group_error(const std::string& msg, long group);

// Raises the error of a fault of the set-up (Fault::none returns).
void raise_setup_fault(Setup::Fault fault, long group, py::handle r_name, py::handle A_name,
                       long dim, double pY);

[[noreturn]] void refuse_missing_mu(py::handle r_name);

}  // namespace solver
}  // namespace vmp
