// Likelihood-compensation attribution of anomalies for a black-box regression function:
// proximal-gradient descent with sampled local gradients and soft thresholding.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vmp/anomaly/kernels.hpp"
#include "vmp/arrays.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace an = vmp::anomaly;

namespace {

using Doubles = vmp::Float64Array;
using vmp::float64_array;
using vmp::number_result;
using vmp::python_float;

// The namespace holds only the module's own functions: dependencies are imported at call time.
vmp::ModuleGlobals globals;
// The module's own gradient estimate and soft thresholding: while the module still holds
// them, lc runs them in place without a round trip through Python.
PyObject* own_gradient = nullptr;
// Both pointers hold a reference of their own (taken in define_functions), so the identity
// comparisons in lc stay valid even if the module attribute is later replaced.
PyObject* own_prox = nullptr;

// PyLong_Check also accepts bool, and NumPy's float64 scalar is a float subclass, so True and
// np.float64 values count as numbers here.
bool is_number(py::handle value) { return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }

py::object power(py::handle base, int exponent) {
  // A None modulus makes this Python's plain ** operator, so base may be a number or an array.
  return number_result(PyNumber_Power(base.ptr(), py::int_(exponent).ptr(), Py_None));
}

std::string shape_text(py::ssize_t rows, py::ssize_t cols) {
  return "(" + std::to_string(rows) + "," + std::to_string(cols) + ")";
}

[[noreturn]] void raise_broadcast(py::ssize_t r1, py::ssize_t c1, py::ssize_t r2, py::ssize_t c2) {
  // The message copies the wording of NumPy's broadcasting error, so it reads the same whether the
  // size check fails here or inside NumPy.
  vmp::raise_value_error("operands could not be broadcast together with shapes " +
                         shape_text(r1, c1) + " " + shape_text(r2, c2));
}

// ---------------------------------------------------------------------------------------
// Input checks

// A number becomes `count` float copies (or one, for the target); an array is flattened and
// must hold `count` values; anything else is returned as it is.
py::object normalize_values(py::handle value, py::ssize_t count, bool single_number,
                            const char* name) {
  py::object np = vmp::import("numpy");
  // For example, X_scales=1 with count 4 becomes [1., 1., 1., 1.], while a numeric target stays a
  // single value however many records there are.
  if (is_number(value)) {
    py::float_ number(py::reinterpret_borrow<py::object>(value));
    if (single_number) return np.attr("array")(py::make_tuple(number));
    return np.attr("repeat")(number, count);
  }
  if (py::isinstance(value, np.attr("ndarray"))) {
    py::object flat = value.attr("ravel")();
    // The length is checked after flattening, so a sigma_yf of shape (3, 1) is accepted for three
    // test records.
    if (vmp::length(flat) != count)
      vmp::raise_value_error(std::string("Xtest and ") + name + " have inconsistent sizes");
    return flat;
  }
  // Values that are neither numbers nor ndarrays, such as lists, pass through without a length
  // check.
  return py::reinterpret_borrow<py::object>(value);
}

py::tuple verify_input_lc(py::object Xtest, py::object ytest, py::object X_scales,
                          py::object sigma_yf) {
  py::object np = vmp::import("numpy");
  if (!py::isinstance(Xtest, np.attr("ndarray")))
    vmp::raise_type_error("Xtest must be a numpy array");
  // A single record of shape (m,) becomes a 1 x m matrix, so ntest is 1.
  if (Xtest.attr("ndim").cast<int>() == 1) Xtest = Xtest.attr("reshape")(1, -1);
  const auto [ntest, m] = vmp::shape_pair(Xtest.attr("shape"));
  // ytest and sigma_yf are sized by the number of test records, and X_scales by the number of
  // features.
  ytest = normalize_values(ytest, ntest, true, "ytest");
  X_scales = normalize_values(X_scales, m, false, "X_scales");
  sigma_yf = normalize_values(sigma_yf, ntest, false, "sigma_yf");
  return py::make_tuple(Xtest, ytest, X_scales, sigma_yf);
}

// ---------------------------------------------------------------------------------------
// Gradient estimate and soft thresholding

// The perturbations of one gradient estimate and the squared scales that divide them.
struct Draws {
  Doubles h;     // N_grad x M
  Doubles eta2;  // M values, or one
};

Draws draw_perturbations(py::handle X_scales, py::handle N_grad, py::handle seed, py::ssize_t m) {
  // A fresh generator is built from seed on each call, so an integer seed gives the same
  // perturbations every time.
  py::object rng = vmp::import("numpy").attr("random").attr("default_rng")(seed);
  // The draws have shape (N_grad, m), and X_scales acts as the per-column standard deviation by
  // broadcasting.
  py::object h = rng.attr("normal")(0, X_scales, py::make_tuple(N_grad, m));
  py::object eta2 = power(X_scales, 2).attr("reshape")(1, -1);
  return {float64_array(h), float64_array(eta2)};
}

// Calls the black box at every perturbation around `x0` and estimates the gradient there.
void estimate_with(const Draws& draws, const double* x0, py::ssize_t m, py::handle predict_proba,
                   double* grad) {
  const py::ssize_t n = draws.h.shape(0);
  if (draws.h.ndim() != 2 || draws.h.shape(1) != m)
    vmp::raise_value_error("perturbations do not match the point");
  // eta2 must hold one scale for all features or one per feature; any other size fails with a
  // NumPy-style message.
  if (draws.eta2.size() != 1 && draws.eta2.size() != m) raise_broadcast(n, m, 1, draws.eta2.size());
  Doubles points({n, m});
  const double* h = draws.h.data();
  double* p = points.mutable_data();
  // Every perturbed point is built first, so the black box is called once for the whole batch of
  // N_grad rows.
  for (py::ssize_t i = 0; i < n; ++i)
    for (py::ssize_t j = 0; j < m; ++j) p[i * m + j] = h[i * m + j] + x0[j];
  Doubles f = float64_array(predict_proba(points));
  // The black box must return one value per perturbed point, or one value in all.
  if (f.size() != n && f.size() != 1) raise_broadcast(n, m, f.size(), 1);
  an::local_gradient(h, n, m, f.data(), f.size(), draws.eta2.data(), draws.eta2.size(), grad);
}

py::object estimate_local_gradient_mulicpt(py::object x0, py::object predict_proba,
                                           py::object X_scales, py::object N_grad,
                                           py::object seed) {
  const py::ssize_t m = vmp::length(x0);
  Draws draws = draw_perturbations(X_scales, N_grad, seed, m);
  Doubles point = float64_array(x0);
  // m is taken from x0's length before conversion, and the converted array must still hold exactly
  // m values.
  if (point.size() != m) vmp::raise_value_error("x0 must be a vector of M values");
  Doubles grad(m);
  estimate_with(draws, point.data(), m, predict_proba, grad.mutable_data());
  return std::move(grad);
}

py::object prox_l1(py::object phi, py::object mu) {
  py::object np = vmp::import("numpy");
  bool plain_vector = py::isinstance<Doubles>(phi) && phi.attr("ndim").cast<int>() == 1 &&
                      phi.attr("flags").attr("c_contiguous").cast<bool>() &&
                      phi.attr("flags").attr("writeable").cast<bool>();
  // The fast path applies only to a writable, contiguous, one-dimensional float64 array with a
  // plain number as the threshold. It changes phi in place and returns that same object.
  if (plain_vector && is_number(mu)) {
    Doubles values = phi.cast<Doubles>();
    an::soft_threshold(values.mutable_data(), values.size(), python_float(mu));
    return phi;
  }
  // Other element types and shapes: the same three masks through NumPy's own operations.
  py::object mask1 = np.attr("less_equal")(np.attr("abs")(phi), mu);
  py::object mask2 = np.attr("less")(phi, np.attr("multiply")(-1, mu));
  py::object mask3 = np.attr("greater")(phi, mu);
  phi[mask1] = 0;
  phi[mask2] = np.attr("add")(phi[mask2], mu);
  phi[mask3] = np.attr("subtract")(phi[mask3], mu);
  return phi;
}

// ---------------------------------------------------------------------------------------
// lc

struct LcSettings {
  double l2, l1_ratio, lr, lr_shrinkage, err_th;
  py::object N_grad, seed, X_scales, interval;
  bool verbose;
  int digits;
};

// The predictions of the black box at `points`, as float64 values (one per row, or one).
Doubles predict(py::handle predict_proba, const Doubles& points) {
  Doubles f = float64_array(predict_proba(points));
  return f;
}

// Every shifted input is a new array.
Doubles shifted(const Doubles& xtest, const double* delta) {
  // For example, xtest [[1,2],[3,4]] shifted by delta [0.1,-1] becomes [[1.1,1],[3.1,3]]. xtest
  // itself is never changed.
  const py::ssize_t n = xtest.shape(0), m = xtest.shape(1);
  Doubles out({n, m});
  const double* x = xtest.data();
  double* o = out.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i)
    for (py::ssize_t j = 0; j < m; ++j) o[i * m + j] = x[i * m + j] + delta[j];
  return out;
}

// Draws shared by every gradient estimate of one call: only a plain integer seed reseeds alike.
bool seed_repeats(py::handle seed) {
  // bool is excluded even though it is an int. Seeds of any other kind (None or a Generator, for
  // example) get a new draw for every gradient estimate in lc.
  return (PyLong_Check(seed.ptr()) && !PyBool_Check(seed.ptr())) ||
         py::isinstance(seed, vmp::import("numpy").attr("integer"));
}

std::string measure_text(double value, const LcSettings& s) {
  // For example, digits=5 gives the format "{:7.5f}".
  return vmp::str(
      py::str("{:{dd}.{digits}f}")
          .attr("format")(value, py::arg("dd") = s.digits + 2, py::arg("digits") = s.digits));
}

void print_progress(py::ssize_t epoch, double err_obs, double err_del, double objective,
                    const LcSettings& s) {
  std::string line =
      vmp::str(py::str("{:4d}: ").attr("format")(epoch)) + "diff_obs=" + measure_text(err_obs, s) +
      ", diff_del=" + measure_text(err_del, s) + ", obj.value=" + vmp::str(py::float_(objective));
  py::print(line);
}

bool progress_due(py::ssize_t epoch, const LcSettings& s) {
  // A reporting interval below 1 prints nothing (an interval of 0 would divide by zero).
  if (!s.verbose) return false;
  if (s.interval < py::int_(1)) return false;
  // The remainder uses Python arithmetic, so the interval may be any object supporting % with an
  // int.
  return number_result(PyNumber_Remainder(py::int_(epoch).ptr(), s.interval.ptr()))
      .equal(py::int_(0));
}

py::tuple lc(py::object Xtest, py::object ytest, py::object predict_proba, py::object X_scales,
             py::object sigma_yf, py::object l2, py::object l1_ratio, py::object lr,
             py::object lr_shrinkage, py::object itr_max, py::object err_th,
             py::object reporting_interval, py::object N_grad, py::object delta_init_scale,
             py::object seed, py::object verbose) {
  py::object np = vmp::import("numpy");
  py::object int_ = vmp::builtin("int");
  LcSettings s;
  // With the default err_th of 1e-4, log10 gives -4, so digits is 4 + 1 = 5.
  s.digits = py::int_(int_(vmp::builtin("abs")(np.attr("log10")(err_th)))).cast<int>() + 1;
  // With the default itr_max of 50, "auto" gives a reporting interval of int(5.0) = 5.
  if (reporting_interval.equal(py::str("auto")))
    reporting_interval =
        int_(number_result(PyNumber_TrueDivide(itr_max.ptr(), py::int_(10).ptr())));
  // PyNumber_Index requires an integer-like itr_max, so a value such as 50.0 raises TypeError.
  PyObject* epochs_obj = PyNumber_Index(itr_max.ptr());
  if (!epochs_obj) throw py::error_already_set();
  const long long epochs = py::reinterpret_steal<py::int_>(epochs_obj).cast<long long>();
  if (epochs < 1) vmp::raise_value_error("itr_max must be at least 1");

  // The check is looked up by name in the module's namespace, and whatever it returns must unpack
  // into exactly four values.
  py::tuple inputs = globals("verify_input_lc")(Xtest, ytest, X_scales, sigma_yf);
  if (inputs.size() != 4) vmp::raise_value_error("verify_input_lc must return four values");
  Xtest = inputs[0];
  ytest = inputs[1];
  X_scales = inputs[2];
  sigma_yf = inputs[3];
  // Each record's weight is 1/sigma², for example sigma_yf=2 gives 0.25.
  Doubles lam = float64_array(
      number_result(PyNumber_TrueDivide(py::int_(1).ptr(), power(sigma_yf, 2).ptr())));
  Doubles y = float64_array(ytest);
  Doubles xtest = float64_array(Xtest);
  if (xtest.ndim() != 2) vmp::raise_value_error("Xtest must have two dimensions");
  const py::ssize_t ntest = xtest.shape(0), m = xtest.shape(1);

  s.l2 = python_float(l2);
  s.l1_ratio = python_float(l1_ratio);
  s.lr = python_float(lr);
  s.lr_shrinkage = python_float(lr_shrinkage);
  s.err_th = python_float(err_th);
  s.N_grad = N_grad;
  s.seed = seed;
  s.X_scales = X_scales;
  s.interval = reporting_interval;
  s.verbose = vmp::truthy(verbose);
  // The problem holds raw pointers into y and lam, which stay alive as locals until lc returns.
  const an::LcProblem problem{y.data(), y.size(), lam.data(), lam.size(),
                              ntest,    m,        s.l2,       s.l1_ratio};
  const double half_log_2pi = 0.5 * python_float(np.attr("log")(2 * M_PI));

  // The starting shift is drawn from seed and kept apart from delta, because lc_change reads it
  // every epoch.
  Doubles delta0 = float64_array(
      np.attr("random").attr("default_rng")(seed).attr("normal")(0, delta_init_scale, m));
  if (delta0.size() != m) vmp::raise_value_error("delta_init_scale must be a single number");
  Doubles delta(m);
  std::copy(delta0.data(), delta0.data() + m, delta.mutable_data());
  std::vector<double> delta_old(m, std::numeric_limits<double>::infinity());
  // With objective_old at minus infinity, the first err_obs is infinite (for a finite objective),
  // so the loop never stops after its first epoch.
  double objective_old = -std::numeric_limits<double>::infinity();
  // G is m x ntest: column n holds the gradient at test row n, as written in the inner loop.
  Doubles G({m, ntest});
  Doubles phi(m);
  std::fill(G.mutable_data(), G.mutable_data() + G.size(), 0.);
  std::fill(phi.mutable_data(), phi.mutable_data() + m, 0.);
  py::list obj_values, diff_delta, diff_obs;

  std::optional<Draws> shared_draws;
  const bool draws_repeat = seed_repeats(seed);
  std::vector<double> column(m);
  double err_del = 0.;
  long long itr = 0;
  for (itr = 0; itr < epochs; ++itr) {
    // The black box is evaluated at every test row shifted by the current delta.
    Doubles X = shifted(xtest, delta.data());
    Doubles f = predict(predict_proba, X);
    // The lengths of lam, y and f must broadcast to exactly ntest.
    if (an::broadcast_length({lam.size(), y.size(), f.size()}) != ntest)
      vmp::raise_value_error("predict_proba must return one prediction per row of Xtest");
    double* g = G.mutable_data();
    for (py::ssize_t n = 0; n < ntest; ++n) {
      const double* row = X.data() + n * m;
      py::object estimator = globals("estimate_local_gradient_mulicpt");
      // Only while the module still exposes its own estimator does the loop skip Python and reuse
      // the draws; a replaced estimator is called with keyword arguments for every row.
      if (estimator.ptr() == own_gradient) {
        // Draws are made once per call when the seed repeats, and again for every row otherwise.
        if (!shared_draws || !draws_repeat)
          shared_draws = draw_perturbations(X_scales, N_grad, seed, m);
        estimate_with(*shared_draws, row, m, predict_proba, column.data());
      } else {
        py::object point = X.attr("__getitem__")(n);
        Doubles grad = float64_array(estimator(point, predict_proba, py::arg("X_scales") = X_scales,
                                               py::arg("N_grad") = N_grad, py::arg("seed") = seed));
        if (grad.size() != m)
          vmp::raise_value_error("the gradient estimate must hold one value per feature");
        std::copy(grad.data(), grad.data() + m, column.begin());
      }
      for (py::ssize_t j = 0; j < m; ++j) g[j * ntest + n] = column[j];
    }
    // The step reads delta and the gradients in G and writes the point before thresholding into
    // phi.
    an::lc_gradient_step(problem, f.data(), f.size(), G.data(), s.lr, delta.data(),
                         phi.mutable_data());
    // With the defaults, mu is 0.05 · 0.1 · 0.5 = 0.0025. It shrinks each epoch along with lr.
    const double mu = s.lr * s.l2 * s.l1_ratio;
    py::object prox = globals("prox_l1");
    // Either way, the thresholded phi becomes the new delta. A replaced prox_l1 may return a new
    // array, so its result is copied back.
    if (prox.ptr() == own_prox) {
      an::soft_threshold(phi.mutable_data(), m, mu);
      std::copy(phi.data(), phi.data() + m, delta.mutable_data());
    } else {
      Doubles proxed = float64_array(prox(phi, mu));
      if (proxed.size() != m) vmp::raise_value_error("prox_l1 must return one value per feature");
      std::copy(proxed.data(), proxed.data() + m, delta.mutable_data());
    }

    // The objective is computed at the updated delta, which needs a second call to the black box.
    Doubles f2 = predict(predict_proba, shifted(xtest, delta.data()));
    if (an::broadcast_length({lam.size(), y.size(), f2.size()}) < 0)
      vmp::raise_value_error("predict_proba must return one prediction per row of Xtest");
    const double objective =
        an::lc_objective(problem, f2.data(), f2.size(), delta.data(), half_log_2pi);
    obj_values.append(objective);
    err_del = an::lc_change(delta.data(), delta0.data(), delta_old.data(), m);
    const double err_obs = std::fabs(objective - objective_old) / std::fabs(objective);
    diff_delta.append(err_del);
    diff_obs.append(err_obs);
    // The loop stops only when both the change in delta and the relative change in the objective
    // are within err_th. On that break, lr is not shrunk and no progress line is printed.
    if (err_del <= s.err_th && err_obs <= s.err_th) break;
    std::copy(delta.data(), delta.data() + m, delta_old.begin());
    objective_old = objective;
    // For example, the rate goes from 0.05 to 0.045 to 0.0405.
    s.lr *= s.lr_shrinkage;
    if (progress_due(itr + 1, s)) print_progress(itr + 1, err_obs, err_del, objective, s);
  }
  if (itr == epochs) --itr;  // the epochs ran out: the counter names the last one

  // The summary line is printed whether or not verbose is set.
  py::print(py::str("finished:itr={},change_del=").attr("format")(itr + 1).cast<std::string>() +
            measure_text(err_del, s));
  py::dict params;
  // The gradients stored are the ones from the last epoch that ran.
  params["gradients"] = G;
  params["obj_values"] = np.attr("array")(obj_values);
  params["itr"] = itr + 1;
  // After a break this is the rate used in the final epoch; otherwise it is the rate after the
  // final shrink.
  params["lr_final"] = s.lr;
  params["diff_delta"] = diff_delta;
  params["diff_obs"] = diff_obs;
  return py::make_tuple(delta, params);
}

void define_functions(py::module_& m) {
  m.def("lc", &lc,
        "Likelihood-compensation attribution of the test records' deviation to their features.",
        py::arg("Xtest"), py::arg("ytest"), py::arg("predict_proba"), py::arg("X_scales") = 1,
        py::arg("sigma_yf") = 1, py::arg("l2") = 0.1, py::arg("l1_ratio") = 0.5,
        py::arg("lr") = 0.05, py::arg("lr_shrinkage") = 0.9, py::arg("itr_max") = 50,
        py::arg("err_th") = 1e-4, py::arg("reporting_interval") = "auto", py::arg("N_grad") = 500,
        py::arg("delta_init_scale") = 1e-8, py::arg("seed") = 1, py::arg("verbose") = false);
  m.def("verify_input_lc", &verify_input_lc, "Checks lc's inputs and brings them into shape.",
        py::arg("Xtest"), py::arg("ytest"), py::arg("X_scales"), py::arg("sigma_yf"));
  m.def("prox_l1", &prox_l1, "Soft thresholding of phi in place; returns phi.", py::arg("phi"),
        py::arg("mu"));
  m.def("estimate_local_gradient_mulicpt", &estimate_local_gradient_mulicpt,
        "Gradient of a black box at x0 from one batch of Gaussian perturbations.", py::arg("x0"),
        py::arg("predict_proba"), py::arg("X_scales"), py::arg("N_grad") = 1000,
        py::arg("seed") = 100);
  // The identities are captured right after registration, and lc compares against them to decide
  // whether to run the built-in path.
  own_gradient = m.attr("estimate_local_gradient_mulicpt").ptr();
  own_prox = m.attr("prox_l1").ptr();
  Py_INCREF(own_gradient);
  Py_INCREF(own_prox);
}

}  // namespace

PYBIND11_MODULE(likelihood_compensation, m) {
  // The namespace is bound before registration, so lc's by-name lookups resolve to this module's
  // entries.
  globals.bind(m);
  define_functions(m);
}
