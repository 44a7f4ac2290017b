// LIME feature conditions to feature objects, and weight normalisation.
#include "vmp/bind/lime/modules.hpp"

PYBIND11_MODULE(feature_condition_parser, m) { vmp::lime::define_feature_condition_parser(m); }
