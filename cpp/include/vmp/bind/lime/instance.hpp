// Replacements installed on the tabular explainer's own LIME instances only: LIME's local fit
// after scoring on the surrogate kernels, and its undiscretize with per-bin constants. Each
// equals LIME's own result and hands anything it does not take to LIME's own code; other users
// of LIME keep the package untouched.
#pragma once

#include <pybind11/pybind11.h>

namespace vmp::lime {
namespace py = pybind11;

// Replaces the instance's `base` when it is LIME's own LimeBase.
void use_surrogate_base(py::object lime_explainer);
// Replaces the `undiscretize` of the instance's discretizer when it is LIME's StatsDiscretizer.
void use_grouped_undiscretize(py::object lime_explainer);

}  // namespace vmp::lime
