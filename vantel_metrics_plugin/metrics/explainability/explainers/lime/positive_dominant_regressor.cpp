// Ridge surrogate for LIME whose positive coefficients outweigh its negative ones.
#include <pybind11/eigen.h>

#include <cmath>
#include <initializer_list>
#include <optional>

#include "vmp/arrays.hpp"
#include "vmp/lime/ridge.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;

using vmp::truthy;
using vmp::lime::positive_dominant_ridge;
using vmp::lime::ridge_moments;
using vmp::lime::RidgeFit;
using vmp::lime::RowMatrix;

void pdr_init(py::object self, py::object use_constraint) {
  py::setattr(self, "coef_", py::list());
  py::setattr(self, "intercept_", py::none());
  py::setattr(self, "score_", py::none());
  py::setattr(self, "use_constraint", use_constraint);
}

py::tuple pdr_rescale(py::object, py::object X, py::object y, py::object sample_weight) {
  py::object np = globals("np");
  py::object n_samples = X.attr("shape")[py::int_(0)];
  py::object sw = np.attr("asarray")(sample_weight);
  if (sw.attr("ndim").cast<int>() == 0)
    sw = np.attr("full")(n_samples, sw, py::arg("dtype") = sw.attr("dtype"));
  sw = np.attr("sqrt")(sw);
  py::object dia = vmp::import_attr("scipy.sparse", "dia_matrix");
  py::object sw_matrix =
      dia(py::make_tuple(sw, 0), py::arg("shape") = py::make_tuple(n_samples, n_samples));
  py::object dot = vmp::import_attr("sklearn.utils.extmath", "safe_sparse_dot");
  return py::make_tuple(dot(sw_matrix, X), dot(sw_matrix, y));
}

py::object squared_norm(py::object expr) {
  py::object cp = vmp::import("cvxpy");
  return cp.attr("power")(cp.attr("pnorm")(expr, py::arg("p") = 2), 2);
}

py::object pdr_loss(py::object, py::object X, py::object y, py::object pos, py::object neg,
                    py::object intercept) {
  py::object cp = vmp::import("cvxpy");
  return squared_norm(cp.attr("matmul")(X, pos - neg) - y + intercept);
}

py::object pdr_regularizer(py::object, py::object pos, py::object neg) {
  return squared_norm(pos - neg);
}

py::object pdr_objective(py::object self, py::object X, py::object y, py::object pos,
                         py::object neg, py::object intercept, py::object alpha) {
  return self.attr("loss_fn")(X, y, pos, neg, intercept) +
         alpha * self.attr("regularizer")(pos, neg);
}

// The class as built, kept for the life of the process like the module that holds it.
PyObject* own_regressor = nullptr;

// Whether the instance's class takes these operations from the class as built.
bool own_operations(py::handle self, std::initializer_list<const char*> names) {
  py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  if (!own_regressor) return false;
  for (const char* name : names)
    if (!cls.attr(name).is(py::handle(own_regressor).attr(name))) return false;
  return true;
}

bool is_real_array(py::handle value) {
  if (!py::isinstance<py::array>(value)) return false;
  const char kind = py::reinterpret_borrow<py::array>(value).dtype().kind();
  return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

// The fit on the moments of the rows, for finite dense real data with at least one row and
// one column; anything else (and a result that overflowed) is left to CVXPY, whose errors
// the caller then sees as before.
std::optional<RidgeFit> fit_on_moments(py::handle X, py::handle y,
                                       const Eigen::VectorXd& row_scales, bool constrained) {
  if (!is_real_array(X) || !is_real_array(y)) return std::nullopt;
  const auto xa = py::reinterpret_borrow<py::array>(X);
  const auto ya = py::reinterpret_borrow<py::array>(y);
  if (xa.ndim() != 2 || ya.ndim() != 1 || xa.shape(0) != ya.shape(0) || xa.shape(0) < 1 ||
      xa.shape(1) < 1)
    return std::nullopt;
  vmp::Float64Array xs = vmp::float64_array(xa);
  vmp::Float64Array ys = vmp::float64_array(ya);
  Eigen::Map<const RowMatrix> xm(xs.data(), xs.shape(0), xs.shape(1));
  Eigen::Map<const Eigen::VectorXd> ym(ys.data(), ys.shape(0));
  RidgeFit fit;
  {
    py::gil_scoped_release release;
    if (!xm.allFinite() || !ym.allFinite()) return std::nullopt;
    fit = positive_dominant_ridge(ridge_moments(xm, ym, row_scales), 1.0, constrained);
  }
  if (!fit.coef.allFinite() || !std::isfinite(fit.intercept)) return std::nullopt;
  return fit;
}

bool is_float64_array(py::handle value) { return py::isinstance<py::array_t<double>>(value); }

// The square roots of float64 weights for float64 data, one per row, when they are finite and
// not negative: the rows scaled by them are, product for product, what the sparse diagonal
// rescaling gives. Empty otherwise.
Eigen::VectorXd weight_roots(py::handle X, py::handle y, py::handle sample_weight) {
  if (!is_float64_array(X) || !is_float64_array(y)) return {};
  const auto xa = py::reinterpret_borrow<py::array>(X);
  const auto ya = py::reinterpret_borrow<py::array>(y);
  if (xa.ndim() != 2 || xa.shape(0) < 1 || ya.ndim() != 1 || ya.shape(0) != xa.shape(0)) return {};
  py::object weights = globals("np").attr("asarray")(sample_weight);
  if (!is_float64_array(weights)) return {};
  const auto wa = py::reinterpret_borrow<py::array>(weights);
  const py::ssize_t n = xa.shape(0);
  if (wa.ndim() > 1 || (wa.ndim() == 1 && wa.shape(0) != n)) return {};
  vmp::Float64Array ws = vmp::float64_array(wa);
  Eigen::VectorXd roots(n);
  for (py::ssize_t i = 0; i < n; ++i) {
    const double w = ws.data()[wa.ndim() == 0 ? 0 : i];
    if (!(w >= 0.0) || !std::isfinite(w)) return {};
    roots(i) = std::sqrt(w);
  }
  return roots;
}

py::object pdr_fit(py::object self, py::object X, py::object y, py::object sample_weight) {
  const bool own_problem = own_operations(self, {"objective_fn", "loss_fn", "regularizer"});
  // Weights the exact solve takes are folded into it; otherwise `_rescale_data` applies them.
  Eigen::VectorXd row_scales;
  if (!sample_weight.is_none() && own_problem && own_operations(self, {"_rescale_data"}))
    row_scales = weight_roots(X, y, sample_weight);
  auto rescale = [&] {
    py::tuple rescaled = self.attr("_rescale_data")(X, y, sample_weight);
    X = rescaled[0];
    y = rescaled[1];
  };
  if (!sample_weight.is_none() && row_scales.size() == 0) rescale();
  // CVXPY broadcasts a column of targets against the residuals and crashes the process.
  if (py::isinstance<py::array>(y) && py::reinterpret_borrow<py::array>(y).ndim() > 1)
    vmp::raise_value_error("y must hold one target per row of X in one dimension, got shape " +
                           vmp::str(y.attr("shape")));
  py::object np = globals("np");
  np.attr("random").attr("seed")(10);
  const bool constrained = truthy(self.attr("use_constraint"));
  std::optional<RidgeFit> fit;
  if (own_problem) fit = fit_on_moments(X, y, row_scales, constrained);
  if (fit) {
    py::setattr(self, "coef_", py::cast(fit->coef));
    py::setattr(self, "intercept_", np.attr("float64")(fit->intercept));
    return py::none();
  }
  if (row_scales.size() != 0) rescale();
  py::object cp = vmp::import("cvxpy");
  py::object d = X.attr("shape")[py::int_(1)];
  py::object pos = cp.attr("Variable")(d, py::arg("nonneg") = true);
  py::object neg = cp.attr("Variable")(d, py::arg("nonneg") = true);
  py::object intercept = cp.attr("Variable")(1);
  py::object constraint = cp.attr("sum")(pos).attr("__ge__")(cp.attr("sum")(neg));
  py::object objective = cp.attr("Minimize")(self.attr("objective_fn")(X, y, pos, neg, intercept));
  py::object prob;
  if (constrained) {
    py::list constraints;
    constraints.append(constraint);
    prob = cp.attr("Problem")(objective, constraints);
  } else {
    prob = cp.attr("Problem")(objective);
  }
  prob.attr("solve")();
  if (prob.attr("value").is_none())
    vmp::raise(PyExc_Exception,
               "Unable to find an optimal solution for local ridge model using CVXPY.");
  py::object coef = pos.attr("value") - neg.attr("value");
  py::object value = intercept.attr("value")[py::int_(0)];
  py::setattr(self, "coef_", coef);
  py::setattr(self, "intercept_", value);
  return py::none();
}

py::object pdr_noop(py::args, py::kwargs) { return py::none(); }

// SciPy's sparse matrices, scikit-learn and CVXPY serve only weights the exact solve leaves to
// `_rescale_data` and problems it does not take: they are imported when such a call comes.
void bind_imports(py::module_& m) { vmp::bind_module(m, "np", "numpy"); }

void define_regressor(py::module_& m) {
  vmp::ClassBuilder(m, "PositiveDominantRegressor")
      .attr("__doc__",
            py::str("Ridge surrogate whose positive coefficients outweigh its negative ones."))
      .method("__init__", &pdr_init, py::arg("use_constraint") = true)
      .method("fit", &pdr_fit, py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none())
      .method("score", &pdr_noop)
      .method("predict", &pdr_noop)
      .method("_rescale_data", &pdr_rescale, py::arg("X"), py::arg("y"), py::arg("sample_weight"))
      .method("loss_fn", &pdr_loss, py::arg("X"), py::arg("y"), py::arg("positive_coeff"),
              py::arg("negative_coeff"), py::arg("intercept"))
      .method("regularizer", &pdr_regularizer, py::arg("positive_coeff"), py::arg("negative_coeff"))
      .method("objective_fn", &pdr_objective, py::arg("X"), py::arg("y"), py::arg("positive_coeff"),
              py::arg("negative_coeff"), py::arg("intercept"), py::arg("alpha") = 1)
      .build();
  own_regressor = py::object(m.attr("PositiveDominantRegressor")).release().ptr();
}

}  // namespace

PYBIND11_MODULE(positive_dominant_regressor, m) {
  globals.bind(m);
  bind_imports(m);
  define_regressor(m);
}
