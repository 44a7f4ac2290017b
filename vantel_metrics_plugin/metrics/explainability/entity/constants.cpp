// Enumerations and constants of the explanation entities.
#include "vmp/bind/lime/modules.hpp"

PYBIND11_MODULE(constants, m) { vmp::lime::define_entity_constants(m); }
