// The single-feature counterfactual search: the first change of one feature (another category,
// or a grid value nearest to the row's own first, then refined) that changes the predicted label.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "vmp/contrastive/kernels.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace ck = vmp::contrastive;

namespace {

// Names such as np and pd are looked up through this, as in globals("np"), once the module init
// has bound it.
vmp::ModuleGlobals globals;

const char* const kClass = "LoneFeatureCounterfactual";
// Grid size and rounding for every grid built here; the class attributes are set from the same
// values, but get_optimized_num_cf reads DECIMALS and MAX_RECURSION from the instance at call
// time.
constexpr int kIntervals = 10, kDecimals = 3, kMaxRecursion = 15;

using vmp::unequal;

// Python's `<` on the two objects; the result goes through truthiness so NumPy booleans work too,
// and a comparison error is rethrown as the Python exception.
bool less(py::handle a, py::handle b) {
  py::object result =
      py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT));
  if (!result) throw py::error_already_set();
  return vmp::truthy(result);
}

// A plain Python integer (not bool, not a NumPy integer, not 3.0) gets the integer grid.
bool is_plain_int(py::handle value) { return PyLong_CheckExact(value.ptr()); }

// PyFloat_AsDouble returns -1.0 on failure, so an error is raised only when a Python error is also
// pending; a genuine -1.0 passes through.
double as_real(py::handle value) {
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// The row value rounded to DECIMALS places as NumPy rounds; integers stay as they are.
py::object rounded_value(py::handle value) {
  // bool is excluded here, so True and False are rounded as floats and come back as 1.0 and 0.0.
  if ((PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) ||
      py::isinstance(value, globals("np").attr("integer")))
    return py::reinterpret_borrow<py::object>(value);
  return py::float_(ck::round_decimals(as_real(value), kDecimals));
}

// The grid of one numeric feature over [lb, ub]: ascending, and in nearest-first order.
struct Grid {
  // `ascending` ends up in num_feature_perturbs, where explain finds the changed value's place;
  // `nearest` orders the candidate rows, so the first qualifying row is the first one in
  // nearest-first order.
  py::array ascending, nearest;
};

// `order` must hold indices into `points`, one for each slot of `nearest`, which has points.size()
// cells.
template <typename T>
Grid make_grid(const std::vector<T>& points, const std::vector<std::size_t>& order) {
  py::array_t<T> ascending(points.size()), nearest(points.size());
  std::copy(points.begin(), points.end(), ascending.mutable_data());
  for (std::size_t i = 0; i < order.size(); ++i) nearest.mutable_data()[i] = points[order[i]];
  return Grid{ascending, nearest};
}

// Plain ints get an int64 grid from the bounds, every other value a float grid with DECIMALS
// places; both are then ordered nearest-first around the row's own value.
Grid numeric_grid(py::handle value, py::handle lb, py::handle ub) {
  const double low = as_real(lb), high = as_real(ub);
  if (is_plain_int(value)) {
    std::vector<std::int64_t> points;
    try {
      points = ck::int_grid(low, high, kIntervals);
    } catch (const std::overflow_error&) {
      // The kernel's overflow_error becomes Python's OverflowError, so callers see a Python
      // exception.
      vmp::raise(PyExc_OverflowError,
                 "a grid point between the bounds does not fit a 64-bit integer");
    }
    // An int beyond long long makes CPython set OverflowError, which is raised here.
    const long long own = PyLong_AsLongLong(value.ptr());
    if (own == -1 && PyErr_Occurred()) throw py::error_already_set();
    return make_grid(points, ck::nearest_first(points, static_cast<std::int64_t>(own)));
  }
  std::vector<double> points = ck::float_grid(low, high, kIntervals, kDecimals);
  // A value that is no number fails the distance with Python's own subtraction error.
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()))
    py::object distance = py::float_(points.front()) - py::reinterpret_borrow<py::object>(value);
  // When the subtraction above succeeds, as for a NumPy float32, its result is dropped and as_real
  // reads the value for the ordering.
  return make_grid(points, ck::nearest_first(points, as_real(value)));
}

// Copies of `input_data`, one per value, with the column `feature` set to the values.
py::object candidate_frame(py::handle self, py::handle input_data, py::handle feature,
                           py::handle values) {
  // The same input row object is appended once per value; the DataFrame builds its rows from it,
  // and the column assignment then puts one value in each row. For values [1, 2, 3] the frame has
  // three rows differing only in `feature`; empty values give a frame with the columns and no
  // rows.
  py::list rows;
  for (py::ssize_t i = 0, n = vmp::length(values); i < n; ++i) rows.append(input_data);
  py::object df =
      globals("pd").attr("DataFrame")(rows, py::arg("columns") = self.attr("feature_columns"));
  df[feature] = values;
  return df;
}

// Resolved through the `index` method of feature_columns, so an unknown feature raises whatever
// that method raises (ValueError for a list).
py::object feature_position(py::handle self, py::handle feature) {
  return self.attr("feature_columns").attr("index")(feature);
}

// First row, in frame order, whose label differs from `prediction` and that is no copy of the
// explained row; -1 when there is none.
py::ssize_t first_other_label(py::handle frame, py::handle labels, py::handle prediction,
                              py::handle input_data, py::list& row) {
  // Labels and frame rows are walked in step; labels beyond the frame's length are ignored.
  const py::ssize_t rows = vmp::length(frame);
  py::ssize_t i = 0;
  py::object iloc = frame.attr("iloc");
  for (py::handle label : labels) {
    if (i >= rows) break;
    // A row with another label counts only if some cell differs from the explained row, compared
    // by position, so a grid value equal to the row's own value is skipped; the winning row is
    // handed back through `row`.
    if (unequal(label, prediction)) {
      py::list candidate = iloc[py::int_(i)].attr("tolist")();
      for (py::ssize_t k = 0, n = vmp::length(candidate); k < n; ++k) {
        if (unequal(candidate[k], py::reinterpret_borrow<py::object>(input_data)[py::int_(k)])) {
          row = candidate;
          return i;
        }
      }
    }
    ++i;
  }
  return -1;
}

// NumPy scalars become plain Python values.
py::object plain(py::object value) {
  // np.int64 or np.float64 become int or float through item(), so the result dict holds plain
  // Python values.
  return py::isinstance(value, globals("np").attr("generic")) ? value.attr("item")() : value;
}

void init(py::object self, py::object model, py::object base_values, py::object categorical_counts,
          py::object standard_devs, py::object lower_bounds, py::object upper_bounds) {
  py::setattr(self, "model", model);
  // Feature names and categorical feature names come from model.transaction.config, so the model
  // needs that attribute chain when the object is constructed.
  py::object config = model.attr("transaction").attr("config");
  py::setattr(self, "feature_columns", config.attr("features"));
  py::setattr(self, "categorical_columns", config.attr("categorical_features"));
  py::setattr(self, "base_values", base_values);
  py::setattr(self, "categorical_counts", categorical_counts);
  py::setattr(self, "standard_devs", standard_devs);
  py::setattr(self, "lower_bounds", lower_bounds);
  py::setattr(self, "upper_bounds", upper_bounds);
}

py::object get_cat_feature_perturbs(py::object self, py::object input_data, py::object feature) {
  py::object idx = feature_position(self, feature);
  py::object current = input_data[idx];
  py::list categories;
  // categorical_counts is indexed by the feature's position; each entry other than the row's
  // current value yields one candidate row. Example: entries a, b, c with current b give rows for
  // a and c.
  for (py::handle category : self.attr("categorical_counts")[idx])
    if (unequal(category, current)) categories.append(category);
  return candidate_frame(self, input_data, feature, categories);
}

py::object get_num_feature_perturbs(py::object self, py::object input_data, py::object feature,
                                    py::object num_feature_perturbs) {
  py::object idx = feature_position(self, feature);
  // Bounds come from row 0 of lower_bounds and upper_bounds, at the feature's position.
  py::object lb = self.attr("lower_bounds")[py::int_(0)][idx];
  py::object ub = self.attr("upper_bounds")[py::int_(0)][idx];
  Grid grid = numeric_grid(input_data[idx], lb, ub);
  // Stores the ascending grid in the caller's dict under the feature's position; explain reads it
  // back to bracket the counterfactual value.
  num_feature_perturbs[idx] = grid.ascending;
  return candidate_frame(self, input_data, feature, grid.nearest);
}

// Re-grids [lb, ub] around the row's own value, scores the grid and narrows the interval toward
// the first label change; returns the counterfactual row, or None when no row in this interval
// changes the label.
py::object get_optimized_num_cf(py::object self, py::object input_data, py::object index,
                                py::object prediction, py::object lb, py::object ub,
                                py::object recursion) {
  py::object feature_name = self.attr("feature_columns")[index];
  py::object value_of_row = input_data[index];
  Grid grid = numeric_grid(value_of_row, lb, ub);
  py::object df = candidate_frame(self, input_data, feature_name, grid.nearest);
  // predict answers (probabilities, labels); only the labels, item 1, are used here.
  py::object response = self.attr("model").attr("predict")(df.attr("values"));
  py::list row;
  const py::ssize_t cf_index =
      first_other_label(df, response[py::int_(1)], prediction, input_data, row);
  if (cf_index < 0) return py::none();

  py::object values = grid.nearest;
  py::object value = values[py::int_(cf_index)];
  // In nearest-first order the grid point before cf_index did not qualify, so it becomes the other
  // bound: below the own value the interval is [value, earlier point], otherwise [earlier point,
  // value]. At cf_index 0 the other bound stays as it was passed in.
  if (less(value, rounded_value(value_of_row))) {
    lb = values[py::int_(cf_index)];
    if (cf_index >= 1) ub = values[py::int_(cf_index - 1)];
  } else {
    if (cf_index >= 1) lb = values[py::int_(cf_index - 1)];
    ub = values[py::int_(cf_index)];
  }
  // explain passes 0, so with MAX_RECURSION 15 the 16th call returns its row without recursing
  // further.
  recursion = recursion + py::int_(1);
  if (recursion > self.attr("MAX_RECURSION")) {
    vmp::builtin("print")("Exiting optimization as max recursion limit reached.");
    return row;
  }
  bool narrow_enough;
  // Integer grids stop once the bounds are at most 1 apart; float grids stop once ck::is_close
  // finds them within 10^-DECIMALS, which is 0.001 for DECIMALS 3.
  if (is_plain_int(value_of_row)) {
    py::object width = py::reinterpret_steal<py::object>(PyNumber_Absolute((ub - lb).ptr()));
    if (!width) throw py::error_already_set();
    narrow_enough = !(width > py::int_(1));
  } else {
    const double atol = 1.0 / std::pow(10.0, py::int_(self.attr("DECIMALS")).cast<int>());
    narrow_enough = ck::is_close(as_real(ub), as_real(lb), atol);
  }
  if (narrow_enough) return row;
  // Recurses through the bound private method with the narrowed bounds and the raised count.
  return vmp::private_op(self, kClass, "get_optimized_num_cf")(input_data, index, prediction, lb,
                                                               ub, recursion);
}

py::object explain(py::object self, py::object data, py::object prediction,
                   py::object explanation_features) {
  // A list copy of the row, indexed by position throughout.
  py::list input_data(data);
  // Filled by get_num_feature_perturbs, mapping the position of each numeric feature to its
  // ascending grid.
  py::dict num_feature_perturbs;
  py::object categorical_columns = self.attr("categorical_columns");
  py::list frames;
  for (py::handle name : explanation_features) {
    py::object frame;
    // The perturbation kind is chosen by name, while the refinement test below goes by the
    // position in categorical_counts.
    if (vmp::contains(categorical_columns, name)) {
      frame = vmp::private_op(self, kClass, "get_cat_feature_perturbs")(input_data, name);
    } else {
      frame = vmp::private_op(self, kClass, "get_num_feature_perturbs")(
          py::arg("input_data") = input_data, py::arg("feature") = name,
          py::arg("num_feature_perturbs") = num_feature_perturbs);
    }
    // Frames without rows add nothing, and would only blur the column types of the others.
    if (vmp::length(frame) > 0) frames.append(frame);
  }
  if (vmp::length(frames) == 0) return py::dict();

  // ignore_index renumbers rows 0..N-1, so iloc positions line up with the predictions, and one
  // predict call scores every candidate. The first qualifying row follows feature order, then
  // nearest-first order within a numeric feature.
  py::object perturbs = globals("pd").attr("concat")(frames, py::arg("ignore_index") = true);
  py::object response = self.attr("model").attr("predict")(perturbs.attr("values"));
  py::object probabilities = response[py::int_(0)];
  py::object predictions = response[py::int_(1)];
  py::list cf;
  const py::ssize_t cf_index = first_other_label(perturbs, predictions, prediction, input_data, cf);
  // No candidate changes the label, so the result is an empty dict.
  if (cf_index < 0) return py::dict();

  // first_other_label guaranteed a differing cell, so the loop stops; the first differing position
  // is taken as the changed feature.
  py::ssize_t changed = 0;
  while (!unequal(cf[changed], input_data[changed])) ++changed;
  py::int_ changed_index(changed);

  // Only positions absent from categorical_counts get the numeric refinement.
  if (!vmp::contains(self.attr("categorical_counts"), changed_index)) {
    py::list values(num_feature_perturbs[changed_index]);
    py::object changed_feature = cf[changed];
    // The counterfactual value's place in the ascending grid, found by equality through
    // list.index.
    const py::ssize_t index = values.attr("index")(changed_feature).cast<py::ssize_t>();
    py::object own = rounded_value(input_data[changed]);
    const py::ssize_t last = vmp::length(values) - 1;
    py::object lb, ub;
    // Brackets the label change between the counterfactual value and its grid neighbour on the own
    // value's side, falling back to the own value. Example: grid [0, 10, 20, 30] and own 12: cf 30
    // gives [20, 30], cf 0 gives [0, 10].
    if (less(changed_feature, own)) {
      lb = values[index];
      ub = (index == last || !less(values[index + 1], own)) ? own : py::object(values[index + 1]);
    } else {
      lb = (index == 0 || !less(own, values[index - 1])) ? own : py::object(values[index - 1]);
      ub = values[index];
    }
    py::object refined = vmp::private_op(self, kClass, "get_optimized_num_cf")(
        input_data, changed_index, prediction, lb, ub, py::int_(0));
    // A None from the refinement keeps the coarse counterfactual.
    if (!refined.is_none()) cf = refined;
  }

  py::list fi;
  // One-hot importance: 1.0 at the changed position, int 0 everywhere else.
  for (py::ssize_t i = 0, n = vmp::length(input_data); i < n; ++i) fi.append(py::int_(0));
  fi[changed] = py::float_(1.0);
  py::dict result;
  result["counterfactual"] = cf;
  result["feature_importance"] = fi;
  // outcome and probability come from row cf_index of the first batch, even when cf was replaced
  // by a refined row; probability is that row's largest class probability.
  result["outcome"] = plain(predictions[py::int_(cf_index)]);
  result["probability"] = plain(globals("np").attr("max")(probabilities[py::int_(cf_index)]));
  return result;
}

// Places numpy and pandas as np and pd for the globals lookups, and imports ModelBase from
// model_base.
void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_names(m,
                  "vantel_metrics_plugin.metrics.explainability.explainers.contrastive.model_base",
                  {"ModelBase"});
}

// explain is public; the three helpers are registered as private methods and reached through
// vmp::private_op.
void define_search(py::module_& m) {
  vmp::ClassBuilder(m, kClass)
      .attr("__doc__",
            py::str("Finds the first change of a single feature that changes the predicted label."))
      .attr("INTERVALS", py::int_(kIntervals))
      .attr("DECIMALS", py::int_(kDecimals))
      .attr("MAX_RECURSION", py::int_(kMaxRecursion))
      .method("__init__", &init, py::arg("model"), py::arg("base_values"),
              py::arg("categorical_counts"), py::arg("standard_devs"), py::arg("lower_bounds"),
              py::arg("upper_bounds"))
      .method("explain", &explain, py::arg("data"), py::arg("prediction"),
              py::arg("explanation_features"))
      .private_method("get_cat_feature_perturbs", &get_cat_feature_perturbs, py::arg("input_data"),
                      py::arg("feature"))
      .private_method("get_num_feature_perturbs", &get_num_feature_perturbs, py::arg("input_data"),
                      py::arg("feature"), py::arg("num_feature_perturbs"))
      .private_method("get_optimized_num_cf", &get_optimized_num_cf, py::arg("input_data"),
                      py::arg("index"), py::arg("prediction"), py::arg("lb"), py::arg("ub"),
                      py::arg("recursion"))
      .build();
}

}  // namespace

PYBIND11_MODULE(lone_feature_counterfactual, m) {
  globals.bind(m);
  bind_imports(m);
  define_search(m);
}
