// Placeholder for record perturbation: accepts one value and does nothing with it.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

void perturb_data(py::object) {}

void define_functions(py::module_& m) { m.def("perturb_data", &perturb_data, py::arg("self")); }

}  // namespace

PYBIND11_MODULE(perturbation_helpers, m) { define_functions(m); }
