// The fair-score solver's module functions on Spark DataFrames.
#include <pybind11/pybind11.h>

#include "vmp/bind/solver/rescore.hpp"

PYBIND11_MODULE(rescore_solver, m) { vmp::solver::define_rescore_solver(m); }
