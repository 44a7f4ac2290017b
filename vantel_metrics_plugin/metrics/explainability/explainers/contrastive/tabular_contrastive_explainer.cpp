// Contrastive explanations of tabular predictions: training statistics, record preparation,
// the per-record statistics of controllable features, the scoring model of the searches, the
// pertinent positive and negative searches, and the response.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "vmp/explainers.hpp"
#include "vmp/frames.hpp"
#include "vmp/image/kernels.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Builds a Python extension module with three classes that produce contrastive explanations for
// tabular records. At initialize, the explainer turns the configured training statistics into
// NumPy arrays and per-column category counts. explain_data hands prepare_data and explain_row to
// vmp::explain_records. For each record, a Transaction drops the record's non-controllable
// features from those statistics. A PertinenceModel then rebuilds full records from candidate
// points and scores them through the caller's scoring function. The pertinent positive search and
// the pertinent negative searches fill one shared response dict, which get_pertinence_exp turns
// into the explanation. The module-wide `globals` holds the imported modules and names that every
// function looks up, so it must be bound before the classes are defined.
vmp::ModuleGlobals globals;

const char* const kExplainer = "TabularContrastiveExplainer";
const char* const kModel = "PertinenceModel";
// The statistic names handed to vmp::required_statistics, whose error text fills {0} with the
// absent names and {1} with the provided ones.
const char* const kRequiredStats[] = {"base_values", "stds", "maxs", "mins", "categorical_counts"};

using vmp::borrow;
using vmp::builtin;
using vmp::dict_of;
using vmp::get;

// A non-empty list (or array): the truth test of a list that also holds for NumPy arrays,
// which Spark's Arrow path hands over for array columns.
bool non_empty(py::handle value) {
  // None counts as empty.
  if (value.is_none()) return false;
  // The truth test of a NumPy array with more than one element raises, so arrays are tested by
  // their size instead.
  if (py::isinstance<py::array>(value)) return py::int_(value.attr("size")).cast<long long>() > 0;
  return vmp::truthy(value);
}

// A one-dimensional object array of `values`, each element kept as it is.
py::object object_row(const py::list& values) {
  // np.empty followed by assignment to each element keeps the row one-dimensional even when
  // elements are themselves sequences, which np.array would turn into extra dimensions; object
  // dtype keeps mixed numbers and text as they are.
  py::object row = globals("np").attr("empty")(values.size(), py::arg("dtype") = "object");
  for (std::size_t i = 0; i < values.size(); ++i) row.attr("__setitem__")(py::int_(i), values[i]);
  return row;
}

// ---------------------------------------------------------------------------------------
// Transaction: the statistics of one record restricted to its controllable features

void transaction_init(py::object self, py::object config, py::object pertinence_stats,
                      py::object data_row) {
  py::object numpy = globals("np");
  // A record without its own non-empty controllable list may change every configured feature.
  py::object controllable = get(data_row, "controllable_features");
  if (!non_empty(controllable)) controllable = config.attr("features");
  py::dict constant;
  // `constant` maps each non-controllable feature to its position in the full feature list. For
  // example, features [a, b, c, d] with controllable [a, c] give {b: 1, d: 3} and positions [1,
  // 3].
  for (auto item : py::dict(config.attr("features_indexes")))
    if (!vmp::contains(controllable, item.first)) constant[item.first] = item.second;
  py::list positions = builtin("sorted")(constant.attr("values")());
  py::setattr(self, "const_features_indexes_dict", constant);
  py::object remove = numpy.attr("delete");
  // base_values and stds are one-dimensional, so their entries at the constant positions are
  // dropped directly.
  py::setattr(self, "base_values", remove(pertinence_stats["base_values"], positions));
  py::setattr(self, "stds", remove(pertinence_stats["stds"], positions));
  // mins and maxs are stored with shape (1, n), so axis 1 removes columns. For example, (1, 4)
  // becomes (1, 2) for the positions above.
  py::setattr(self, "lb", remove(pertinence_stats["mins"], positions, py::arg("axis") = 1));
  py::setattr(self, "ub", remove(pertinence_stats["maxs"], positions, py::arg("axis") = 1));
  // The remaining feature names, in configured order, are the columns that predict and
  // controllable_point use.
  py::object controllable_features = remove(config.attr("features"), positions);
  py::setattr(self, "controllable_features", controllable_features);
  py::object all_counts = pertinence_stats["categorical_counts"];
  // With no constant features, the counts keyed by full positions already match the controllable
  // positions.
  if (positions.empty()) {
    py::setattr(self, "categorical_counts", all_counts);
  } else {
    // Keyed by position among the controllable features; numeric ones advance the position.
    py::dict counts;
    py::object numeric = config.attr("numeric_features");
    py::object indexes = config.attr("features_indexes");
    long position = 0;
    for (py::handle name : controllable_features) {
      // Counts are stored under the feature's full index but read under its controllable position.
      // In the example, categorical c at full index 2 becomes key 1.
      if (!vmp::contains(numeric, name)) counts[py::int_(position)] = all_counts[indexes[name]];
      ++position;
    }
    py::setattr(self, "categorical_counts", counts);
  }
  // data_size is the number of features the search may vary.
  py::setattr(self, "data_size", py::int_(vmp::length(controllable_features)));
  py::setattr(self, "config", config);
  // The record is kept so that predict and the searches can put back its constant values.
  py::setattr(self, "data_row", data_row);
}

// ---------------------------------------------------------------------------------------
// PertinenceModel: candidate points rebuilt into complete records and scored in one call

void model_init(py::object self, py::object transaction, py::object scoring_fn,
                py::object meta_values) {
  py::setattr(self, "transaction", transaction);
  // label_map starts empty and is filled from the predictions of every predict call.
  py::setattr(self, "label_map", py::dict());
  py::setattr(self, "meta_values", meta_values);
  py::setattr(self, "scoring_fn", scoring_fn);
}

// Matches schema type words such as "int", "BIGINT" or "Long" case-insensitively; a missing or
// empty word is not an integer type.
bool integer_type_word(py::handle type_word) {
  if (type_word.is_none() || !vmp::truthy(type_word)) return false;
  std::string word = vmp::str(type_word.attr("lower")());
  return word.find("int") != std::string::npos || word.find("long") != std::string::npos;
}

// Turns candidate rows of controllable values into full records, scores them in one call of
// scoring_fn(frame, meta_values), and records which class index each predicted label belongs to.
py::tuple model_predict(py::object self, py::object data) {
  py::object numpy = globals("np");
  py::object transaction = self.attr("transaction");
  py::object config = transaction.attr("config");
  py::object controllable = transaction.attr("controllable_features");
  py::object frame = globals("pd").attr("DataFrame")(data, py::arg("columns") = controllable);
  py::object schema = config.attr("features_schema");
  py::object int_ = builtin("int");
  // Search points are numeric arrays, so integer-typed numeric columns are cast back to int before
  // scoring. Features outside the frame are skipped.
  for (py::handle name : config.attr("numeric_features")) {
    if (!vmp::contains(controllable, name)) continue;
    if (integer_type_word(get(schema, name)))
      vmp::set_column(frame, name, frame[name].attr("astype")(int_));
  }
  const py::ssize_t rows = vmp::length(frame);
  py::object data_row = transaction.attr("data_row");
  // Each constant feature gets the record's own value repeated once per candidate row.
  for (py::handle name : py::dict(transaction.attr("const_features_indexes_dict")).attr("keys")()) {
    py::list column;
    py::object value = data_row[name];
    for (py::ssize_t r = 0; r < rows; ++r) column.append(value);
    vmp::set_column(frame, name, column);
  }
  // Restores the configured column order that the scoring function receives.
  frame = frame[builtin("list")(config.attr("features"))];
  auto [predictions, probabilities] =
      vmp::unpack_pair(self.attr("scoring_fn")(frame, self.attr("meta_values")));
  // scoring_fn returns (predictions, probabilities); predictions may be None, while probabilities
  // are always converted to an array.
  if (!predictions.is_none()) predictions = numpy.attr("asarray")(predictions);
  probabilities = numpy.attr("asarray")(probabilities);
  vmp::private_op(self, kModel, "update_label_map")(predictions, probabilities);
  // The pair is returned in the reverse order, probabilities first.
  return py::make_tuple(probabilities, predictions);
}

// Class index -> label, where the row's largest probability is unique; later rows win.
void update_label_map(py::object self, py::object predictions, py::object probabilities) {
  // Without predictions nothing can be learned, and a length mismatch also leaves the map
  // untouched.
  if (predictions.is_none()) return;
  if (vmp::length(probabilities) != vmp::length(predictions)) return;
  py::object label_map = self.attr("label_map");
  py::object numpy = globals("np");
  std::string kind = py::str(probabilities.attr("dtype").attr("kind"));
  // A two-dimensional matrix of boolean, integer or float kind is handled in one pass over a
  // C-ordered double copy.
  if (vmp::length(probabilities.attr("shape")) == 2 && kind.size() == 1 &&
      std::string("biuf").find(kind[0]) != std::string::npos) {
    auto values =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(probabilities);
    // ensure returns an empty handle when the conversion fails, leaving the Python error set,
    // which is raised here.
    if (!values) throw py::error_already_set();
    const auto rows = static_cast<std::size_t>(values.shape(0)),
               cols = static_cast<std::size_t>(values.shape(1));
    std::vector<long> best = vmp::image::unique_arg_max(values.data(), rows, cols);
    // A negative entry in `best` is skipped. For example, a row [0.2, 0.8] predicted "yes" stores
    // label_map[1] = "yes".
    for (std::size_t r = 0; r < rows; ++r)
      if (best[r] >= 0) label_map[py::int_(best[r])] = predictions[py::int_(r)];
    return;
  }
  // Rows of other shapes (none, empty, ragged) one by one.
  py::ssize_t r = 0;
  // `r` advances before any skip, so each row stays paired with its own prediction.
  for (py::handle row : probabilities) {
    py::object prediction = predictions[py::int_(r++)];
    if (row.is_none() || vmp::length(row) == 0) continue;
    py::object top = builtin("max")(row);
    long count = 0;
    for (py::handle v : row) count += borrow(v).equal(top);
    // A tie such as [0.5, 0.5] gives count 2 and teaches nothing.
    if (count == 1) label_map[py::int_(numpy.attr("argmax")(row))] = prediction;
  }
}

// ---------------------------------------------------------------------------------------
// Explainer: construction, settings, support

void explainer_init(py::object self, py::object explain_config) {
  globals("BaseExplainer").attr("__init__")(self, explain_config);
}

void set_flag(py::object self, const char* name, py::object value) {
  // None counts as true, so an unset flag stores True under the underscore name that the
  // properties read.
  dict_of(self)[name] = py::bool_(value.is_none() || vmp::truthy(value));
}

bool is_supported(py::object self) {
  // Supported only for the STRUCTURED and CONTRASTIVE pair checked by vmp::configured_for, and
  // never for a REGRESSION problem type.
  if (!vmp::configured_for(globals, self, "STRUCTURED", "CONTRASTIVE")) return false;
  return !py::object(self.attr("config").attr("problem_type"))
              .is(globals("ProblemType").attr("REGRESSION"));
}

void initialize(py::object self) {
  py::object parameters = get(self.attr("config").attr("parameters"), "contrastive");
  // An absent or empty "contrastive" section makes both flags None. Assigned through the
  // properties, they become True.
  if (!vmp::truthy(parameters)) parameters = py::dict();
  py::setattr(self, "single_feature_pn_default", get(parameters, "single_feature_pn_default"));
  py::setattr(self, "enable_single_feature_pn", get(parameters, "enable_single_feature_pn"));
  // The statistics are validated once here and then shared by every explained record.
  py::setattr(self, "pertinence_stats",
              vmp::private_op(self, kExplainer, "validate_and_get_stats")());
}

// ---------------------------------------------------------------------------------------
// Training statistics

// The value at `i` when present and true, else `fallback`.
py::object present_or(py::handle statistic, long i, double fallback) {
  // Any false value is replaced, not only an absent one. For example, a recorded max of 0 becomes
  // 1.0 and a min of 0 becomes 0.0.
  py::object value = get(statistic, py::int_(i));
  return vmp::truthy(value) ? value : py::float_(fallback);
}

py::object validate_and_get_stats(py::object self) {
  py::object config = self.attr("config");
  py::object stats = vmp::required_statistics(
      config, kRequiredStats,
      "The training statistics does not have the mandatory attributes. Missing attributes are "
      "{0}. Provided attributes: {1}");
  py::object base_values = get(stats, "base_values"), stds = get(stats, "stds");
  py::object mins = get(stats, "mins"), maxs = get(stats, "maxs");
  // base_values sets the feature count; stds, mins and maxs are read at the same positions.
  const long n = static_cast<long>(vmp::length(base_values));
  py::list base, deviations, lows, highs;
  for (long i = 0; i < n; ++i) {
    base.append(get(base_values, py::int_(i)));
    deviations.append(present_or(stds, i, 0.0));
    lows.append(present_or(mins, i, 0.0));
    highs.append(present_or(maxs, i, 1.0));
  }
  py::object numpy = globals("np");
  py::dict pertinence_stats;
  // Object dtype keeps numeric base values beside category values.
  pertinence_stats["base_values"] = numpy.attr("array")(base, py::arg("dtype") = "object");
  pertinence_stats["stds"] = numpy.attr("array")(deviations, py::arg("dtype") = "float64");
  // The one-element tuple gives shape (1, n), which is why Transaction deletes along axis 1.
  pertinence_stats["mins"] =
      numpy.attr("array")(py::make_tuple(lows), py::arg("dtype") = "float64");
  pertinence_stats["maxs"] =
      numpy.attr("array")(py::make_tuple(highs), py::arg("dtype") = "float64");
  py::object counts =
      vmp::private_op(self, kExplainer, "get_categorical_counts")(get(stats, "categorical_counts"));
  pertinence_stats["categorical_counts"] = counts;
  py::object features = config.attr("features");
  // A categorical column whose largest count is 1 saw every value once, for example {"a": 1, "b":
  // 1}, and raises a ValueError naming the feature at that column index.
  for (auto item : py::dict(counts)) {
    py::object largest = builtin("max")(item.second.attr("values")());
    if (largest.equal(py::int_(1)))
      vmp::raise_value_error(
          vmp::str(vmp::format("Categorical column {0} contains all unique values. Contrastive "
                               "Explanation can not be computed.",
                               features[item.first])));
  }
  return pertinence_stats;
}

// The category keys of `details` converted with `convert`; none when a key is no such text.
py::object convert_keys(py::handle details, py::handle convert) {
  py::dict out;
  for (auto item : py::dict(borrow(details))) out[convert(item.first)] = item.second;
  return out;
}

py::object as_boolean(py::handle key) {
  // Any key other than "true" in any case becomes False. Keys such as "no" and "false" both map to
  // False, and the later one's count wins.
  return py::bool_(borrow(key).attr("lower")().equal(py::str("true")));
}

py::object get_categorical_counts(py::object self, py::object categorical_counts) {
  // None or an empty mapping yields an empty dict.
  if (categorical_counts.is_none() || !vmp::truthy(categorical_counts)) return py::dict();
  py::object config = self.attr("config");
  py::object schema = config.attr("features_schema");
  py::list features = builtin("list")(config.attr("features"));
  py::object boolean = py::cpp_function(&as_boolean);
  for (py::handle name : config.attr("categorical_features")) {
    py::object feature_type = get(schema, name);
    // String-typed columns, and columns without a schema type, keep their keys as text.
    if (feature_type.is_none() || !vmp::truthy(feature_type) ||
        feature_type.equal(py::str("string")) || feature_type.equal(py::str("str")))
      continue;
    py::object col_index = features.attr("index")(name);
    py::object details = get(categorical_counts, col_index);
    try {
      // Keys are tried as integers, then floats, then booleans. For example, "1.5" fails int and
      // becomes 1.5, while "yes" fails both and becomes False.
      details = convert_keys(details, builtin("int"));
    } catch (py::error_already_set& e) {
      // Errors that vmp::is_exception rejects propagate unchanged. Other failures that are not
      // ValueError leave `details` as read.
      if (!vmp::is_exception(e)) throw;
      // Not a map (or none): kept as it is. A key that is no integer text: floats, then booleans.
      if (e.matches(PyExc_ValueError)) {
        try {
          details = convert_keys(details, builtin("float"));
        } catch (py::error_already_set& f) {
          if (!f.matches(PyExc_ValueError)) throw;
          details = convert_keys(details, boolean);
        }
      }
    }
    // The given mapping is updated in place and also returned, so the caller's statistics hold the
    // converted keys.
    categorical_counts[col_index] = details;
  }
  return categorical_counts;
}

// ---------------------------------------------------------------------------------------
// Records

// The column with its missing cells replaced by `value`, its kind kept. pandas' replace would
// narrow an object column (numbers beside none) with a warning on standard error, so such a
// column is rebuilt from its cells.
py::object filled_column(py::object column, const py::list& missing, py::object value) {
  // A non-object column takes pandas' replace of NaN directly.
  if (!py::str(column.attr("dtype")).equal(py::str("object")))
    return column.attr("replace")(missing, value);
  py::list cells = column.attr("tolist")();
  // isna marks both None and NaN cells, so either kind is filled.
  py::list absent = column.attr("isna")().attr("tolist")();
  py::list filled;
  for (std::size_t i = 0; i < cells.size(); ++i)
    filled.append(vmp::truthy(absent[i]) ? value : borrow(cells[i]));
  // Keeping the index and name lets set_column align the rebuilt column with the frame.
  return globals("pd").attr("Series")(filled, py::arg("index") = column.attr("index"),
                                      py::arg("name") = column.attr("name"),
                                      py::arg("dtype") = "object");
}

py::object prepare_data(py::object self, py::object data) {
  py::object config = self.attr("config");
  py::list columns = vmp::record_columns(config);
  // The per-record controllable list travels with the record so that Transaction can read it.
  if (vmp::contains(data.attr("columns"), py::str("controllable_features")))
    columns.append("controllable_features");
  // The copy keeps the caller's frame unchanged.
  py::object frame = data[columns].attr("copy")();
  py::object stats = self.attr("pertinence_stats");
  py::object base_values = stats["base_values"];
  py::object indexes = config.attr("features_indexes");
  py::list missing;
  missing.append(globals("np").attr("nan"));
  for (py::handle f : config.attr("numeric_features")) {
    // The base value sits at the feature's full position in the statistics.
    py::object value = base_values[indexes[f]];
    // No base value: nothing to fill the feature's missing cells with.
    if (value.is_none()) continue;
    vmp::set_column(frame, f, filled_column(frame[f], missing, value));
  }
  py::object counts = stats["categorical_counts"];
  // Values unseen in training are added with count 1. For example, {"red": 5, "blue": 3} plus a
  // new "green" becomes {"red": 5, "blue": 3, "green": 1}. These dicts belong to pertinence_stats,
  // so additions persist into later calls.
  for (py::handle f : config.attr("categorical_features")) {
    py::object position = indexes[f];
    py::object categories = counts[position];
    py::set unknown(frame[f].attr("unique")());
    for (py::handle known : categories.attr("keys")()) unknown.attr("discard")(known);
    for (py::handle value : unknown) categories[value] = py::int_(1);
  }
  return frame;
}

py::object get_meta_values(py::object self, py::object data_row) {
  return vmp::meta_values_frame(self.attr("config"), data_row);
}

py::list explain_data(py::object self, py::object data, py::object scoring) {
  return vmp::explain_records(self, data, scoring,
                              vmp::private_op(self, kExplainer, "prepare_data"),
                              self.attr("explain_row"));
}

py::object error_explanation(const std::string& text) {
  // The error text fills the {0} slot of the message.
  return vmp::error_entry(globals, "ContrastiveExplanation", "CONTRASTIVE",
                          "There was an error while computing the contrasive explanation. {0}",
                          text);
}

// The road of one record: its transaction, scoring model and searches into the explanation.
py::object contrastive_explanation(py::object self, py::object data_row) {
  py::object meta_values = vmp::record_meta_values(self, kExplainer, data_row);
  // A new Transaction is built for each record because each record may carry its own controllable
  // features.
  py::object transaction = globals("Transaction")(
      py::arg("config") = self.attr("config"),
      py::arg("pertinence_stats") = self.attr("pertinence_stats"), py::arg("data_row") = data_row);
  py::object model = globals(kModel)(py::arg("transaction") = transaction,
                                     py::arg("scoring_fn") = self.attr("scoring_fn"),
                                     py::arg("meta_values") = meta_values);
  py::object pertinence = globals("Pertinence")(
      py::arg("model") = model, py::arg("base_value") = transaction.attr("base_values"),
      py::arg("categorical_counts") = transaction.attr("categorical_counts"),
      py::arg("sd") = transaction.attr("stds"), py::arg("lb") = transaction.attr("lb"),
      py::arg("ub") = transaction.attr("ub"), py::arg("data_size") = transaction.attr("data_size"),
      py::arg("debug") = false);
  // compute_pp writes the pp keys and compute_pn writes the pn keys. get_pertinence_exp reads
  // both, so the three calls must stay in this order.
  py::dict pertinence_resp;
  vmp::private_op(self, kExplainer, "compute_pp")(py::arg("pertinence") = pertinence,
                                                  py::arg("pertinence_resp") = pertinence_resp);
  vmp::private_op(self, kExplainer, "compute_pn")(py::arg("pertinence") = pertinence,
                                                  py::arg("pertinence_resp") = pertinence_resp);
  return vmp::private_op(self, kExplainer, "get_pertinence_exp")(pertinence_resp);
}

py::object explain_row(py::object self, py::object data_row) {
  // vmp::record_or_error turns a failure of this record into an error entry instead of ending the
  // batch.
  py::object explanation = vmp::record_or_error(
      [&] { return contrastive_explanation(self, data_row); }, &error_explanation);
  // The schema dumps the explanation object to plain data.
  return globals("ContrastiveExplanationSchema")().attr("dump")(explanation);
}

// ---------------------------------------------------------------------------------------
// Searches

// The record's values of the controllable features, as the pertinence search reads them.
py::object controllable_point(py::handle transaction) {
  py::object data_row = transaction.attr("data_row");
  py::list values;
  // Values follow the order of controllable_features, the same column order that predict gives to
  // the DataFrame.
  for (py::handle name : transaction.attr("controllable_features")) values.append(data_row[name]);
  return object_row(values);
}

// The record's own value of each constant feature back at its position, importance 0.0.
void put_back_constants(py::handle transaction, py::list& point, py::list& importance) {
  py::object data_row = transaction.attr("data_row");
  // Each insert shifts later cells, so positions are applied in the dict's order. With ascending
  // positions, [a, c] plus b at 1 and d at 3 gives [a, b, c, d].
  for (auto item : py::dict(transaction.attr("const_features_indexes_dict"))) {
    point.attr("insert")(item.second, data_row[item.first]);
    importance.attr("insert")(item.second, py::float_(0.0));
  }
}

py::object list_or_none(py::handle value, bool when_non_empty) {
  // With when_non_empty, empty results also become None. Otherwise only None does. list() turns
  // arrays into lists so that insert works on them.
  if (when_non_empty ? !non_empty(value) : value.is_none()) return py::none();
  return builtin("list")(value);
}

py::object class_label(py::handle pertinence, py::handle class_index) {
  if (class_index.is_none()) return py::none();
  // The search reports class indexes; label_map turns them into the labels seen during predict,
  // and an unseen index gives None.
  return pertinence.attr("model").attr("label_map").attr("get")(class_index);
}

void compute_pp(py::object, py::object pertinence, py::object pertinence_resp) {
  py::object transaction = pertinence.attr("model").attr("transaction");
  // The search varies only the controllable values.
  py::object pp_resp = pertinence.attr("explain")(
      py::arg("test_data") = controllable_point(transaction), py::arg("mode") = "pp");
  py::list pp = builtin("list")(get(pp_resp, "pp"));
  py::list pp_fi = builtin("list")(get(pp_resp, "pp-feature-importance"));
  py::object closest = list_or_none(get(pp_resp, "closest-point-to-pp-with-different-class"), true);
  py::object closest_fi = list_or_none(get(pp_resp, "feature-imp-closest-point"), false);
  py::object data_row = transaction.attr("data_row");
  for (auto item : py::dict(transaction.attr("const_features_indexes_dict"))) {
    // Constants are put back only into results that exist, so an empty pp stays empty.
    if (!pp.empty()) {
      pp.attr("insert")(item.second, data_row[item.first]);
      pp_fi.attr("insert")(item.second, py::float_(0.0));
    }
    if (non_empty(closest)) {
      closest.attr("insert")(item.second, data_row[item.first]);
      closest_fi.attr("insert")(item.second, py::float_(0.0));
    }
  }
  pertinence_resp["pp"] = pp;
  pertinence_resp["pp-feature-importance"] = pp_fi;
  pertinence_resp["closest-point-to-pp-with-different-class"] = closest;
  pertinence_resp["feature-imp-closest-point"] = closest_fi;
  // The different class is reported as a label, looked up through label_map.
  pertinence_resp["different-class"] = class_label(pertinence, get(pp_resp, "different-class"));
  pertinence_resp["different-class-probability"] = get(pp_resp, "different-class-probability");
}

bool has_pn(py::handle pertinence_resp) { return non_empty(get(pertinence_resp, "pn")); }

void compute_pertinence_pn(py::object, py::object pertinence, py::object pertinence_resp) {
  // Does nothing when the single-feature search already found a pertinent negative.
  if (has_pn(pertinence_resp)) return;
  py::object transaction = pertinence.attr("model").attr("transaction");
  py::object pn_resp = pertinence.attr("explain")(
      py::arg("test_data") = controllable_point(transaction), py::arg("mode") = "pn");
  py::object pn = list_or_none(get(pn_resp, "pn"), true);
  py::object pn_fi = list_or_none(get(pn_resp, "pn-feature-importance"), false);
  if (non_empty(pn)) {
    // `point` and `importance` are the same list objects as `pn` and `pn_fi`, so the inserts land
    // in what is stored below.
    py::list point = pn, importance = pn_fi;
    put_back_constants(transaction, point, importance);
  }
  pertinence_resp["pn"] = pn;
  pertinence_resp["pn-feature-importance"] = pn_fi;
  pertinence_resp["pn-class"] = class_label(pertinence, get(pn_resp, "pn-class"));
  pertinence_resp["pn-probability"] = get(pn_resp, "pn-probability");
}

// The caller's scoring function as the single-feature search sees it: results pass unchanged,
// but a batch without predictions stops the search, which needs labels to compare.
struct MissingPredictions {
  // Set by the wrapper when a batch lacked predictions, and read in compute_single_feature_pn's
  // error handler to tell that failure from others.
  bool seen = false;
};

py::object labelled_scoring(py::object scoring_fn,
                            const std::shared_ptr<MissingPredictions>& state) {
  // The lambda captures the shared state, so the flag lives as long as the function object. The
  // pair keeps scoring_fn's order (predictions, probabilities), the order predict unpacks.
  return py::cpp_function(
      [scoring_fn, state](py::args args, py::kwargs kwargs) {
        py::object result = vmp::call(scoring_fn, py::tuple(args), kwargs);
        auto [predictions, probabilities] = vmp::unpack_pair(result);
        if (predictions.is_none()) {
          state->seen = true;
          vmp::raise_value_error("The scoring function gave no predictions");
        }
        return py::object(py::make_tuple(predictions, probabilities));
      },
      py::name("scoring_fn"));
}

void compute_single_feature_pn(py::object self, py::object pertinence, py::object pertinence_resp) {
  // Skipped when a pertinent negative already exists or the single-feature search is disabled.
  if (has_pn(pertinence_resp)) return;
  if (!vmp::truthy(self.attr("enable_single_feature_pn"))) return;
  py::object config = self.attr("config");
  py::object record = pertinence.attr("model").attr("transaction").attr("data_row");
  py::dict data_row = record.attr("copy")();  // shallow: the record itself stays as it is
  // Every feature is marked controllable, so this Transaction keeps the full statistics.
  data_row["controllable_features"] = config.attr("features");
  py::object transaction = globals("Transaction")(
      py::arg("config") = config, py::arg("pertinence_stats") = self.attr("pertinence_stats"),
      py::arg("data_row") = data_row);
  auto missing = std::make_shared<MissingPredictions>();
  py::object model =
      globals(kModel)(py::arg("transaction") = transaction,
                      py::arg("scoring_fn") = labelled_scoring(self.attr("scoring_fn"), missing),
                      py::arg("meta_values") = pertinence.attr("model").attr("meta_values"));
  py::object cf = globals("LoneFeatureCounterfactual")(
      py::arg("model") = model, py::arg("base_values") = transaction.attr("base_values"),
      py::arg("categorical_counts") = transaction.attr("categorical_counts"),
      py::arg("standard_devs") = transaction.attr("stds"),
      py::arg("lower_bounds") = transaction.attr("lb"),
      py::arg("upper_bounds") = transaction.attr("ub"));
  py::list values;
  // The full record in configured order, unlike the controllable-only point of the pertinence
  // search.
  for (py::handle name : config.attr("features")) values.append(data_row[name]);
  // The features the explanation may change remain the record's own controllable list, or all
  // features when there is none.
  py::object explanation_features = get(record, "controllable_features");
  if (!non_empty(explanation_features)) explanation_features = config.attr("features");
  py::object resp;
  try {
    resp = cf.attr("explain")(py::arg("data") = object_row(values),
                              py::arg("explanation_features") = explanation_features,
                              py::arg("prediction") = data_row[config.attr("prediction_column")]);
  } catch (py::error_already_set& e) {
    // Only the wrapper's missing-prediction failure is absorbed; any other error propagates.
    if (!missing->seen || !vmp::is_exception(e)) throw;
    resp = py::dict();  // without predictions the search finds nothing
  }
  pertinence_resp["pn"] = get(resp, "counterfactual");
  pertinence_resp["pn-feature-importance"] = get(resp, "feature_importance");
  // The outcome is stored as returned, without a label_map lookup.
  pertinence_resp["pn-class"] = get(resp, "outcome");
  pertinence_resp["pn-probability"] = get(resp, "probability");
}

void compute_pn(py::object self, py::object pertinence, py::object pertinence_resp) {
  const char* order[2] = {"compute_single_feature_pn", "compute_pertinence_pn"};
  // When the flag is true, the single-feature search runs first. Otherwise the pertinence search
  // runs first. Both steps return early once "pn" is non-empty, so the second one runs only when
  // the first found nothing.
  if (!vmp::truthy(self.attr("single_feature_pn_default"))) std::swap(order[0], order[1]);
  for (const char* op : order)
    vmp::private_op(self, kExplainer, op)(py::arg("pertinence") = pertinence,
                                          py::arg("pertinence_resp") = pertinence_resp);
}

// ---------------------------------------------------------------------------------------
// Response

py::list explanation_features(py::handle features, py::handle point, py::handle importance,
                              bool trimmed) {
  py::object feature_cls = globals("ExplanationFeature");
  py::list out;
  // The point length sets the count. After the constants are put back, it matches the full feature
  // list.
  const py::ssize_t n = vmp::length(point);
  for (py::ssize_t i = 0; i < n; ++i) {
    py::object name = features[py::int_(i)];
    // Names are stripped of surrounding whitespace when trimmed.
    if (trimmed) name = name.attr("strip")();
    out.append(feature_cls(py::arg("feature_name") = name,
                           py::arg("feature_value") = point[py::int_(i)],
                           py::arg("importance") = importance[py::int_(i)]));
  }
  return out;
}

py::object get_pertinence_exp(py::object self, py::object pertinence_resp) {
  py::object features = self.attr("config").attr("features");
  py::list pp = explanation_features(features, get(pertinence_resp, "pp"),
                                     get(pertinence_resp, "pp-feature-importance"), true);
  py::list pn;
  py::object closest_flag = py::none(), prediction = py::none(), probability = py::none();
  py::object pertinence_pn = get(pertinence_resp, "pn");
  py::object closest = get(pertinence_resp, "closest-point-to-pp-with-different-class");
  // A pertinent negative takes precedence; otherwise the closest point to pp with a different
  // class is reported with the flag set to True. With neither, the feature list is empty and the
  // flag, prediction and probability stay None.
  if (non_empty(pertinence_pn)) {
    pn = explanation_features(features, pertinence_pn,
                              get(pertinence_resp, "pn-feature-importance"), true);
    closest_flag = py::bool_(false);
    prediction = get(pertinence_resp, "pn-class");
    probability = get(pertinence_resp, "pn-probability");
  } else if (non_empty(closest)) {
    // The closest point keeps the configured names as they are.
    pn = explanation_features(features, closest, get(pertinence_resp, "feature-imp-closest-point"),
                              false);
    closest_flag = py::bool_(true);
    prediction = get(pertinence_resp, "different-class");
    probability = get(pertinence_resp, "different-class-probability");
  }
  py::object negative = globals("PertinentNegative")(
      py::arg("features") = pn, py::arg("prediction") = prediction,
      py::arg("probability") = probability, py::arg("is_pn_closest_point_to_pp") = closest_flag);
  return globals("ContrastiveExplanation")(
      py::arg("pertinent_positive") = globals("PertinentPositive")(pp),
      py::arg("pertinent_negative") = negative);
}

// ---------------------------------------------------------------------------------------
// Classes

void define_transaction(py::module_& m) {
  vmp::ClassBuilder(m, "Transaction")
      .attr(
          "__doc__",
          py::str("The training statistics of one record restricted to its controllable features."))
      .method("__init__", &transaction_init, py::arg("config"), py::arg("pertinence_stats"),
              py::arg("data_row"))
      .build();
}

void define_model(py::module_& m) {
  // PertinenceModel derives from ModelBase, which bind_imports must have bound beforehand.
  vmp::ClassBuilder(m, kModel, py::make_tuple(globals("ModelBase")))
      .attr(
          "__doc__",
          py::str("Scores candidate points of one record as complete records through the caller's "
                  "scoring function."))
      .method("__init__", &model_init, py::arg("transaction"), py::arg("scoring_fn"),
              py::arg("meta_values") = py::none())
      .method("predict", &model_predict, py::arg("data"))
      .private_method("update_label_map", &update_label_map, py::arg("predictions"),
                      py::arg("probabilities"))
      .build();
}

void define_explainer(py::module_& m) {
  // Both flag properties keep their values in the instance dict under underscore names and pass
  // assignments through set_flag.
  vmp::ClassBuilder(m, kExplainer, py::make_tuple(globals("BaseExplainer")))
      .attr("__doc__", py::str("Class to compute contrastive explanations for structured data."))
      .method("__init__", &explainer_init, py::arg("explain_config"))
      .property(
          "single_feature_pn_default",
          [](py::object self) { return dict_of(self)["_single_feature_pn_default"]; },
          [](py::object self, py::object v) { set_flag(self, "_single_feature_pn_default", v); })
      .property(
          "enable_single_feature_pn",
          [](py::object self) { return dict_of(self)["_enable_single_feature_pn"]; },
          [](py::object self, py::object v) { set_flag(self, "_enable_single_feature_pn", v); })
      .method("is_supported", &is_supported)
      .method("initialize", &initialize)
      .private_method("validate_and_get_stats", &validate_and_get_stats)
      .private_method("get_categorical_counts", &get_categorical_counts,
                      py::arg("categorical_counts"))
      .method("explain_data", &explain_data, py::arg("data"), py::arg("scoring_fn"))
      .method("explain_row", &explain_row, py::arg("data_row"))
      .private_method("prepare_data", &prepare_data, py::arg("data"))
      .private_method("get_meta_values", &get_meta_values, py::arg("data_row"))
      .private_method("compute_pp", &compute_pp, py::arg("pertinence"), py::arg("pertinence_resp"))
      .private_method("compute_pn", &compute_pn, py::arg("pertinence"), py::arg("pertinence_resp"))
      .private_method("compute_pertinence_pn", &compute_pertinence_pn, py::arg("pertinence"),
                      py::arg("pertinence_resp"))
      .private_method("compute_single_feature_pn", &compute_single_feature_pn,
                      py::arg("pertinence"), py::arg("pertinence_resp"))
      .private_method("get_pertinence_exp", &get_pertinence_exp, py::arg("pertinence_resp"))
      .build();
}

// Binds numpy, pandas and the entity, base and search names that globals(...) looks up throughout
// the module.
void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.constants",
                  {"InputDataType", "ProblemType", "ExplainabilityMetricType"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.explain_response",
                  {"ContrastiveExplanation", "ContrastiveExplanationSchema", "Error", "ErrorTarget",
                   "ExplanationFeature", "PertinentNegative", "PertinentPositive"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.explainers.base_explainer",
                  {"BaseExplainer"});
  vmp::bind_names(m,
                  "vantel_metrics_plugin.metrics.explainability.explainers.contrastive.model_base",
                  {"ModelBase"});
  vmp::bind_names(m,
                  "vantel_metrics_plugin.metrics.explainability.explainers.contrastive.lone_"
                  "feature_counterfactual",
                  {"LoneFeatureCounterfactual"});
  vmp::bind_names(m,
                  "vantel_metrics_plugin.metrics.explainability.explainers.contrastive.pertinence",
                  {"Pertinence"});
}

}  // namespace

PYBIND11_MODULE(tabular_contrastive_explainer, m) {
  // globals is bound first, then the imports, then the classes, because define_model and
  // define_explainer read base classes from the bound names.
  globals.bind(m);
  bind_imports(m);
  define_transaction(m);
  define_model(m);
  define_explainer(m);
}
