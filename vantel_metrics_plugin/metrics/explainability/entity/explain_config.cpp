// The explanation configuration handed to every explainer.
#include "vmp/bind/lime/modules.hpp"

PYBIND11_MODULE(explain_config, m) { vmp::lime::define_explain_config(m); }
