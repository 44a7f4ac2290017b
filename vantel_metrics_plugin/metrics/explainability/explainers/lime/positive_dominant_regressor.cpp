// Ridge surrogate for LIME whose positive coefficients outweigh its negative ones.
#include "vmp/bind/lime/modules.hpp"

PYBIND11_MODULE(positive_dominant_regressor, m) {
  vmp::lime::define_positive_dominant_regressor(m);
}
