// Anomaly contrast explainer: attributes each record's deviation from the model's prediction to
// its features by likelihood compensation, after imputing missing cells.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vmp/anomaly/kernels.hpp"
#include "vmp/arrays.hpp"
#include "vmp/frames.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace an = vmp::anomaly;

namespace {

// Python name of the built class; the same string is passed to vmp::private_op to reach the
// private methods registered under it.
const char* const kClass = "ContrastiveAnomalyExplainer";
// Key under which initialize looks up this metric's own entry in config.parameters.
const char* const kMetricType = "contrastive_anamoly";

// Bound to the module in the entry point; methods look names up through it when they run, so
// bind_imports must have attached those names first.
vmp::ModuleGlobals globals;

using vmp::get;

py::object config_of(py::handle self) { return self.attr("config"); }

// ---------------------------------------------------------------------------------------
// Set-up

void init(py::object self, py::object explain_config) {
  // The base initializer runs before initialize, which then reads self.config through config_of.
  globals("BaseExplainer").attr("__init__")(self, explain_config);
  self.attr("initialize")();
}

// All three checks must pass: structured input, a regression problem, and this metric among the
// requested types; enum members are compared by identity.
bool is_supported(py::object self) {
  py::object config = config_of(self);
  if (!config.attr("input_data_type").is(globals("InputDataType").attr("STRUCTURED"))) return false;
  if (!config.attr("problem_type").is(globals("ProblemType").attr("REGRESSION"))) return false;
  return vmp::contains(config.attr("metric_types"),
                       globals("ExplainabilityMetricType").attr("CONTRASTIVE_ANAMOLY"));
}

// Config gaps are collected first so one error names them all, e.g. no label and an empty feature
// list report label_column and feature_columns together; the two LC parameters are then checked
// one at a time, for presence only.
void validate(py::object self, py::object parameters) {
  py::object config = config_of(self);
  py::list missing;
  if (config.attr("label_column").is_none()) missing.append("label_column");
  if (config.attr("prediction_column").is_none()) missing.append("prediction_column");
  py::object features = config.attr("features");
  if (features.is_none() || vmp::length(features) == 0) missing.append("feature_columns");
  if (py::len(missing))
    vmp::raise(PyExc_AttributeError, vmp::str(vmp::format("Missing inputs .Details :{}", missing)));
  if (get(parameters, "sigma_yf").is_none())
    vmp::raise(
        PyExc_AttributeError,
        "sigma_yf is a mandatory parameter for LC to give accurate results. It can be computed as "
        "(y_test - model.predict(X_test)).std())");
  if (get(parameters, "x_scales").is_none())
    vmp::raise(
        PyExc_AttributeError,
        "x_scales is a mandatory parameter for LC to give accurate results. It can be computed as "
        "X_test.std(axis=0))");
}

// Forced to float64 so the elementwise comparison with zero in initialize yields a boolean mask
// usable for assignment.
py::object numeric_array(py::handle value) {
  return globals("np").attr("array")(value, py::arg("dtype") = "float64");
}

// validate runs before any attribute is set, so bad parameters raise first; std, mu, w and mean
// are reset to None so a run without lc_stats leaves them None, and prepare_data reads them only
// when the input has NaNs.
void initialize(py::object self) {
  py::object parameters = get(config_of(self).attr("parameters"), kMetricType);
  // An absent or empty entry becomes an empty dict before validate inspects it.
  if (!vmp::truthy(parameters)) parameters = py::dict();
  self.attr("validate")(parameters);
  for (const char* name : {"std", "mu", "w", "mean"}) py::setattr(self, name, py::none());
  py::object lc_stats = get(parameters, "lc_stats");
  py::setattr(self, "lc_stats", lc_stats);
  if (vmp::truthy(lc_stats)) {
    py::setattr(self, "std", get(lc_stats, "std"));
    py::setattr(self, "w", numeric_array(get(lc_stats, "w")));
    py::setattr(self, "mu", numeric_array(get(lc_stats, "mu")));
    py::object mean = get(lc_stats, "mean");
    // A falsy mean is stored as None, which row_statistic later rejects with a TypeError.
    py::setattr(self, "mean", vmp::truthy(mean) ? mean : py::none());
  }
  py::setattr(self, "sigma_yf", get(parameters, "sigma_yf"));
  // Column names are matched with `in`: a text would match its own substrings.
  vmp::refuse_text_for_list(get(parameters, "one_hot_encoded_columns"), "one_hot_encoded_columns");
  py::setattr(self, "ohe_columns", get(parameters, "one_hot_encoded_columns"));
  py::object x_scales = numeric_array(get(parameters, "x_scales"));
  // A zero scale would divide by zero in the gradient estimate: it counts as 1.
  x_scales[py::reinterpret_steal<py::object>(
      PyObject_RichCompare(x_scales.ptr(), py::int_(0).ptr(), Py_EQ))] = 1;
  py::setattr(self, "x_scales", x_scales);
}

// DataFrames pass through unchanged; anything else goes through vmp::spark_to_pandas.
py::object convert_to_pandas(py::object, py::object df) {
  if (py::isinstance(df, globals("pd").attr("DataFrame"))) return df;
  return vmp::spark_to_pandas(df);
}

// ---------------------------------------------------------------------------------------
// Data preparation

// A "mean" or "std" of lc_stats as one value per row of the working matrix (or one for all):
// a number, a flat list of `rows` values or a column of them.
Eigen::VectorXd row_statistic(py::handle value, py::ssize_t rows, const char* name) {
  // With rows = 4, a scalar or a 1x1 array gives a length-1 vector, while [a, b, c, d] or a 4x1
  // column gives one value per row; three values raise.
  if (value.is_none())
    vmp::raise(PyExc_TypeError, std::string("lc_stats has no usable '") + name +
                                    "': it is needed to standardise records with missing cells");
  vmp::Float64Array a = vmp::float64_array(value);
  const bool column = (a.ndim() == 1 && a.shape(0) == rows) ||
                      (a.ndim() == 2 && a.shape(0) == rows && a.shape(1) == 1);
  if (a.size() != 1 && !column)
    vmp::raise_value_error(std::string("lc_stats '") + name +
                           "' must be a number or one value per feature and label column (" +
                           std::to_string(rows) + " values)");
  // Constructing the returned VectorXd from the Map copies the data, so the result does not depend
  // on the lifetime of a.
  return Eigen::Map<const Eigen::VectorXd>(a.data(), a.size());
}

// Unpacks exactly two items, as `a, b = value` would.
py::object first_of_pair(py::handle value) {
  // tuple() consumes any iterable, so lists and generators unpack too; only the first of the two
  // items is returned.
  py::tuple items = vmp::builtin("tuple")(value);
  if (items.size() < 2)
    vmp::raise_value_error("not enough values to unpack (expected 2, got " +
                           std::to_string(items.size()) + ")");
  if (items.size() > 2) vmp::raise_value_error("too many values to unpack (expected 2)");
  return items[0];
}

py::object prepare_data(py::object self, py::object data_rows) {
  py::object config = config_of(self);
  py::list cols;
  for (py::handle f : config.attr("features")) cols.append(f);
  cols.append(config.attr("label_column"));
  // This column order, features then label, fixes the row order of the working matrix, so lc_stats
  // mean and std must follow it.
  py::object data_df = data_rows[cols];
  if (!vmp::truthy(data_df.attr("isna")().attr("values").attr("any")())) return data_df;
  globals("logger").attr("log_info")(
      "Input data frame contains NaNs. Replacing the NaN values for computation.");
  // lc_stats is required only once a NaN has been found; clean frames never reach this point.
  if (self.attr("lc_stats").is_none())
    vmp::raise(PyExc_AttributeError,
               "lc_stats is a mandatory parameter when the input data contains NaNs. Please "
               "provide lc_stats in "
               "parameters and retry.");
  vmp::Float64Array values =
      vmp::float64_array(data_df.attr("to_numpy")(py::arg("dtype") = "float64"));
  // records counts frame rows and rows counts frame columns, because the matrix is transposed next
  // so that each record becomes a column.
  const py::ssize_t records = values.shape(0), rows = values.shape(1);
  // For example, 10 records with 3 features and a label give a 10x4 frame and a 4x10 matrix x.
  Eigen::MatrixXd x = Eigen::Map<const an::RowMatrix>(values.data(), records, rows).transpose();
  Eigen::VectorXd mean = row_statistic(self.attr("mean"), rows, "mean");
  Eigen::VectorXd std = row_statistic(self.attr("std"), rows, "std");
  Eigen::MatrixXd standardized = an::standardize(x, mean, std);
  py::dict model;
  model["mu"] = self.attr("mu");
  // The standardized matrix and w go in positionally and mu by keyword; the result must unpack
  // into exactly two items, of which only the first is used.
  py::object imputed_obj =
      first_of_pair(vmp::call(globals("bpca_impute").attr("impute_transfer"),
                              py::make_tuple(py::cast(standardized), self.attr("w")), model));
  vmp::Float64Array imputed = vmp::float64_array(imputed_obj);
  // In the example above the imputer must hand back a 4x10 matrix.
  if (imputed.ndim() != 2 || imputed.shape(0) != rows || imputed.shape(1) != records)
    vmp::raise_value_error("the imputer must return a matrix of the shape it was given");
  // Cells present in the input keep their value: only the missing ones take the imputation.
  Eigen::MatrixXd restored = an::restore_missing(
      x, Eigen::Map<const an::RowMatrix>(imputed.data(), rows, records), mean, std);
  // Transposed back to one record per row; the new frame gets a fresh positional index and the
  // same column labels.
  return globals("pd").attr("DataFrame")(py::cast(Eigen::MatrixXd(restored.transpose())),
                                         py::arg("columns") = cols);
}

// ---------------------------------------------------------------------------------------
// Row explanation and format

py::object explain_row(py::object self, py::object data_row) {
  // Requires predict_proba, set by explain_data; the row's features, in config order, are wrapped
  // in a nested list so lc receives a 1 x n_features matrix, with the label as ytest; only element
  // 0 of lc's result is returned.
  py::object config = config_of(self);
  py::list values;
  for (py::handle f : config.attr("features")) values.append(data_row[f]);
  py::list rows;
  rows.append(values);
  py::dict arguments;
  arguments["Xtest"] = globals("np").attr("asarray")(rows);
  arguments["ytest"] = data_row[config.attr("label_column")];
  arguments["predict_proba"] = self.attr("predict_proba");
  arguments["X_scales"] = self.attr("x_scales");
  arguments["sigma_yf"] = self.attr("sigma_yf");
  py::object result = vmp::call(globals("lc"), py::tuple(), arguments);
  return result[py::int_(0)];
}

// Attribution i belongs to the i-th configured feature; zero attributions are dropped, and a
// feature whose cell was missing in the raw input reports NaN instead of a value computed from its
// imputation.
py::dict format_explanation(py::object self, py::object explanation, py::object mask_row) {
  py::object features = config_of(self).attr("features");
  vmp::Float64Array attributions = vmp::float64_array(explanation);
  py::dict out;
  for (py::ssize_t i = 0; i < attributions.size(); ++i) {
    const double v = attributions.data()[i];
    if (v == 0.) continue;
    py::object feature = features[py::int_(i)];
    out[feature] = vmp::truthy(mask_row[feature]) ? std::numeric_limits<double>::quiet_NaN() : v;
  }
  // With one-hot columns configured, the dict is regrouped by format_ohe_explanation before it is
  // returned.
  if (vmp::truthy(self.attr("ohe_columns")))
    return vmp::private_op(self, kClass, "format_ohe_explanation")(out);
  return out;
}

// Keys keep lc_exp's insertion order, so runs follow feature order. For color_red = 0.2,
// color_blue = -0.7 and age = 0.3, with color_* one-hot, the color run's largest magnitude is 0.7,
// so color_blue becomes 1 and color_red is dropped, while age keeps 0.3.
py::dict format_ohe_explanation(py::object self, py::dict lc_exp) {
  py::object ohe_columns = self.attr("ohe_columns");
  std::vector<py::object> keys;
  std::vector<double> values;
  for (auto entry : lc_exp) {
    keys.push_back(py::reinterpret_borrow<py::object>(entry.first));
    values.push_back(py::float_(py::reinterpret_borrow<py::object>(entry.second)));
  }
  // Membership uses vmp::contains, the `in` test that initialize guards against plain text.
  std::vector<bool> one_hot(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) one_hot[i] = vmp::contains(ohe_columns, keys[i]);
  py::dict formatted;
  size_t start = 0;
  while (start < keys.size()) {
    // A run: consecutive keys sharing a prefix, one-hot column or not.
    py::object prefix = self.attr("grouping_func")(keys[start]);
    size_t end = start + 1;
    while (end < keys.size() && self.attr("grouping_func")(keys[end]).equal(prefix)) ++end;
    double largest = std::fabs(values[start]);
    for (size_t i = start + 1; i < end; ++i)
      if (std::fabs(values[i]) > largest) largest = std::fabs(values[i]);
    for (size_t i = 0; i < keys.size(); ++i)
      if ((values[i] == largest || values[i] == -largest) && one_hot[i]) formatted[keys[i]] = 1;
    start = end;
  }
  // Non-one-hot keys are copied unchanged after the loop, so they follow the one-hot entries in
  // the result's order.
  for (size_t i = 0; i < keys.size(); ++i)
    if (!one_hot[i]) formatted[keys[i]] = lc_exp[keys[i]];
  return formatted;
}

// Group key is the text before the first underscore, e.g. "color_red" gives "color"; a key without
// one forms its own group.
py::object grouping_func(py::object, py::object k) { return k.attr("split")("_")[py::int_(0)]; }

// The NaN mask is taken from the raw frame before prepare_data imputes it, so format_explanation
// can still tell which cells were missing; records and masks are then paired by position.
py::list explain_data(py::object self, py::object data, py::object scoring_fn) {
  py::list result;
  py::setattr(self, "predict_proba", scoring_fn);
  py::object frame = self.attr("convert_to_pandas")(data);
  // The mask covers every column of the input frame, so format_explanation can look up any feature
  // by name.
  py::setattr(self, "mask_array", frame.attr("isna")());
  py::dict by_name;
  by_name["data_rows"] = frame;
  py::object prepared =
      vmp::call(vmp::private_op(self, kClass, "prepare_data"), py::tuple(), by_name);
  py::list records = prepared.attr("to_dict")(py::arg("orient") = "records");
  py::list masks = self.attr("mask_array").attr("to_dict")(py::arg("orient") = "records");
  // Only as many records as there are mask rows are explained, and the reverse.
  const size_t count = std::min(records.size(), masks.size());
  for (size_t i = 0; i < count; ++i) {
    py::object attribution = self.attr("explain_row")(records[i]);
    result.append(vmp::private_op(self, kClass, "format_explanation")(attribution, masks[i]));
  }
  return result;
}

// Attaches numpy, pandas, lc, the imputer and the shared constants, logger and base classes as
// module attributes that methods reach through globals.
void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_names(m,
                  "vantel_metrics_plugin.metrics.explainability.explainers.contrastive_anamoly."
                  "likelihood_compensation",
                  {"lc"});
  vmp::bind_module(
      m, "util",
      "vantel_metrics_plugin.metrics.explainability.explainers.contrastive_anamoly.anomaly_"
      "toolbox");
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.constants",
                  {"InputDataType", "ProblemType", "ExplainabilityMetricType"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.explainers.base_explainer",
                  {"BaseExplainer"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.explain_config",
                  {"ExplainConfig"});
  vmp::bind_module(m, "bpca_impute",
                   "vantel_metrics_plugin.metrics.explainability.entity.bpca_impute");
}

void define_explainer(py::module_& m) {
  // Reads MetricLogger and BaseExplainer from the module, so this must run after bind_imports.
  m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));
  // BaseExplainer is the only base; methods registered with private_method are reached through
  // vmp::private_op rather than by plain attribute lookup.
  vmp::ClassBuilder(m, kClass, py::make_tuple(m.attr("BaseExplainer")))
      .attr("__doc__",
            py::str("Explains anomalous records of a regression model by likelihood compensation."))
      .method("__init__", &init, py::arg("explain_config"))
      .method("is_supported", &is_supported)
      .method("validate", &validate, py::arg("parameters"))
      .method("initialize", &initialize)
      .method("explain_data", &explain_data, py::arg("data"), py::arg("scoring_fn"))
      .private_method("prepare_data", &prepare_data, py::arg("data_rows"))
      .method("explain_row", &explain_row, py::arg("data_row"))
      .private_method("format_explanation", &format_explanation, py::arg("explanation"),
                      py::arg("mask_row"))
      .method("grouping_func", &grouping_func, py::arg("k"))
      .private_method("format_ohe_explanation", &format_ohe_explanation, py::arg("lc_exp"))
      .method("convert_to_pandas", &convert_to_pandas, py::arg("df"))
      .build();
}

}  // namespace

// Order matters: globals first, then the imports it serves, then the class that uses both.
PYBIND11_MODULE(anomaly_contrast_explainer, m) {
  globals.bind(m);
  bind_imports(m);
  define_explainer(m);
}
