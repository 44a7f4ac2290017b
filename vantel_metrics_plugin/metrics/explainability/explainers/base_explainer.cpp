// The base class of every explainer.
#include "vmp/bind/lime/modules.hpp"

PYBIND11_MODULE(base_explainer, m) { vmp::lime::define_base_explainer(m); }
