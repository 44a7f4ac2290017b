// Imputation of missing cells from a fitted probabilistic PCA model.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>

#include <string>

#include "vmp/lime/kernels.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Gives access to numpy, which bind_imports adds to the module.
vmp::ModuleGlobals globals;

using ColumnMajor = py::array_t<double, py::array::f_style | py::array::forcecast>;

// x is variables by records. x and w are made float64 and column-major so Eigen can view their
// buffers directly. w must have one row per variable. mu defaults to a zero vector and otherwise
// must flatten to exactly d entries.
py::tuple impute_transfer(py::object x, py::object w, py::object mu) {
  py::object np = globals("np");
  // ensure yields an empty handle when conversion fails, which the ndim test also rejects.
  auto xa = ColumnMajor::ensure(np.attr("asarray")(x, "float64"));
  if (!xa || xa.ndim() != 2)
    vmp::raise_value_error("impute_transfer expects a two-dimensional matrix");
  ColumnMajor wa = np.attr("atleast_2d")(np.attr("asarray")(w, "float64"));
  const Eigen::Index d = xa.shape(0);
  if (wa.shape(0) != d)
    vmp::raise_value_error("The model has " + std::to_string(wa.shape(0)) + " rows for " +
                           std::to_string(d) + " variables");
  Eigen::VectorXd muv = Eigen::VectorXd::Zero(d);
  if (!mu.is_none()) {
    py::array_t<double, py::array::forcecast> ma =
        np.attr("ravel")(np.attr("asarray")(mu, "float64"));
    if (ma.size() != d)
      vmp::raise_value_error("The model mean has " + std::to_string(ma.size()) + " entries for " +
                             std::to_string(d) + " variables");
    for (Eigen::Index i = 0; i < d; ++i) muv(i) = ma.at(i);
  }
  // The maps view the NumPy buffers held by xa and wa, which stay alive for the whole call.
  Eigen::Map<const Eigen::MatrixXd> xm(xa.data(), d, xa.shape(1));
  Eigen::Map<const Eigen::MatrixXd> wm(wa.data(), wa.shape(0), wa.shape(1));
  Eigen::MatrixXd latent;
  Eigen::MatrixXd filled;
  {
    // The GIL is released only around the kernel, which works on Eigen data and makes no Python
    // calls.
    py::gil_scoped_release release;
    filled = vmp::lime::impute_missing(xm, wm, muv, &latent);
  }
  // Returns the filled matrix first and the latent points second.
  return py::make_tuple(py::cast(filled), py::cast(latent));
}

void bind_imports(py::module_& m) { vmp::bind_module(m, "np", "numpy"); }

void define_functions(py::module_& m) {
  m.def("impute_transfer", &impute_transfer, py::arg("X"), py::arg("w"), py::arg("mu") = py::none(),
        "Fills the missing cells of X (variables by records) from the fitted model w, mu; returns "
        "the\n"
        "filled matrix and the latent points.");
}

}  // namespace

PYBIND11_MODULE(bpca_impute, m) {
  globals.bind(m);
  bind_imports(m);
  define_functions(m);
}
