// Explanation response records and the schemas that dump them.
#include "vmp/bind/lime/modules.hpp"

PYBIND11_MODULE(explain_response, m) { vmp::lime::define_explain_response(m); }
