// LIME explanations of tabular predictions.
#include "vmp/bind/lime/modules.hpp"

PYBIND11_MODULE(tabular_lime_explainer, m) {
  vmp::lime::define_tabular_lime_explainer(m);
  vmp::lime::define_tabular_lime_base(m);
}
