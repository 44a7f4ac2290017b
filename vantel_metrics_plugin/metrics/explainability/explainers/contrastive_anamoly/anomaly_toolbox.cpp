// Anomaly toolbox: Gaussian anomaly scores, kernel similarity weights, predictive uncertainty,
// one-hot conversion of non-numeric columns and a time-series plot.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/anomaly/kernels.hpp"
#include "vmp/arrays.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace an = vmp::anomaly;

namespace {

using MatrixMap = Eigen::Map<const an::RowMatrix>;
using VectorMap = Eigen::Map<const Eigen::VectorXd>;
using vmp::python_float;

// The namespace holds only the module's own functions: dependencies are imported at call time.
vmp::ModuleGlobals globals;

// ---------------------------------------------------------------------------------------
// Similarity weights

// A float64 matrix of `value`, which must have two dimensions.
vmp::Float64Array matrix_of(py::handle value, const char* name) {
  vmp::Float64Array a = vmp::float64_array(value);
  // The error text names the argument, so a caller passing both X and Xtrain can tell which one
  // was not two-dimensional.
  if (a.ndim() != 2) vmp::raise_value_error(std::string(name) + " must be a two-dimensional array");
  return a;
}

// The Eigen map views the array's buffer without copying, with shape(0) rows and shape(1) columns,
// so the Float64Array must stay alive while the map is used; callers keep it in a local for that
// reason.
MatrixMap map_matrix(const vmp::Float64Array& a) {
  return MatrixMap(a.data(), a.shape(0), a.shape(1));
}

// Matching uses Python equality against the three names, so an object that compares equal to "t"
// also selects the Student-t kernel; any other value raises ValueError quoting the value.
an::Kernel kernel_of(py::handle kernel) {
  if (kernel.equal(py::str("t"))) return an::Kernel::StudentT;
  if (kernel.equal(py::str("gauss"))) return an::Kernel::Gauss;
  if (kernel.equal(py::str("uniform"))) return an::Kernel::Uniform;
  vmp::raise_value_error(vmp::str(vmp::format("{}: undefined", kernel)));
}

// d2 arrives by value and is overwritten in place, first by the kernel values and then by the row
// normalisation. eta is converted only for the Gauss and Student-t kernels and deg_freedom only
// for Student-t, so the unused one may be any object. The diagonal is zeroed before
// normalize_rows, so a record's weight for itself has no part in its row's normalisation.
py::object weights(Eigen::MatrixXd d2, py::handle kernel, py::handle eta, py::handle deg_freedom,
                   bool zero_diagonal) {
  const an::Kernel k = kernel_of(kernel);
  an::apply_kernel(d2, k, k == an::Kernel::Uniform ? 1. : python_float(eta),
                   k == an::Kernel::StudentT ? python_float(deg_freedom) : 1.);
  if (zero_diagonal) d2.diagonal().setZero();
  an::normalize_rows(d2);
  return py::cast(d2);
}

py::object normalized_similarity_weight_one(py::object X, py::object eta, py::object kernel,
                                            py::object deg_freedom, py::object zero_diagonal) {
  vmp::shape_pair(X.attr("shape"));
  vmp::Float64Array x = matrix_of(X, "X");
  // The distances are between X and itself, so the matrix is square, its diagonal pairs each
  // record with itself, and zero_diagonal can be passed on unchanged.
  return weights(an::squared_distances(map_matrix(x), map_matrix(x)), kernel, eta, deg_freedom,
                 vmp::truthy(zero_diagonal));
}

py::object normalized_similarity_weight_two(py::object X, py::object Xtrain, py::object eta,
                                            py::object kernel, py::object deg_freedom,
                                            py::object zero_diagonal) {
  vmp::Float64Array x = matrix_of(X, "X");
  vmp::Float64Array xtrain = matrix_of(Xtrain, "Xtrain");
  // The squared distances need rows of the same length; for example, a 5x3 X against a 10x4 Xtrain
  // is rejected here.
  if (x.shape(1) != xtrain.shape(1))
    vmp::raise_value_error("X and Xtrain must have the same number of columns");
  // The diagonal is a record's weight for itself only when both matrices hold the same values.
  bool same = x.shape(0) == xtrain.shape(0) && map_matrix(x) == map_matrix(xtrain) &&
              vmp::truthy(zero_diagonal);
  // The result has one row per row of X and one column per row of Xtrain. The diagonal is zeroed
  // only when both matrices hold the same values, which also makes the matrix square.
  return weights(an::squared_distances(map_matrix(x), map_matrix(xtrain)), kernel, eta, deg_freedom,
                 same);
}

py::object normalized_similarity_weight(py::object X, py::object Xtrain, py::object eta,
                                        py::object kernel, py::object deg_freedom,
                                        py::object zero_diagonal) {
  // Both variants are looked up by name in the module's namespace when the call is made, so
  // whatever object that name holds at that time is what runs.
  if (Xtrain.is_none())
    return globals("normalized_similarity_weight_one")(X, eta, kernel, deg_freedom, zero_diagonal);
  return globals("normalized_similarity_weight_two")(X, Xtrain, eta, kernel, deg_freedom,
                                                     zero_diagonal);
}

// ---------------------------------------------------------------------------------------
// Anomaly score and predictive uncertainty

// `a - b` with NumPy's broadcasting, flattened to float64.
vmp::Float64Array residuals(py::handle a, py::handle b) {
  return vmp::float64_array(vmp::import("numpy").attr("subtract")(a, b).attr("ravel")());
}

py::object anomaly_score(py::object X, py::object y, py::object predict_proba, py::object sigma_yf,
                         py::object Xtrain, py::object ytrain) {
  py::object np = vmp::import("numpy");
  vmp::Float64Array sigma;
  if (!Xtrain.is_none() && !ytrain.is_none()) {
    vmp::Float64Array r = residuals(ytrain, predict_proba(Xtrain));
    Eigen::VectorXd one(1);
    // The spread of the training residuals is wrapped in a one-element vector so that both
    // branches leave sigma as a float64 array; sigma_yf is then ignored.
    one(0) = an::population_std(VectorMap(r.data(), r.size()));
    sigma = vmp::float64_array(py::cast(one));
  } else {
    // A scalar sigma_yf ravels to one value and is used for every record; an array supplies one
    // value per record.
    sigma = vmp::float64_array(np.attr("ravel")(sigma_yf));
  }
  py::object y_flat = np.attr("ravel")(y);
  vmp::Float64Array r = residuals(y_flat, predict_proba(X));
  // For example, 5 residuals accept a sigma of size 1 or 5, and a sigma of size 3 raises.
  if (sigma.size() != 1 && sigma.size() != r.size())
    vmp::raise_value_error("sigma_yf must be one number or one per record");
  return py::cast(
      an::gaussian_scores(VectorMap(r.data(), r.size()), VectorMap(sigma.data(), sigma.size())));
}

bool is_ndarray(py::handle value) {
  return py::isinstance(value, vmp::import("numpy").attr("ndarray"));
}
int ndim(py::handle value) { return value.attr("ndim").cast<int>(); }

void verify_input_quantify_uncertainty(py::object Xtest, py::object Xtrain, py::object ytrain) {
  // The ndarray check comes before ndim, so an object without ndim (such as a list) raises
  // TypeError here instead of failing on the attribute lookup.
  if (!is_ndarray(Xtest) || ndim(Xtest) != 2) vmp::raise_type_error("Xtest must be a 2D ndarray");
  if (!is_ndarray(Xtrain) || ndim(Xtrain) != 2)
    vmp::raise_type_error("Xtrain must be a 2D ndarray");
  if (!is_ndarray(ytrain) || ndim(ytrain) != 1)
    vmp::raise_type_error("ytrain must be a 1D ndarray");
  py::tuple train_shape = Xtrain.attr("shape");
  // Each training target must pair with one row of Xtrain, so that the residuals and the weight
  // columns match later.
  if (vmp::length(ytrain) != train_shape[0].cast<py::ssize_t>())
    vmp::raise_value_error("len(ytrain) must be Xtrain.shape[0]");
  py::tuple test_shape = Xtest.attr("shape");
  if (test_shape[1].cast<py::ssize_t>() != train_shape[1].cast<py::ssize_t>())
    vmp::raise_value_error("Xtest.shape[1] must be Xtrain.shape[1]");
}

py::object quantify_uncertainty(py::object predict_proba, py::object Xtest, py::object Xtrain,
                                py::object ytrain, py::object bb0, py::object bb1, py::object a0,
                                py::object kernel, py::object eta, py::object deg_freedom) {
  globals("verify_input_quantify_uncertainty")(Xtest, Xtrain, ytrain);
  // With the defaults (bb1=0), a0 becomes 1.0 and a becomes 1.5. PyNumber_Add lets a0 be any
  // Python number.
  if (a0.equal(py::str("auto"))) a0 = py::float_(1.0 + 0.5 * python_float(bb1));
  const double a = python_float(vmp::number_result(PyNumber_Add(a0.ptr(), py::float_(0.5).ptr())));
  // zero_diagonal is passed as a keyword set to True, and the weight function is looked up through
  // the module's namespace. Its diagonal is cleared only when Xtest and Xtrain hold the same
  // values.
  py::dict zero_diagonal;
  zero_diagonal["zero_diagonal"] = true;
  vmp::Float64Array w =
      matrix_of(vmp::call(globals("normalized_similarity_weight"),
                          py::make_tuple(Xtest, Xtrain, eta, kernel, deg_freedom), zero_diagonal),
                "the similarity weights");
  vmp::Float64Array r = residuals(ytrain, predict_proba(Xtrain));
  // Each weight row has one column per training record, so predict_proba on Xtrain must give
  // exactly one residual per column.
  if (w.shape(1) != r.size())
    vmp::raise_value_error("predict_proba must return one prediction per row of Xtrain");
  // The squared training residuals, weighted by each test row of w, are what predictive_deviation
  // combines with bb0, bb1 and a.
  Eigen::VectorXd squared = VectorMap(r.data(), r.size()).array().square();
  return py::cast(
      an::predictive_deviation(map_matrix(w), squared, python_float(bb0), python_float(bb1), a));
}

// ---------------------------------------------------------------------------------------
// One-hot conversion and plot

py::object convert_nonnumerical_categoricals(py::object X0, py::object dtype) {
  // The row and column counts come from X0's original shape before any DataFrame conversion, and
  // they serve only in the cardinality test below.
  const auto [rows, columns] = vmp::shape_pair(X0.attr("shape"));
  py::object pd = vmp::import("pandas");
  if (!py::isinstance(X0, pd.attr("DataFrame"))) X0 = pd.attr("DataFrame")(X0);
  // Only the numeric columns are copied into the result, so the caller's table is never modified
  // by the assignments below.
  py::object X = X0.attr("_get_numeric_data")().attr("copy")();
  py::object set = vmp::builtin("set");
  // Candidates are the columns left out of the numeric copy. Because they come from a set, the
  // one-hot blocks are appended in set iteration order, not in column order.
  py::object candidates = set(X0.attr("columns")).attr("difference")(set(X.attr("columns")));
  for (py::handle cname : candidates) {
    py::object column = X0[cname];
    py::dict coerce;
    coerce["errors"] = "coerce";
    py::object numbers = vmp::call(pd.attr("to_numeric"), py::make_tuple(column), coerce);
    // A column with no missing value after coercion converts entirely to numbers; it is skipped
    // and is neither encoded nor added back. A value that was already missing also counts as NaN
    // here, so such a column goes on to encoding.
    if (!vmp::truthy(numbers.attr("isna")().attr("any")())) continue;
    py::object cardinality = column.attr("nunique")();
    // For example, with 100 rows and 10 columns, a column with 90 distinct values gives 100 ≥ 100
    // and is dropped with a warning, while one with 89 is encoded.
    if (cardinality.cast<py::ssize_t>() + columns >= rows) {
      vmp::import("warnings").attr("warn")(vmp::format("{} dropped: cardinality too large", cname));
      continue;
    }
    py::dict dummies_args;
    dummies_args["prefix"] = cname;
    dummies_args["prefix_sep"] = "_";
    dummies_args["dtype"] = dtype;
    // The new column names join the column name, "_" and the value (for example "color_red"). The
    // float64 default lets the cells set to NaN below hold it.
    py::object one_hot = vmp::call(pd.attr("get_dummies"), py::make_tuple(column), dummies_args);
    // A missing value stays missing after the encoding.
    one_hot.attr("loc")[py::make_tuple(column.attr("isna")(),
                                       py::slice(py::none(), py::none(), py::none()))] =
        vmp::import("numpy").attr("nan");
    py::dict side_by_side;
    side_by_side["axis"] = 1;
    // Each one-hot block is placed beside the columns gathered so far, and pandas aligns the two
    // on their index.
    X = vmp::call(pd.attr("concat"), py::make_tuple(py::make_tuple(X, one_hot)), side_by_side);
  }
  return X;
}

py::tuple plot_timeseries(py::object ts, py::object yN, py::object ypred, py::object band,
                          py::object figsize, py::object label_yN, py::object label_ypred,
                          py::object xlim, py::object ylim, py::object fontsize_ylabel,
                          py::object fontsize_legend, py::object fontsize_title,
                          py::object fontsize_xtick, py::object fontsize_ytick, py::object label_y,
                          py::object label_title, py::object linewidth_yN,
                          py::object linewidth_ypred) {
  py::object plt = vmp::import("matplotlib.pyplot");
  // seaborn's set changes the global plotting style, so the change also affects figures drawn
  // later in the same process.
  vmp::import("seaborn").attr("set")();
  py::tuple figure_axis = plt.attr("subplots")(py::arg("figsize") = figsize);
  py::object fig = figure_axis[0], ax = figure_axis[1];
  ax.attr("set_ylabel")(label_y, py::arg("fontsize") = fontsize_ylabel,
                        py::arg("fontname") = "Arial");
  // Each limit is read as two items, for example (0, 10) becomes set_xlim(0, 10).
  if (!xlim.is_none()) ax.attr("set_xlim")(xlim[py::int_(0)], xlim[py::int_(1)]);
  if (!ylim.is_none()) ax.attr("set_ylim")(ylim[py::int_(0)], ylim[py::int_(1)]);
  ax.attr("plot")(ts, yN, py::arg("color") = "black", py::arg("linestyle") = "solid",
                  py::arg("linewidth") = linewidth_yN, py::arg("label") = label_yN);
  if (!band.is_none()) {
    // The band runs from ypred - band to ypred + band using Python arithmetic, so band may be a
    // scalar or an array that broadcasts against ypred.
    py::object lower = vmp::number_result(PyNumber_Subtract(ypred.ptr(), band.ptr()));
    py::object upper = vmp::number_result(PyNumber_Add(band.ptr(), ypred.ptr()));
    ax.attr("fill_between")(py::arg("x") = ts, py::arg("y1") = lower, py::arg("y2") = upper,
                            py::arg("alpha") = 0.2, py::arg("color") = "red");
  }
  // The prediction line is drawn after the band, so it lies on top of the shaded area.
  if (!ypred.is_none())
    ax.attr("plot")(ts, ypred, py::arg("color") = "red", py::arg("linestyle") = "solid",
                    py::arg("linewidth") = linewidth_ypred, py::arg("label") = label_ypred);
  ax.attr("legend")(py::arg("fontsize") = fontsize_legend);
  ax.attr("set_title")(label_title, py::arg("fontsize") = fontsize_title);
  ax.attr("tick_params")(py::arg("axis") = "x", py::arg("labelsize") = fontsize_xtick);
  ax.attr("tick_params")(py::arg("axis") = "y", py::arg("labelsize") = fontsize_ytick);
  fig.attr("tight_layout")();
  // Tilts the x tick labels so that long date labels do not overlap.
  fig.attr("autofmt_xdate")();
  return py::make_tuple(fig, ax);
}

// The names registered here are the ones the namespace lookups in normalized_similarity_weight and
// quantify_uncertainty resolve to.
void define_functions(py::module_& m) {
  m.def("anomaly_score", &anomaly_score,
        "Gaussian negative log-likelihood of each record's target.", py::arg("X"), py::arg("y"),
        py::arg("predict_proba"), py::arg("sigma_yf") = 1, py::arg("Xtrain") = py::none(),
        py::arg("ytrain") = py::none());
  m.def("verify_input_quantify_uncertainty", &verify_input_quantify_uncertainty,
        "Checks the data inputs of quantify_uncertainty.", py::arg("Xtest"), py::arg("Xtrain"),
        py::arg("ytrain"));
  m.def("normalized_similarity_weight", &normalized_similarity_weight,
        "Row-normalised kernel similarity weights.", py::arg("X"), py::arg("Xtrain") = py::none(),
        py::arg("eta") = 1, py::arg("kernel") = "t", py::arg("deg_freedom") = 3,
        py::arg("zero_diagonal") = true);
  m.def("normalized_similarity_weight_two", &normalized_similarity_weight_two,
        "Row-normalised kernel weights between the rows of X and of Xtrain.", py::arg("X"),
        py::arg("Xtrain"), py::arg("eta") = 1, py::arg("kernel") = "t", py::arg("deg_freedom") = 3,
        py::arg("zero_diagonal") = true);
  m.def("normalized_similarity_weight_one", &normalized_similarity_weight_one,
        "Row-normalised kernel weights among the rows of X.", py::arg("X"), py::arg("eta") = 1,
        py::arg("kernel") = "t", py::arg("deg_freedom") = 3, py::arg("zero_diagonal") = true);
  m.def("quantify_uncertainty", &quantify_uncertainty,
        "Predictive standard deviation at each test record.", py::arg("predict_proba"),
        py::arg("Xtest"), py::arg("Xtrain"), py::arg("ytrain"), py::arg("bb0") = 0.1,
        py::arg("bb1") = 0, py::arg("a0") = "auto", py::arg("kernel") = "t", py::arg("eta") = 1,
        py::arg("deg_freedom") = 3);
  m.def("convert_nonnumerical_categoricals", &convert_nonnumerical_categoricals,
        "One-hot encodes the non-numeric columns of a table.", py::arg("X0"),
        py::arg("dtype") = "float64");
  m.def("plot_timeseries", &plot_timeseries,
        "Plots an observed series with an optional prediction and band.", py::arg("ts"),
        py::arg("yN"), py::arg("ypred") = py::none(), py::arg("band") = py::none(),
        py::arg("figsize") = py::make_tuple(12, 4), py::arg("label_yN") = "acutual",
        py::arg("label_ypred") = "prediction", py::arg("xlim") = py::none(),
        py::arg("ylim") = py::none(), py::arg("fontsize_ylabel") = 20,
        py::arg("fontsize_legend") = 20, py::arg("fontsize_title") = 20,
        py::arg("fontsize_xtick") = 16, py::arg("fontsize_ytick") = 16, py::arg("label_y") = "y",
        py::arg("label_title") = "", py::arg("linewidth_yN") = 2, py::arg("linewidth_ypred") = 1);
}

}  // namespace

PYBIND11_MODULE(anomaly_toolbox, m) {
  // The namespace is bound before any function is defined, so the by-name lookups made at call
  // time find this module's entries.
  globals.bind(m);
  define_functions(m);
}
