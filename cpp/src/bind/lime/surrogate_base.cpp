// LIME's base for the tabular explainer's own LIME instances: the local fit after scoring
// (kernel weights, feature selection, the default ridge, its score and local prediction) on the
// surrogate kernels. What they do not take goes to the wrapped LimeBase, LIME's own code.
#include <pybind11/numpy.h>

#include <climits>
#include <cmath>
#include <optional>
#include <string>

#include "vmp/arrays.hpp"
#include "vmp/bind/lime/instance.hpp"
#include "vmp/bind/lime/modules.hpp"
#include "vmp/lime/surrogate.hpp"
#include "vmp/pyutil.hpp"

namespace vmp::lime {
namespace {

// The class name under which define_tabular_lime_base registers the class and from which
// use_surrogate_base builds it out of kTabularLime; both go through this one constant, so they
// always agree.
const char* const kBaseCls = "TabularLimeBase";

py::object numpy() { return vmp::import("numpy"); }

// Maps LIME's feature_selection texts to FeatureSelection. A non-text or an unknown name gives
// nothing, and explain_instance_with_data then hands the whole call to LIME's own code, which
// raises or proceeds as it does.
std::optional<FeatureSelection> selection_of(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  const std::string name = vmp::str(value);
  if (name == "none") return FeatureSelection::kNone;
  if (name == "forward_selection") return FeatureSelection::kForward;
  if (name == "highest_weights") return FeatureSelection::kHighestWeights;
  if (name == "lasso_path") return FeatureSelection::kLassoPath;
  if (name == "auto") return FeatureSelection::kAuto;
  return std::nullopt;
}

// Holds only for NumPy arrays whose dtype is float64 and whose rank is ndim; a float32 array fails
// here rather than being converted.
bool is_float64_array(py::handle value, py::ssize_t ndim) {
  return py::isinstance<py::array_t<double>>(value) &&
         py::reinterpret_borrow<py::array>(value).ndim() == ndim;
}

// Targets the kernels take as float64 without loss of meaning: float32/float64 and integers.
bool is_real_matrix(py::handle value) {
  // Example: float16 (itemsize 2) and float64 (8) pass, a 16-byte long double does not, and bool,
  // complex and object arrays fail on their kind.
  if (!py::isinstance<py::array>(value)) return false;
  const auto array = py::reinterpret_borrow<py::array>(value);
  const char kind = array.dtype().kind();
  return array.ndim() == 2 &&
         ((kind == 'f' && array.itemsize() <= 8) || kind == 'i' || kind == 'u');
}

// The one regressor besides LIME's default whose fit is known: ours, not a subclass.
bool is_own_regressor(py::handle regressor) {
  // Compares the exact type's module and qualified name. A subclass has its own qualified name, so
  // its fit is left to LIME's path.
  py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(regressor.ptr())));
  return vmp::str(cls.attr("__module__")) == kSurrogate &&
         vmp::str(cls.attr("__qualname__")) == "PositiveDominantRegressor";
}

// Copies kernel_fn, verbose and random_state from the wrapped LimeBase, so
// explain_instance_with_data reads LIME's own settings from self.
void base_init(py::object self, py::object lime_base) {
  py::setattr(self, "lime_base", lime_base);
  py::setattr(self, "kernel_fn", lime_base.attr("kernel_fn"));
  py::setattr(self, "verbose", lime_base.attr("verbose"));
  py::setattr(self, "random_state", lime_base.attr("random_state"));
}

// A Python int (not a bool) as a long long, saturated at the type's ends; nothing otherwise.
std::optional<long long> plain_int(py::handle value) {
  // Example: a num_features of 10**30 becomes LLONG_MAX and still passes the `>= 1` check, while a
  // label that large fails the column range check and falls back.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return std::nullopt;
  int overflow = 0;
  const long long out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return out;
}

py::object explain_instance_with_data(py::object self, py::object neighborhood_data,
                                      py::object neighborhood_labels, py::object distances,
                                      py::object label, py::object num_features,
                                      py::object feature_selection, py::object model_regressor) {
  // The fallback forwards the caller's original objects unchanged, with the two optional arguments
  // passed by keyword.
  auto lime_own = [&] {
    return self.attr("lime_base")
        .attr("explain_instance_with_data")(neighborhood_data, neighborhood_labels, distances,
                                            label, num_features,
                                            py::arg("feature_selection") = feature_selection,
                                            py::arg("model_regressor") = model_regressor);
  };
  // Any of these sends the call to LIME: an unknown selection method, verbose output (which LIME
  // prints itself), a regressor other than none or ours, non-float64 or non-2-D data, or labels of
  // a kind the kernels do not take.
  const std::optional<FeatureSelection> method = selection_of(feature_selection);
  const bool own_regressor = !model_regressor.is_none() && is_own_regressor(model_regressor);
  if (!method || truthy(self.attr("verbose")) || (!model_regressor.is_none() && !own_regressor) ||
      !is_float64_array(neighborhood_data, 2) || !is_real_matrix(neighborhood_labels))
    return lime_own();
  const auto data_array = py::reinterpret_borrow<py::array>(neighborhood_data);
  const auto labels_array = py::reinterpret_borrow<py::array>(neighborhood_labels);
  // An empty neighbourhood, a label count that differs from the data rows, a label column out of
  // range or num_features below 1 are all left to LIME.
  const py::ssize_t n = data_array.shape(0), d = data_array.shape(1);
  const std::optional<long long> column = plain_int(label), wanted = plain_int(num_features);
  if (!column || !wanted || n < 1 || d < 1 || labels_array.shape(0) != n || *column < 0 ||
      *column >= labels_array.shape(1) || *wanted < 1)
    return lime_own();

  // The kernel runs once here; its weights also become the sample_weight of the own regressor's
  // fit and score below.
  py::object weights = self.attr("kernel_fn")(distances);
  if (!is_float64_array(weights, 1) || py::reinterpret_borrow<py::array>(weights).shape(0) != n)
    return lime_own();
  // `labels[:, column]`, the single target column the surrogate is fitted to.
  py::object labels_column =
      neighborhood_labels[py::make_tuple(py::slice(py::none(), py::none(), py::none()), *column)];
  const vmp::Float64Array xs = vmp::float64_array(neighborhood_data);
  const vmp::Float64Array ys = vmp::float64_array(labels_column);
  const vmp::Float64Array ws = vmp::float64_array(weights);
  // Maps over the buffers of xs, ys and ws without copying; those holders live until the function
  // returns, past every use of the maps.
  Eigen::Map<const RowMatrix> X(xs.data(), n, d);
  Eigen::Map<const Eigen::VectorXd> y(ys.data(), n);
  Eigen::Map<const Eigen::VectorXd> w(ws.data(), n);

  std::optional<SelectedFeatures> selected;
  std::optional<RidgeSurrogate> fit;
  {
    // The block touches only Eigen data and C++ results, no Python object, so the GIL can be
    // released while it runs.
    py::gil_scoped_release release;
    // Non-finite data or weights, a negative weight, or a total weight that is zero or infinite
    // leaves both results empty, and LIME's code handles that input as it does.
    const bool usable = X.allFinite() && y.allFinite() && w.allFinite() && (w.array() >= 0).all() &&
                        w.sum() > 0.0 && std::isfinite(w.sum());
    if (usable) {
      const WeightedMoments moments = weighted_moments(X, y, w);
      // Row 0 is the instance being explained, which LIME places first in the neighbourhood.
      selected = select_features(moments, X.row(0).transpose(), *wanted, *method);
      // The ridge is fitted only for LIME's default regressor, with alpha 1.0. Our own regressor
      // uses only the selected features and is fitted through its Python methods below.
      if (selected && !own_regressor)
        fit = ridge_surrogate(X, y, w, moments, selected->features, 1.0);
    }
  }
  // If selection fails, or the default ridge could not be fitted, LIME redoes the whole fit.
  if (!selected || (!own_regressor && !fit)) return lime_own();

  py::object np = numpy();
  py::object used;
  // When the selection keeps every column, the indexes are a range and the explanation holds plain
  // ints. Otherwise they are a NumPy array and hold int64 values. The loop further down keeps the
  // same distinction.
  if (selected->whole_range) {
    used = builtin("range")(d);
  } else {
    py::list indexes;
    for (Eigen::Index j : selected->features) indexes.append(j);
    used = np.attr("array")(indexes);
  }
  if (own_regressor) {
    // LIME's calls of the regressor, on the columns it would have chosen.
    const py::slice all{py::none(), py::none(), py::none()};
    // Fitting and scoring both use the selected columns of every row, with the kernel weights; the
    // prediction uses row 0 reshaped to one row.
    model_regressor.attr("fit")(neighborhood_data[py::make_tuple(all, used)], labels_column,
                                py::arg("sample_weight") = weights);
    py::object score =
        model_regressor.attr("score")(neighborhood_data[py::make_tuple(all, used)], labels_column,
                                      py::arg("sample_weight") = weights);
    py::object local = model_regressor.attr("predict")(
        neighborhood_data[py::make_tuple(0, used)].attr("reshape")(1, -1));
    py::object abs_ = np.attr("abs");
    // Sorts (feature, coefficient) pairs by absolute coefficient, largest first.
    py::object key = py::cpp_function([abs_](py::handle pair) { return abs_(pair[py::int_(1)]); });
    py::object exp = builtin("sorted")(builtin("zip")(used, model_regressor.attr("coef_")),
                                       py::arg("key") = key, py::arg("reverse") = true);
    // Returns (intercept, explanation pairs, score, local prediction), the tuple LIME's
    // explain_instance_with_data returns.
    return py::make_tuple(model_regressor.attr("intercept_"), exp, score, local);
  }
  py::object int64 = np.attr("int64");
  py::object float64 = np.attr("float64");
  py::list exp;
  // Each q in the fit's order indexes both selected->features and fit->coef, so the explanation
  // pairs come out in that order.
  for (Eigen::Index q : fit->order) {
    const Eigen::Index feature = selected->features[q];
    exp.append(
        py::make_tuple(selected->whole_range ? py::object(py::int_(feature)) : int64(feature),
                       float64(fit->coef(q))));
  }
  // The local prediction goes back as a one-element float64 array, the shape a regressor's predict
  // returns for one row.
  py::array_t<double> local(1);
  local.mutable_at(0) = fit->local_prediction;
  return py::make_tuple(float64(fit->intercept), exp, py::float_(fit->score), local);
}

}  // namespace

// Only an explainer whose base is exactly LIME's LimeBase gets the wrapper; a subclass or a
// missing base (None's type is not LimeBase) leaves the explainer as it is.
void use_surrogate_base(py::object lime_explainer) {
  py::object base = py::getattr(lime_explainer, "base", py::none());
  if (!py::type::of(base).is(vmp::import_attr("lime.lime_base", "LimeBase"))) return;
  py::setattr(lime_explainer, "base", vmp::import_attr(kTabularLime, kBaseCls)(base));
}

// The argument defaults, feature_selection "auto" and no regressor, match those of LIME's method,
// so callers that omit them get the same behaviour.
void define_tabular_lime_base(py::module_& m) {
  vmp::ClassBuilder(m, kBaseCls)
      .attr("__doc__",
            py::str("LIME's base for the explainer's own LIME instances: the local surrogate fit "
                    "in C++, LIME's own code for what that does not take."))
      .method("__init__", &base_init, py::arg("lime_base"))
      .method("explain_instance_with_data", &explain_instance_with_data,
              py::arg("neighborhood_data"), py::arg("neighborhood_labels"), py::arg("distances"),
              py::arg("label"), py::arg("num_features"), py::arg("feature_selection") = "auto",
              py::arg("model_regressor") = py::none())
      .build();
}

}  // namespace vmp::lime
