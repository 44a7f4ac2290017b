// Prototype explainer: weighted training rows of the predicted label chosen for
// each record (or each predicted label), with per-feature closeness weights.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "vmp/explainers.hpp"
#include "vmp/frames.hpp"
#include "vmp/protodash/selection.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Shared lookup of the modules and names registered in bind_imports and define_explainer, e.g.
// globals("np") or globals("logger").
vmp::ModuleGlobals globals;

const char* const kModule =
    "vantel_metrics_plugin.metrics.explainability."
    "explainers.protodash.prototype_explainer";
const char* const kClass = "PrototypeExplainer";
const char* const kUnsupported =
    "Prototype explainer support is available "
    "only for structured classification type";
const char* const kNoTrainingData = "Training data cannot be empty";
const char* const kEmptyInput =
    "input_df after dropping NaN is empty , please "
    "retry by updating NaNs with valid values";
const char* const kNoCandidates =
    "No training rows carry the predicted label of the rows to explain";
const char* const kTooFar =
    "No training row of the predicted label lies near enough to the rows to explain to weigh "
    "them: every kernel value is zero. Bring the feature columns to comparable, smaller scales "
    "(for example by standardising them)";

using vmp::as_list;
using vmp::get;

// Copies the names into a new list and appends one more. Features [a, b] with last y give [a, b,
// y], and names stays unchanged.
py::list columns_with(py::handle names, py::handle last) {
  py::list out = as_list(names);
  out.append(last);
  return out;
}
// Columns of object dtype, such as strings or mixed values, are the ones treated as categorical.
py::list object_columns(py::handle frame) {
  return as_list(frame.attr("select_dtypes")(py::arg("include") = "object").attr("columns"));
}
// Reads shape[0], so it works for frames and for NumPy arrays alike; evaluate_protodash uses it on
// the candidate array Y.
long row_count(py::handle frame) {
  return py::int_(py::object(frame.attr("shape"))[py::int_(0)]).cast<long>();
}

// ---------------------------------------------------------------------------------------
// Settings and lifecycle

void explainer_init(py::object self, py::object explain_config) {
  // initialize runs right after the base constructor and reads self.config, so that call must come
  // first.
  globals("BaseExplainer").attr("__init__")(self, explain_config);
  self.attr("initialize")();
}

bool is_supported(py::object self) {
  if (!vmp::configured_for(globals, self, "STRUCTURED", "PROTODASH")) return false;
  // Only REGRESSION is refused here; any other problem type passes once the structured PROTODASH
  // configuration check holds.
  return !py::object(self.attr("config").attr("problem_type"))
              .is(globals("ProblemType").attr("REGRESSION"));
}

void validate(py::object self) {
  py::object config = self.attr("config");
  // A missing training set raises on its own, before the other inputs are checked.
  if (config.attr("training_data").is_none()) vmp::raise(PyExc_AttributeError, kNoTrainingData);
  py::list missing;
  if (config.attr("label_column").is_none()) missing.append("label_column");
  if (config.attr("prediction_column").is_none()) missing.append("prediction_column");
  py::object features = config.attr("features");
  if (features.is_none() || vmp::length(features) == 0) missing.append("feature_columns");
  // Collecting every missing name first gives a single error, e.g. "Missing inputs .Details
  // :['label_column', 'feature_columns']".
  if (vmp::length(missing) > 0)
    vmp::raise(PyExc_AttributeError, vmp::str(vmp::format("Missing inputs .Details :{}", missing)));
}

void get_protodash_inputs(py::object self) {
  py::object inputs = self.attr("protodash_inputs");
  py::object row_wise = get(inputs, py::str("explain_row_wise"));
  py::setattr(self, "explain_row_wise", row_wise.is_none() ? py::bool_(true) : row_wise);
  py::object count = get(inputs, py::str("prototype_count"));
  // Any falsy count, None or 0, becomes 5. The two flags fall back to True only when they are
  // None, so an explicit False is kept.
  py::setattr(self, "prototype_count", vmp::truthy(count) ? count : py::int_(5));
  py::object drop_na = get(inputs, py::str("drop_na"));
  py::setattr(self, "drop_na", drop_na.is_none() ? py::bool_(true) : drop_na);
}

// Needs drop_na, so get_protodash_inputs must run before it. The label joins the categorical
// columns when its dtype is object, so it gets encoded along with the categorical features.
void preprocess(py::object self) {
  py::object config = self.attr("config");
  py::object features = config.attr("features");
  py::object training = self.attr("training_data");
  py::list categorical = object_columns(training[as_list(features)]);
  py::object label = config.attr("label_column");
  if (!vmp::contains(categorical, label) && vmp::str(training[label].attr("dtype")) == "object")
    categorical.append(label);
  py::setattr(self, "categorical_columns", categorical);
  py::list protodash_columns = columns_with(features, label);
  if (!vmp::truthy(self.attr("drop_na"))) {
    // The caller's frame keeps its values: the filling works on a copy.
    training = globals("replace_nans")(training.attr("copy")(), features, categorical);
    py::setattr(self, "training_data", training);
  }
  // The helper returns the encoded frame and a second value that is kept as training_data_di and
  // later passed to get_tranformed_df and get_decoded_df.
  py::tuple encoded =
      globals("get_encoded_df")(categorical, training[protodash_columns].attr("copy")());
  py::setattr(self, "training_df_encoded", encoded[0]);
  py::setattr(self, "training_data_di", encoded[1]);
}

void initialize(py::object self) {
  // Order matters: the support and input checks come first, then the training frame, then the
  // settings, and preprocess last because it reads drop_na and training_data.
  if (!vmp::truthy(self.attr("is_supported")())) vmp::raise(PyExc_Exception, kUnsupported);
  self.attr("validate")();
  py::object config = self.attr("config");
  py::object parameters = config.attr("parameters");
  // A missing or empty parameters value becomes an empty dict, so the lookup below yields nothing
  // and the settings fall back to their defaults.
  if (!vmp::truthy(parameters)) parameters = py::dict();
  py::object inputs =
      get(parameters, globals("ExplainabilityMetricType").attr("PROTODASH").attr("value"));
  py::setattr(self, "protodash_inputs", vmp::truthy(inputs) ? inputs : py::dict());
  py::object training = globals("convert_to_pandas")(config.attr("training_data"));
  py::setattr(self, "training_data", training);
  // The emptiness check is repeated after conversion to pandas, because validate only tests for
  // None.
  if (row_count(training) == 0) vmp::raise(PyExc_AttributeError, kNoTrainingData);
  // explain_data skips predicted labels that are not in this list.
  py::setattr(self, "class_labels",
              as_list(training[config.attr("label_column")].attr("unique")()));
  vmp::private_op(self, kClass, "get_protodash_inputs")();
  vmp::private_op(self, kClass, "preprocess")();
}

// ---------------------------------------------------------------------------------------
// Input rows

py::object adjust_na(py::object self, py::object input_df) {
  if (vmp::truthy(self.attr("drop_na"))) {
    // A single row in row-wise mode drops the columns holding NaN (axis 1) instead of the row,
    // which would leave nothing. In label-group mode, rows holding NaN are dropped (axis 0).
    const int axis = vmp::truthy(self.attr("explain_row_wise")) ? 1 : 0;
    // Our own frame, not a slice of the caller's: the search renames a column in place.
    return input_df.attr("dropna")(py::arg("axis") = axis).attr("copy")();
  }
  py::object config = self.attr("config");
  py::list feature_columns =
      columns_with(config.attr("features"), config.attr("prediction_column"));
  py::list categorical = object_columns(input_df[feature_columns]);
  return globals("replace_nans")(input_df, feature_columns, categorical);
}

// Features keep the column order of input_df, not of the configuration. Columns dropped for NaN
// are left out, and the training columns are later selected in this same order.
py::tuple get_details_for_input_df(py::object self, py::object input_df) {
  py::object configured = self.attr("config").attr("features");
  py::list features, cat_cols;
  for (py::handle col : as_list(input_df.attr("columns")))
    if (vmp::contains(configured, col)) features.append(col);
  for (py::handle col : self.attr("categorical_columns"))
    if (vmp::contains(features, col)) cat_cols.append(col);
  return py::make_tuple(features, cat_cols);
}

// ---------------------------------------------------------------------------------------
// Selection and record

// Plain Python values (NumPy scalars unwrapped), rows as lists, for JSON.
py::list plain_rows(py::handle values) {
  py::object generic = globals("np").attr("generic");
  py::list rows;
  for (py::handle row : values) {
    py::list out;
    for (py::handle cell : row)
      out.append(py::isinstance(cell, generic) ? cell.attr("item")()
                                               : py::reinterpret_borrow<py::object>(cell));
    rows.append(out);
  }
  return rows;
}

py::object table_output(py::object frame) {
  py::object output = globals("transform_protdash_output")(frame);
  // Only a dict result has its "values" rows converted; any other output is returned as the helper
  // gave it.
  if (PyDict_Check(output.ptr())) output["values"] = plain_rows(output["values"]);
  return output;
}

// Weights rounded to `prototype_count` decimals, then normalised; all rounded
// to 0 normalises the unrounded weights instead (0/0 would give NaN).
py::object normalised_weights(py::object weights, py::object decimals) {
  py::object numpy = globals("np");
  py::object raw = numpy.attr("asarray")(weights, py::arg("dtype") = "float64");
  const double raw_total = py::float_(raw.attr("sum")()).cast<double>();
  if (!(raw_total > 0.0) || !std::isfinite(raw_total) ||
      !vmp::truthy(numpy.attr("isfinite")(raw).attr("all")()))
    vmp::raise(PyExc_Exception, kTooFar);
  py::object rounded = numpy.attr("round")(raw, decimals);
  py::object total = rounded.attr("sum")();
  if (vmp::truthy(total)) return rounded.attr("__truediv__")(total);
  return raw.attr("__truediv__")(raw.attr("sum")());
}

// A missing or infinite value makes every kernel value zero or not a number.
void check_finite(py::handle X, const py::list& columns) {
  py::object numpy = globals("np");
  py::object finite = numpy.attr("isfinite")(X);
  if (vmp::truthy(finite.attr("all")())) return;
  py::list bad;
  py::object column_ok = finite.attr("all")(py::arg("axis") = 0);
  for (py::ssize_t j = 0; j < static_cast<py::ssize_t>(columns.size()); ++j)
    if (!vmp::truthy(column_ok[py::int_(j)])) bad.append(columns[j]);
  vmp::raise(PyExc_Exception,
             vmp::str(vmp::format("The rows to explain hold missing or infinite values in the "
                                  "columns {}, which no training row can weigh: give finite "
                                  "values there",
                                  bad)));
}

// evaluate_protodash passes the label column as prediction_column, because the prediction column
// was renamed to the label, and passes the encoded columns as categorical_columns.
py::dict format_explanation(py::object self, py::object prototype_cols, py::object input_df_np,
                            py::object prediction_column, py::object categorical_columns,
                            py::object protodash_columns) {
  py::object numpy = globals("np");
  py::object shape = prototype_cols.attr("shape");
  const long width = py::int_(shape[py::int_(1)]).cast<long>();
  // The last two columns of prototype_cols are the label and Weights; slicing to width - 2 leaves
  // the encoded features.
  py::object encoded = prototype_cols.attr(
      "iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                             py::slice(py::none(), py::int_(width - 2), py::none()))];
  auto Z =
      numpy.attr("asarray")(encoded, py::arg("dtype") = "float64").cast<vmp::protodash::Matrix>();
  auto X = numpy.attr("asarray")(input_df_np, py::arg("dtype") = "float64")
               .cast<vmp::protodash::Matrix>();
  // X holds the features plus the label, so it needs at least as many columns as Z; an empty X is
  // refused before row 0 is read.
  if (X.rows() < 1 || X.cols() < Z.cols())
    vmp::raise_value_error("The rows to explain lack feature columns");
  // Only the first row to explain is compared with the prototypes, so in label-group mode the
  // other rows do not shape the feature weights.
  vmp::protodash::Matrix weights = vmp::protodash::closeness_weights(X.row(0).data(), Z);
  py::list fields = as_list(protodash_columns);
  // Removing the label leaves only the feature names, matching the feature columns of Z.
  if (vmp::contains(fields, prediction_column)) fields.attr("remove")(prediction_column);
  py::object feature_weights =
      globals("pd").attr("DataFrame")(weights, py::arg("columns") = fields);
  py::object decoded = globals("get_decoded_df")(
      prototype_cols.attr("copy")(), self.attr("training_data_di"), categorical_columns);
  py::dict record;
  record["prototypes"] = table_output(decoded);
  record["feature_weights"] = table_output(feature_weights);
  globals("logger").attr("log_info")("Prototype detection completed ....");
  return record;
}

py::object evaluate_protodash(py::object self, py::object input_df) {
  py::object logger = globals("logger");
  logger.attr("log_info")("Prototype detection started ....");
  py::object frame = vmp::private_op(self, kClass, "adjust_na")(input_df);
  if (frame.is_none() || row_count(frame) == 0) vmp::raise(PyExc_Exception, kEmptyInput);
  py::object config = self.attr("config");
  py::object prediction = config.attr("prediction_column");
  py::object label = config.attr("label_column");
  py::tuple details = vmp::private_op(self, kClass, "get_details_for_input_df")(frame);
  py::list features = details[0];
  py::list encode = as_list(details[1]);
  py::dict renaming;
  renaming[prediction] = label;
  // Renamed in place so the input's predicted label sits under the training label's name.
  // adjust_na returns a copy, so the caller's frame is untouched.
  frame.attr("rename")(py::arg("columns") = renaming, py::arg("inplace") = true);
  py::list protodash_columns = columns_with(features, label);
  if (vmp::contains(self.attr("categorical_columns"), label)) encode.append(label);

  py::object numpy = globals("np");
  py::object di = self.attr("training_data_di");
  py::object inputs =
      globals("get_tranformed_df")(frame[protodash_columns].attr("copy")(), di, encode);
  py::object X = numpy.attr("asarray")(inputs, py::arg("dtype") = "float64");
  check_finite(X, protodash_columns);
  py::object source = self.attr("training_df_encoded")[protodash_columns].attr("copy")();
  // The encoded training frame still holds NaN rows when drop_na is set, because preprocess fills
  // them only otherwise.
  if (vmp::truthy(self.attr("drop_na"))) source = source.attr("dropna")();
  py::object training = numpy.attr("asarray")(source, py::arg("dtype") = "float64");
  py::object last = py::slice(py::none(), py::none(), py::none());
  // The last column of X is the encoded predicted label. Its first value stands for all rows: a
  // single row in row-wise mode, or one label group. If "yes" encodes to 1, only training rows
  // whose last column is 1 become candidates.
  py::object label_of_first = X[py::make_tuple(0, -1)];
  py::object same_label = training[py::make_tuple(last, -1)].attr("__eq__")(label_of_first);
  py::object Y = training[same_label];
  // The selection never runs on no candidates: the record or label gets its
  // error entry.
  if (row_count(Y) == 0) vmp::raise(PyExc_Exception, kNoCandidates);

  py::object selection =
      globals("HeuristicSetSelection")(X, Y, py::arg("m") = self.attr("prototype_count"));
  py::list parts = as_list(selection);
  if (parts.size() < 2)
    vmp::raise_value_error("The prototype selection returned no weights and positions");
  py::object chosen = numpy.attr("asarray")(parts[1], py::arg("dtype") = "int64");
  // An empty choice comes either from a non-positive count, reported as a setting error, or
  // otherwise is reported as every kernel value being zero.
  if (vmp::length(chosen) == 0) {
    py::object count = self.attr("prototype_count");
    if (!(count > py::int_(0)))
      vmp::raise_value_error(vmp::str(vmp::format(
          "The setting \"prototype_count\" must be a positive number, got {!r}", count)));
    vmp::raise(PyExc_Exception, kTooFar);
  }
  py::object prototype_cols =
      globals("pd").attr("DataFrame")(Y[chosen], py::arg("columns") = protodash_columns);
  vmp::set_column(prototype_cols, py::str("Weights"),
                  normalised_weights(parts[0], self.attr("prototype_count")));
  // The stable sort keeps the selection order among equal weights.
  prototype_cols = prototype_cols.attr("sort_values")("Weights", py::arg("ascending") = false,
                                                      py::arg("kind") = "stable");
  return vmp::private_op(self, kClass, "format_explanation")(prototype_cols, X, label, encode,
                                                             protodash_columns);
}

// ---------------------------------------------------------------------------------------
// Records

py::object explain_row(py::object self, py::object data_row, py::object index) {
  try {
    return self.attr("evaluate_protodash")(data_row);
  } catch (py::error_already_set& e) {
    // Only exceptions that vmp::is_exception accepts become an error entry; anything else
    // propagates unchanged.
    if (!vmp::is_exception(e)) throw;
    py::str message;
    {
      // The traceback is printed and the message built while handled is alive, before the warning
      // is logged.
      vmp::HandledException handled(e);
      globals("traceback").attr("print_exc")();
      message = vmp::format("Unable to get prototype for index:{}.Reason:{}", index, e.value());
    }
    globals("logger").attr("log_warning")(message);
    py::dict entry;
    entry["error_msg"] = message;
    return entry;
  }
}

// Row-wise mode returns one entry per row, with index being the position among the rows (0, 1, …),
// not the frame index. Otherwise it returns one entry per predicted label that also occurs in
// training, in first-appearance order. Those entries carry no index, so their error message shows
// None.
py::list explain_data(py::object self, py::object data) {
  py::list result;
  py::object config = self.attr("config");
  py::object frame = globals("convert_to_pandas")(data);
  py::object prediction = config.attr("prediction_column");
  py::list columns = columns_with(config.attr("features"), prediction);
  py::object selected = frame[columns];
  if (vmp::truthy(self.attr("explain_row_wise"))) {
    long position = 0;
    py::object values = selected.attr("values");
    for (py::handle row : values) {
      py::list rows;
      // Each row is wrapped in a one-row frame with the selected column names, the shape
      // evaluate_protodash expects.
      rows.append(row.attr("tolist")());
      py::object row_frame = globals("pd").attr("DataFrame")(rows, py::arg("columns") = columns);
      result.append(self.attr("explain_row")(row_frame, py::int_(position)));
      ++position;
    }
    return result;
  }
  py::list labels = as_list(selected[prediction].attr("unique")());
  py::object class_labels = self.attr("class_labels");
  for (py::handle label : labels) {
    if (!vmp::contains(class_labels, label)) continue;
    py::object mask = selected[prediction].attr("__eq__")(label);
    // The copy gives each group its own frame, separate from selected.
    py::object group = selected[mask].attr("copy")();
    result.append(self.attr("explain_row")(group));
  }
  return result;
}

void define_class(py::module_& m) {
  // The names given to private_method must match those passed to vmp::private_op with kClass in
  // the methods above.
  vmp::ClassBuilder(m, kClass, py::make_tuple(globals("BaseExplainer")))
      .attr("__doc__", py::str("Explains structured classification records by "
                               "weighted training prototypes."))
      .method("__init__", &explainer_init, py::arg("explain_config"))
      .method("is_supported", &is_supported)
      .method("validate", &validate)
      .method("initialize", &initialize)
      .private_method("get_protodash_inputs", &get_protodash_inputs)
      .private_method("adjust_na", &adjust_na, py::arg("input_df"))
      .method("explain_data", &explain_data, py::arg("data"))
      .method("explain_row", &explain_row, py::arg("data_row"), py::arg("index") = py::none())
      .private_method("preprocess", &preprocess)
      .private_method("get_details_for_input_df", &get_details_for_input_df, py::arg("input_df"))
      .method("evaluate_protodash", &evaluate_protodash, py::arg("input_df"))
      .private_method("format_explanation", &format_explanation, py::arg("prototype_cols"),
                      py::arg("input_df_np"), py::arg("prediction_column"),
                      py::arg("categorical_columns"), py::arg("protodash_columns"))
      .build();
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_module(m, "traceback", "traceback");
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.constants",
                  {"InputDataType", "ProblemType", "ExplainabilityMetricType"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.explain_config",
                  {"ExplainConfig"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.explainers.base_explainer",
                  {"BaseExplainer"});
  vmp::bind_names(m,
                  "vantel_metrics_plugin.metrics.explainability.explainers."
                  "protodash.prototype_helpers",
                  {"convert_to_pandas", "get_encoded_df", "get_tranformed_df", "get_decoded_df",
                   "replace_nans", "transform_protdash_output"});
  // The selection is imported from the compiled protodash_algo module and called through Python,
  // with its arguments converted there.
  vmp::bind_names(m,
                  "vantel_metrics_plugin.metrics.explainability.explainers."
                  "protodash.protodash_algo",
                  {"HeuristicSetSelection"});
}

void define_explainer(py::module_& m) {
  // The logger is stored as a module attribute, where globals("logger") in the methods finds it;
  // globals.bind runs before this.
  m.attr("logger") = globals("MetricLogger")(kModule);
  define_class(m);
}

}  // namespace

PYBIND11_MODULE(prototype_explainer, m) {
  globals.bind(m);
  bind_imports(m);
  define_explainer(m);
}
