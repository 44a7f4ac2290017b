// The holder of an explanation run's training rows.
#include "vmp/bind/lime/modules.hpp"

PYBIND11_MODULE(training_data, m) { vmp::lime::define_training_data(m); }
