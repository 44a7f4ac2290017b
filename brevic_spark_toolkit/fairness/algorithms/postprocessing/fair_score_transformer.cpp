// The toolkit's fair-score post-processing transformer.
#include <pybind11/pybind11.h>

#include "vmp/bind/solver/transformer.hpp"

PYBIND11_MODULE(fair_score_transformer, m) { vmp::solver::define_fair_score_transformer(m); }
