// Imputation of missing cells from a fitted probabilistic PCA model.
#include "vmp/bind/lime/modules.hpp"

PYBIND11_MODULE(bpca_impute, m) { vmp::lime::define_bpca_impute(m); }
