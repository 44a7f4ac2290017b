// The toolkit's fair-score transformer: fits the solver's multipliers on a Spark DataFrame and
// rescores, binarises and scores new rows with them.
#pragma once

#include <pybind11/pybind11.h>

namespace vmp {
namespace solver {
namespace py = pybind11;

// Builds `FairScoreTransformer` on the module.
void define_fair_score_transformer(py::module_& m);

}  // namespace solver
}  // namespace vmp
