// LIME explanations of tabular predictions: the explainer (settings, statistics, data
// preparation, scoring adapter, row explanation), the response that turns one LIME explanation
// into predictions, and the exact faster forms installed on the explainer's own LIME instances.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "vmp/arrays.hpp"
#include "vmp/explainers.hpp"
#include "vmp/frames.hpp"
#include "vmp/lime/surrogate.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Every name this module uses from elsewhere (NumPy, pandas, SciPy, LIME, the plugin's entities)
// and its own classes are read through this at call time, for example globals("np") or
// globals(kResponseCls), after bind_imports and the class definitions have put them on the module.
vmp::ModuleGlobals globals;

// The three class names are used both to define the classes and as the owner passed to private_op,
// so each private method is looked up under the class that registered it.
const char* const kExplainerCls = "TabularLimeExplainer";
const char* const kResponseCls = "LimeTabularResponse";
const char* const kBaseCls = "TabularLimeBase";
// Looked up by its owner's dotted name at call time, where callers patch it.
const char* const kSurrogate =
    "vantel_metrics_plugin.metrics.explainability.explainers.lime.positive_dominant_regressor";

// Exact faster forms installed on the explainer's own LIME instances only (other users of LIME
// keep the package untouched): each equals LIME's own result and hands anything it does not take
// to LIME's own code. Defined after the explainer and its response.
// Replaces the instance's `base` when it is LIME's own LimeBase.
void use_surrogate_base(py::object lime_explainer);
// Replaces the `undiscretize` of the instance's discretizer when it is LIME's StatsDiscretizer.
void use_grouped_undiscretize(py::object lime_explainer);

using vmp::borrow;
using vmp::builtin;
using vmp::contains;
using vmp::dict_of;
using vmp::get;
using vmp::set_column;
using vmp::truthy;
using vmp::lime::FeatureSelection;
using vmp::lime::RidgeSurrogate;
using vmp::lime::RowMatrix;
using vmp::lime::SelectedFeatures;

py::object problem(const char* name) { return globals("ProblemType").attr(name); }
// An identity test against the enum member: a problem type that is only equal to REGRESSION, such
// as a plain text, counts as classification everywhere this is used.
bool is_regression(py::handle problem_type) { return problem_type.is(problem("REGRESSION")); }

// Every one of these keys must be in the training statistics; validate_and_get_stats hands the
// list to required_statistics, whose message gets the missing, provided and required names in that
// order.
const char* const kRequiredStats[] = {"d_means",
                                      "d_maxs",
                                      "d_mins",
                                      "d_stds",
                                      "d_bins",
                                      "feature_values",
                                      "feature_frequencies",
                                      "class_labels",
                                      "stds",
                                      "maxs",
                                      "categorical_counts",
                                      "categorical_columns_encoding_mapping"};

// ---------------------------------------------------------------------------------------
// Construction, support, settings

void explainer_init(py::object self, py::object explain_config) {
  // Only the base explainer's construction runs here; initialize later reads `config` from the
  // instance, and nothing in this file sets it.
  globals("BaseExplainer").attr("__init__")(self, explain_config);
}

bool is_supported(py::object self) {
  // Support is decided by configured_for on the structured input type and the LIME metric.
  return vmp::configured_for(globals, self, "STRUCTURED", "LIME");
}

// Python's int(): numbers truncate toward zero, texts are parsed.
py::object to_int(py::handle value) { return builtin("int")(value); }

// A falsy value (None, 0, empty text) falls back to 10; any other goes through int() and abs().
// Either way the count is capped at the number of features: with 25 features "-7" gives 7, and
// with 4 features None gives 4.
void set_features_count(py::object self, py::object value) {
  py::int_ n = py::len(self.attr("config").attr("features"));
  py::object count;
  if (!truthy(value)) {
    count = builtin("min")(10, n);
  } else {
    count = builtin("min")(builtin("abs")(to_int(value)), n);
  }
  // Stored in the instance dictionary under the underscored key, which the property getter in
  // define_explainer reads back.
  dict_of(self)["_features_count"] = count;
}

// Not capped: -300 gives 300, while 0 or None gives the default of 5000.
void set_perturbations_count(py::object self, py::object value) {
  dict_of(self)["_perturbations_count"] =
      truthy(value) ? builtin("abs")(to_int(value)) : py::int_(5000);
}

// Only None takes the default; anything else is judged by truthiness, so 0 gives False and the
// text "no" gives True.
void set_flag(py::object self, const char* name, py::object value, bool default_value) {
  dict_of(self)[name] = py::bool_(value.is_none() ? default_value : truthy(value));
}

// None means lasso_path. The value must equal the value of one of LimeFeatureSelection's members
// (iterating the enum class yields its members), and the member itself, not the text, is stored.
void set_feature_selection(py::object self, py::object value) {
  py::object cls = globals("LimeFeatureSelection");
  if (value.is_none()) value = py::str("lasso_path");
  py::list values;
  for (py::handle m : cls) values.append(m.attr("value"));
  if (!contains(values, value))
    vmp::raise_value_error("The feature selection value " + vmp::str(value) +
                           " is invalid. Valid types are " + vmp::str(py::repr(values)));
  dict_of(self)["_feature_selection"] = cls(value);
}

// Besides checking the mandatory keys, this adds `cat_cols_encoding_map` and trims the class
// labels in the returned statistics mapping, which initialize then reads.
py::object validate_and_get_stats(py::object self) {
  py::object config = self.attr("config");
  py::object stats = vmp::required_statistics(
      config, kRequiredStats,
      "The training statistics does not have mandatory attributes. Missing attributes are {0}. "
      "Provided attributes: {1}, Required attributes: {2}");
  py::object features = config.attr("features");
  py::object schema = config.attr("features_schema");
  py::dict encoding;
  py::object mapping = stats["categorical_columns_encoding_mapping"];
  // Each key of the encoding mapping also indexes `features`, so it must be a feature position.
  // For a feature whose schema type is boolean or bool the category texts become flags, ["True",
  // "false", "TRUE"] giving [True, False, True]; the values must then be texts because lower() is
  // called on them.
  for (py::handle key : mapping) {
    py::object values = mapping[key];
    py::object type_word = get(schema, vmp::str(features[key]).c_str());
    bool boolean = truthy(type_word) &&
                   (type_word.equal(py::str("boolean")) || type_word.equal(py::str("bool")));
    if (boolean) {
      py::list flags;
      for (py::handle v : values) flags.append(py::bool_(v.attr("lower")().equal(py::str("true"))));
      encoding[key] = globals("np").attr("array")(flags);
    } else {
      // Other categorical features keep their listed category values as one NumPy array.
      encoding[key] = globals("np").attr("array")(values);
    }
  }
  stats["cat_cols_encoding_map"] = encoding;
  // Non-empty labels become a set: texts are stripped, other values kept as they are, so [" yes",
  // "yes", "no "] becomes {"yes", "no"} and the original order is lost. Empty or None labels are
  // left untouched.
  py::object labels = stats["class_labels"];
  if (truthy(labels)) {
    py::set trimmed;
    for (py::handle label : labels)
      trimmed.add(PyUnicode_Check(label.ptr()) ? label.attr("strip")() : borrow(label));
    stats["class_labels"] = trimmed;
  }
  return stats;
}

// Must run before any explanation: it resets the per-run prediction state and fills every
// attribute the data preparation, the scoring adapter and get_lime_explainer read.
void initialize(py::object self) {
  py::setattr(self, "possible_predictions", py::list());
  py::setattr(self, "label_map", py::dict());
  py::object config = self.attr("config");
  py::object lime = get(config.attr("parameters"), "lime");
  // A missing or falsy `lime` section becomes an empty dictionary, so each get below yields no
  // value and the property setters apply their defaults.
  if (!truthy(lime)) lime = py::dict();
  // These assignments go through the properties defined in define_explainer, so each setter's
  // defaults, caps and validation apply here; features_count needs `config.features`, which is why
  // config must already be in place.
  py::setattr(self, "features_count", get(lime, "features_count"));
  py::setattr(self, "perturbations_count", get(lime, "perturbations_count"));
  py::setattr(self, "sample_around_instance", get(lime, "sample_around_instance"));
  py::setattr(self, "discretize_continuous", get(lime, "discretize_continuous"));
  py::setattr(self, "kernel_width", get(lime, "kernel_width"));
  py::setattr(self, "feature_selection", get(lime, "feature_selection"));
  py::setattr(self, "is_scoring_available", get(lime, "is_scoring_available"));
  // The statistics are checked and completed before any of them are read below.
  py::object stats = vmp::private_op(self, kExplainerCls, "validate_and_get_stats")();
  // The d_ statistics are renamed to the keys get_lime_explainer later passes to LIME as
  // `training_data_stats`.
  py::dict lime_stats;
  lime_stats["means"] = stats["d_means"];
  lime_stats["stds"] = stats["d_stds"];
  lime_stats["mins"] = stats["d_mins"];
  lime_stats["maxs"] = stats["d_maxs"];
  lime_stats["bins"] = stats["d_bins"];
  lime_stats["feature_values"] = stats["feature_values"];
  lime_stats["feature_frequencies"] = stats["feature_frequencies"];
  lime_stats["class_labels"] = stats["class_labels"];
  py::setattr(self, "lime_stats", lime_stats);
  py::setattr(self, "stds", stats["stds"]);
  py::setattr(self, "maxs", stats["maxs"]);
  py::object features = config.attr("features");
  py::setattr(self, "feature_names", globals("np").attr("array")(features));
  // Positions of the categorical features in feature order; list.index raises ValueError for a
  // categorical name that is not a feature and gives the first position for a repeated name.
  py::list indexes;
  py::object feature_list = builtin("list")(features);
  for (py::handle name : config.attr("categorical_features"))
    indexes.append(feature_list.attr("index")(name));
  py::setattr(self, "cat_col_indexes", indexes);
  py::setattr(self, "cat_cols_encoding_map", stats["cat_cols_encoding_map"]);
  py::setattr(self, "categorical_counts", stats["categorical_counts"]);
  py::setattr(self, "class_labels", stats["class_labels"]);
}

// ---------------------------------------------------------------------------------------
// Data preparation

// The texts under which a record value can appear as a category key after JSON.
std::vector<std::string> text_forms(py::handle value) {
  // The first form is the value's str(); booleans add its lower-case text, so True gives "True"
  // and "true". A finite whole float below 1e15 in magnitude is an exact integer that fits long
  // long and adds its integer text, so 3.0 gives "3.0" and "3".
  std::vector<std::string> out{vmp::str(value)};
  py::object np_ = globals("np");
  if (PyBool_Check(value.ptr()) || py::isinstance(value, np_.attr("bool_"))) {
    std::string s = out[0];
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    out.push_back(s);
  } else if (PyFloat_Check(value.ptr()) || py::isinstance(value, np_.attr("floating"))) {
    double d = py::float_(borrow(value)).cast<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
      out.push_back(std::to_string((long long)d));
  }
  return out;
}

bool matches_text_key(py::handle value, py::handle counts) {
  // Membership is asked of the counts mapping for each text form in turn; the first match ends the
  // search.
  for (const auto& form : text_forms(value))
    if (counts.attr("__contains__")(py::str(form)).cast<bool>()) return true;
  return false;
}

// Direct membership is tried first. Texts and None get no text comparison, since a text key is
// already compared as itself: a record value 1.0 with counts keyed "1" fails the direct test, then
// "1.0" fails and "1" matches.
bool is_category(py::handle value, py::handle counts) {
  if (contains(counts, value)) return true;
  // Keys read back from JSON are texts: compare a non-text record value by its text.
  if (PyUnicode_Check(value.ptr()) || value.is_none()) return false;
  return matches_text_key(value, counts);
}

// Counts must be a dictionary. The comparison is strict, so on a tie the first key in the
// dictionary's order wins: {"a": 3, "b": 1, "c": 1} gives "b".
py::object least_frequent(py::handle counts) {
  py::object best = py::none();
  py::object best_count = py::none();
  for (auto item : py::reinterpret_borrow<py::dict>(counts)) {
    if (best_count.is_none() || (py::reinterpret_borrow<py::object>(item.second) < best_count)) {
      best = borrow(item.first);
      best_count = borrow(item.second);
    }
  }
  if (best_count.is_none())
    vmp::raise_value_error("The categorical counts of the training statistics are empty.");
  return best;
}

// Builds the frame the explanations run on: only the feature, prediction, probability
// (classification only) and meta columns, copied so the caller's data is not changed, then with
// missing and unknown values replaced and categorical columns label-encoded.
py::object prepare_data(py::object self, py::object data) {
  py::object config = self.attr("config");
  py::object features = config.attr("features");
  py::object problem_type = config.attr("problem_type");
  py::list columns;
  for (py::handle f : features) columns.append(f);
  columns.append(config.attr("prediction_column"));
  py::object prob_col = config.attr("probability_column");
  if (!is_regression(problem_type)) columns.append(prob_col);
  py::object meta = config.attr("meta_fields");
  if (truthy(meta))
    for (py::handle f : meta) columns.append(f);
  py::object df = data[columns].attr("copy")();

  if (!is_regression(problem_type)) {
    py::object first = df[prob_col].attr("iloc")[py::int_(0)];
    // Only an exact str in the first row triggers JSON parsing, and then every row of the column
    // is parsed with json.loads, so a mix of texts and lists in that column is not handled row by
    // row.
    if (Py_TYPE(first.ptr()) == &PyUnicode_Type)
      set_column(df, prob_col, df[prob_col].attr("apply")(globals("json").attr("loads")));
  }

  py::object categorical = config.attr("categorical_features");
  py::object counts_map = self.attr("categorical_counts");
  py::object maxs = self.attr("maxs");
  py::object encoding_map = self.attr("cat_cols_encoding_map");
  // The position `i` keys the categorical counts, the maxima and the encoding map, so those
  // statistics must be keyed by feature position as Python ints.
  int i = 0;
  for (py::handle f : features) {
    py::list to_replace;
    to_replace.append(globals("np").attr("nan"));
    py::object replacement;
    if (contains(categorical, f)) {
      // NaN and every distinct value that is not a known category are replaced by the least
      // frequent category: with counts {"red": 10, "blue": 2}, the values "green" and NaN both
      // become "blue".
      py::object counts = counts_map[py::int_(i)];
      for (py::handle v : df[f].attr("unique")())
        if (!is_category(v, counts)) to_replace.append(v);
      replacement = least_frequent(counts);
      // A text key stands for the category value whose text it is.
      py::object categories = py::none();
      if (!encoding_map.is_none() && contains(encoding_map, py::int_(i)))
        categories = encoding_map[py::int_(i)];
      // A text key is swapped for the non-text category whose text form equals it, so the column
      // holds values of the same kind as the categories its encoder is fitted on: key "1" with
      // categories [0, 1] becomes 1, and key "true" with boolean categories becomes True.
      if (PyUnicode_Check(replacement.ptr()) && !categories.is_none()) {
        for (py::handle c : categories) {
          if (PyUnicode_Check(c.ptr())) continue;
          bool same = false;
          for (const auto& form : text_forms(c)) same = same || form == vmp::str(replacement);
          if (same) {
            replacement = borrow(c);
            break;
          }
        }
      }
    } else {
      // A numeric feature only has NaN replaced, by its maximum from the statistics; without a
      // maximum the column is left as it is.
      replacement = py::none();
      if (contains(maxs, py::int_(i))) replacement = maxs[py::int_(i)];
    }
    if (!replacement.is_none()) set_column(df, f, df[f].attr("replace")(to_replace, replacement));
    ++i;
  }

  // One LabelEncoder per entry of the encoding map, fitted on that feature's category array, so
  // codes are positions in the encoder's sorted classes. Encoders are kept by feature name for
  // convert_data and get_positive_features, and scikit-learn's transform raises for any value left
  // outside the fitted categories.
  py::dict encoders;
  py::object label_encoder = globals("LabelEncoder");
  py::object feature_list = builtin("list")(features);
  for (auto item : py::reinterpret_borrow<py::dict>(encoding_map)) {
    py::object encoder = label_encoder();
    encoder.attr("fit")(item.second);
    // int() on the key lets a text key such as "2" index the features as well.
    py::object name = feature_list[to_int(item.first)];
    set_column(df, name, encoder.attr("transform")(df[name]));
    encoders[name] = encoder;
  }
  py::setattr(self, "cat_col_encoders", encoders);
  return df;
}

// ---------------------------------------------------------------------------------------
// Scoring adapter

// The encoder's inverse transform without its per-call validation: codes index its classes.
py::object decode(py::object encoder, py::object codes) {
  // Codes are positions in `classes_`: with classes ["a", "b", "c"], codes [2, 0, 0] give ["c",
  // "a", "a"], while a code of 3 raises naming 3 as the unseen label. Empty codes skip the range
  // check.
  py::object np_ = globals("np");
  py::object values = np_.attr("asarray")(codes);
  py::object classes = encoder.attr("classes_");
  long n = static_cast<long>(py::len(classes));
  if (py::len(values) > 0 &&
      (np_.attr("min")(values).cast<long>() < 0 || np_.attr("max")(values).cast<long>() >= n))
    vmp::raise_value_error("y contains previously unseen labels: " +
                           vmp::str(np_.attr("setdiff1d")(values, np_.attr("arange")(n))));
  // Texts come from one object per class: the frame holds those few objects rather than a new
  // text per sample, which is cheaper to build and to hash for whoever encodes it again.
  if (py::isinstance<py::array>(classes) &&
      py::reinterpret_borrow<py::array>(classes).dtype().kind() == 'U')
    classes = classes.attr("astype")("object");
  // NumPy fancy indexing, one looked-up class per code.
  return classes[values];
}

// Numeric features whose schema type is integral: their values reach the scoring function as
// integers.
bool is_integral_feature(py::handle schema, py::handle f) {
  // The schema type is matched case-insensitively by substring: "Integer", "bigint" and "LONG" all
  // count, and a feature with no type in the schema does not.
  py::object type_word = get(schema, vmp::str(f).c_str());
  if (!truthy(type_word)) return false;
  std::string t = vmp::str(type_word.attr("lower")());
  return t.find("int") != std::string::npos || t.find("long") != std::string::npos;
}

// Turns LIME's numeric samples back into what the scoring function expects: categorical codes
// decoded to their categories and integral numeric features cast to int, which truncates toward
// zero (2.7 gives 2, -2.7 gives -2).
py::object convert_data(py::object self, py::object data) {
  py::object config = self.attr("config");
  py::object features = config.attr("features");
  py::object encoders = self.attr("cat_col_encoders");
  py::object categorical = config.attr("categorical_features");
  py::object numeric = config.attr("numeric_features");
  py::object schema = config.attr("features_schema");
  py::object int_type = builtin("int");
  py::object values = globals("np").attr("asarray")(data);
  py::list names = builtin("list")(features);
  const bool distinct = py::len(builtin("set")(names)) == py::len(names);
  // The fast path needs a two-dimensional array with one column per feature and distinct feature
  // names; with repeated names a dictionary keyed by name would merge columns, so those go to the
  // frame-based path.
  if (values.attr("ndim").cast<long>() == 2 && distinct &&
      values.attr("shape")[py::int_(1)].cast<size_t>() == py::len(names)) {
    // The columns of LIME's samples are made once each, then the frame once: no column of
    // the frame is replaced afterwards.
    py::dict columns;
    for (size_t j = 0; j < py::len(names); ++j) {
      py::object f = names[j];
      py::object column = values[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
      if (contains(categorical, f))
        column = decode(encoders[f], column.attr("astype")(int_type));
      else if (contains(numeric, f) && is_integral_feature(schema, f))
        column = column.attr("astype")(int_type);
      columns[f] = column;
    }
    // pandas keeps a dictionary's insertion order, so the columns come out in feature order.
    return globals("pd").attr("DataFrame")(columns);
  }
  // The general path: a frame over the given data with the feature names, then its categorical and
  // integral columns replaced one by one; encoders[f] raises KeyError for a categorical feature
  // that has no encoder.
  py::object df = globals("pd").attr("DataFrame")(data, py::arg("columns") = features);
  for (py::handle f : categorical)
    set_column(df, f, decode(encoders[f], df[f].attr("astype")(int_type)));
  for (py::handle f : numeric)
    if (is_integral_feature(schema, f)) set_column(df, f, df[f].attr("astype")(int_type));
  return df;
}

// The user's scoring function on LIME's samples (decoded): its predictions and probabilities.
std::pair<py::object, py::object> scored(py::handle self, py::handle data) {
  // Calls the instance's `scoring_fn` attribute with the decoded frame and the `meta_values` that
  // explained_record stores before each record's explanation. The result may be any iterable of
  // exactly two items, for example a (predictions, probabilities) tuple.
  py::object result = self.attr("scoring_fn")(
      vmp::private_op(self, kExplainerCls, "convert_data")(data), self.attr("meta_values"));
  py::list items = builtin("list")(builtin("iter")(result));
  if (items.size() != 2)
    vmp::raise_value_error(
        "The scoring function must return two items (predictions, probabilities), got " +
        std::to_string(items.size()));
  return {items[0], items[1]};
}

// Handed to LIME as its predict function. Regression gets the predictions back; classification
// gets the probabilities, with predictions derived by argmax over each row when the scoring
// function gave None. Each call also refreshes possible_predictions and adds to label_map as side
// effects.
py::object scoring_fn(py::object self, py::object data) {
  auto [predictions, probabilities] = scored(self, data);
  if (!predictions.is_none()) predictions = globals("np").attr("array")(predictions);
  probabilities = globals("np").attr("array")(probabilities);
  py::object problem_type = self.attr("config").attr("problem_type");
  if (is_regression(problem_type)) return predictions;
  if (predictions.is_none())
    predictions = globals("np").attr("argmax")(probabilities, py::arg("axis") = 1);
  vmp::private_op(self, kExplainerCls, "set_possible_predictions")(predictions);
  vmp::private_op(self, kExplainerCls, "set_label_map")(predictions, probabilities);
  return probabilities;
}

// `np.unique(np.array(kept))`. Texts are the common case: their distinct values alone give the
// same array (same width), found by hashing rather than by sorting every sample.
py::object unique_of(const py::list& kept) {
  // Empty input is not treated as texts, so it falls to the generic path and gives an empty array.
  // The array of distinct texts has the same width as the full one, because its longest text is
  // also the longest of all.
  bool texts = py::len(kept) > 0;
  for (py::handle v : kept) texts = texts && PyUnicode_Check(v.ptr());
  if (texts) {
    py::object as_objects = globals("np").attr("array")(kept, py::arg("dtype") = "object");
    // pandas' unique hashes the values and keeps them in first-seen order; np.unique then sorts
    // them, so the result matches the generic path.
    py::object distinct = globals("pd").attr("unique")(as_objects);
    return globals("np").attr("unique")(globals("np").attr("array")(distinct.attr("tolist")()));
  }
  return globals("np").attr("unique")(globals("np").attr("array")(kept));
}

// The distinct texts of a one-dimensional object array, Nones left out; empty when some other
// value (or no text) is there. Read off the array's slots: scoring returns thousands of
// predictions and a few labels.
py::list distinct_texts(py::handle predictions) {
  // Reads the object pointers straight from the array's buffer, stepping by its stride. A null
  // slot or any non-text value gives an empty list, which sends the caller to its generic path, as
  // does an array holding only None.
  py::list distinct;
  if (!py::isinstance<py::array>(predictions)) return distinct;
  auto values = py::reinterpret_borrow<py::array>(predictions);
  if (values.dtype().kind() != 'O' || values.ndim() != 1) return distinct;
  py::set seen;
  const char* slot = static_cast<const char*>(values.data());
  PyObject* last = nullptr;
  for (py::ssize_t i = 0; i < values.shape(0); ++i, slot += values.strides(0)) {
    PyObject* value = *reinterpret_cast<PyObject* const*>(slot);
    if (!value) return py::list();
    // A run of the same object (the common case when scoring returns one object per label) is
    // skipped by pointer comparison before any set lookup.
    if (value == Py_None || value == last) continue;
    if (!PyUnicode_Check(value)) return py::list();
    last = value;
    // PySet_Contains gives -1 on error, 0 when absent and 1 when present.
    const int known = PySet_Contains(seen.ptr(), value);
    if (known < 0) throw py::error_already_set();
    if (known) continue;
    if (PySet_Add(seen.ptr(), value) != 0) throw py::error_already_set();
    distinct.append(value);
  }
  return distinct;
}

// Text predictions give the sorted unique texts; anything else goes through unique_of with the
// Nones removed. A binary problem with fewer than two distinct predictions, for example every
// sample predicted "yes", falls back to the class labels, which may be the set built by
// validate_and_get_stats.
void set_possible_predictions(py::object self, py::object predictions) {
  py::list texts = distinct_texts(predictions);
  py::object possible;
  if (!texts.empty()) {
    possible = globals("np").attr("unique")(globals("np").attr("array")(texts));
  } else {
    py::list kept;
    for (py::handle p : predictions)
      if (!p.is_none()) kept.append(p);
    possible = unique_of(kept);
  }
  py::object problem_type = self.attr("config").attr("problem_type");
  if (py::len(possible) < 2 && problem_type.is(problem("BINARY")))
    possible = self.attr("class_labels");
  py::setattr(self, "possible_predictions", possible);
}

// The index of the row's one largest entry, or -1 when the largest value is shared.
template <typename Row>
long unique_argmax(const Row& row, long n) {
  // Strict comparison keeps the first index of a new maximum and resets the count; an equal value
  // later adds to it. [0.2, 0.5, 0.3] gives 1, [0.4, 0.4, 0.2] gives -1, and an empty row gives
  // -1.
  long best = -1;
  long count = 0;
  for (long j = 0; j < n; ++j) {
    if (best < 0 || row(j) > row(best)) {
      best = j;
      count = 1;
    } else if (row(j) == row(best)) {
      ++count;
    }
  }
  return count == 1 ? best : -1;
}

// Maps each predicted label to the probability column that is uniquely largest in its row; rows
// with a tie are skipped and later rows overwrite earlier ones. The map is the instance's own
// dictionary, so it grows across every scoring call of a run. Missing predictions or a length
// mismatch leave it untouched.
void set_label_map(py::object self, py::object predictions, py::object probabilities) {
  if (predictions.is_none() || py::len(predictions) != py::len(probabilities)) return;
  py::dict label_map = self.attr("label_map");
  py::list preds = predictions.attr("tolist")();
  py::object np_ = globals("np");
  bool numeric =
      py::isinstance(probabilities, np_.attr("ndarray")) &&
      probabilities.attr("ndim").cast<int>() == 2 &&
      np_.attr("issubdtype")(probabilities.attr("dtype"), np_.attr("number")).cast<bool>();
  if (numeric) {
    // forcecast converts any numeric dtype to C-contiguous float64 so the unchecked view can read
    // it; one Python int per column is made once and reused as the stored value.
    auto arr =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(probabilities);
    auto view = arr.unchecked<2>();
    const long cols = arr.shape(1);
    if (cols == 0) return;
    std::vector<py::int_> positions;
    for (long j = 0; j < cols; ++j) positions.emplace_back(j);
    // The few labels recur as the same objects: a key object already stored with the same
    // position needs no new store.
    std::vector<std::pair<PyObject*, long>> stored;
    for (long r = 0; r < arr.shape(0); ++r) {
      long idx = unique_argmax([&](long j) { return view(r, j); }, cols);
      if (idx < 0) continue;
      if (static_cast<size_t>(r) >= preds.size())
        vmp::raise(PyExc_IndexError, "list index out of range");
      PyObject* key = PyList_GET_ITEM(preds.ptr(), r);
      auto known = std::find_if(stored.begin(), stored.end(),
                                [key](const auto& entry) { return entry.first == key; });
      if (known != stored.end() && known->second == idx) continue;
      if (PyDict_SetItem(label_map.ptr(), key, positions[idx].ptr()) != 0)
        throw py::error_already_set();
      if (known != stored.end())
        known->second = idx;
      else if (stored.size() < 16)
        stored.emplace_back(key, idx);
    }
    return;
  }
  // The generic path for probabilities that are not a numeric two-dimensional array: each row's
  // maximum is found with Python's max and equality, so a row [0.1, 0.9] predicted "b" stores "b":
  // 1, while a row [0.5, 0.5] stores nothing.
  size_t r = 0;
  for (py::handle row : probabilities) {
    py::object pred = preds[r++];
    // None and empty rows are skipped, though their prediction is still consumed so the rows and
    // predictions stay aligned.
    if (row.is_none() || py::len(row) == 0) continue;
    py::object top = builtin("max")(row);
    long idx = -1, count = 0, j = 0;
    for (py::handle v : row) {
      if (v.equal(top)) {
        idx = j;
        ++count;
      }
      ++j;
    }
    if (count == 1) label_map[pred] = idx;
  }
}

py::object get_meta_values(py::object self, py::object data_row) {
  // Builds the meta values frame for one record from the configuration.
  return vmp::meta_values_frame(self.attr("config"), data_row);
}

// Every column holding the record's largest probability: [0.3, 0.7] gives [1] and [0.5, 0.5] gives
// [0, 1]. Python's max raises ValueError on an empty probability.
py::list get_labels(py::object self, py::object data_row) {
  py::object probability = data_row[self.attr("config").attr("probability_column")];
  py::object top = builtin("max")(probability);
  py::list labels;
  long j = 0;
  for (py::handle v : probability) {
    if (v.equal(top)) labels.append(j);
    ++j;
  }
  return labels;
}

// ---------------------------------------------------------------------------------------
// Row explanation

py::list explain_data(py::object self, py::object data, py::object scoring) {
  // The bound private prepare_data and explain_row are handed over as the per-run preparation and
  // the per-record step.
  return vmp::explain_records(self, data, scoring,
                              vmp::private_op(self, kExplainerCls, "prepare_data"),
                              vmp::private_op(self, kExplainerCls, "explain_row"));
}

// The road of one record: its meta values, then the explanation of its problem type.
py::object explained_record(py::object self, py::object data_row) {
  // The meta values must be set before the explanation runs, because every call of the scoring
  // adapter during LIME's sampling passes them to the scoring function.
  py::setattr(self, "meta_values", vmp::record_meta_values(self, kExplainerCls, data_row));
  py::dict kw;
  kw["data_row"] = data_row;
  py::object problem_type = self.attr("config").attr("problem_type");
  // The private explanation matching the problem type is called with the record as its `data_row`
  // keyword.
  py::object response =
      vmp::call(vmp::private_op(self, kExplainerCls,
                                is_regression(problem_type) ? "get_regression_explanation"
                                                            : "get_classification_explanation"),
                py::tuple(), kw);
  // Only the response's predictions are carried into the explanation entity.
  return globals("LimeExplanation")(py::arg("predictions") = response.attr("predictions"));
}

py::object explain_row(py::object self, py::object data_row) {
  // explained_record runs inside lime_record_or_error, and whatever it yields is serialised with
  // the explanation schema.
  py::object explanation =
      vmp::lime_record_or_error(globals, [&] { return explained_record(self, data_row); });
  return globals("LimeExplanationSchema")().attr("dump")(explanation);
}

// Each call builds a fresh LIME tabular explainer. The training data is a single row of zeros with
// one column per feature; the statistics for sampling are passed as `training_data_stats`.
py::object get_lime_explainer(py::object self, py::object mode) {
  py::object config = self.attr("config");
  py::list zeros;
  for (size_t i = 0; i < py::len(config.attr("features")); ++i) zeros.append(0.0);
  py::list rows;
  rows.append(zeros);
  py::dict kw;
  kw["training_data"] = globals("np").attr("array")(rows);
  kw["feature_names"] = self.attr("feature_names");
  kw["categorical_features"] = self.attr("cat_col_indexes");
  kw["categorical_names"] = self.attr("cat_cols_encoding_map");
  kw["mode"] = mode;
  // A fixed random state, so explainers built for the same record start from the same state.
  kw["random_state"] = 10;
  kw["training_data_stats"] = self.attr("lime_stats");
  kw["discretize_continuous"] = self.attr("discretize_continuous");
  kw["sample_around_instance"] = self.attr("sample_around_instance");
  kw["kernel_width"] = self.attr("kernel_width");
  kw["feature_selection"] = self.attr("feature_selection").attr("value");
  py::object explainer = vmp::call(globals("LimeTabularExplainer"), py::tuple(), kw);
  // The faster forms go onto this instance only, after construction, when its base and discretizer
  // exist.
  use_surrogate_base(explainer);
  use_grouped_undiscretize(explainer);
  return explainer;
}

py::object row_vector(py::object self, py::object data_row) {
  // The record's values in feature order, as LIME's `data_row`.
  py::list values;
  for (py::handle f : self.attr("config").attr("features")) values.append(data_row[f]);
  return globals("np").attr("asarray")(values);
}

// Runs LIME's explain_instance with the scoring adapter as predict function and the configured
// feature and sample counts. Labels and a regressor are passed only when given, so LIME's own
// defaults apply otherwise.
py::object explain_instance(py::object explainer, py::object self, py::object row,
                            py::object labels, py::object model_regressor) {
  py::dict kw;
  kw["data_row"] = row;
  kw["predict_fn"] = vmp::private_op(self, kExplainerCls, "scoring_fn");
  kw["num_features"] = self.attr("features_count");
  kw["num_samples"] = self.attr("perturbations_count");
  if (!labels.is_none()) kw["labels"] = labels;
  if (!model_regressor.is_none()) kw["model_regressor"] = model_regressor;
  return vmp::call(explainer.attr("explain_instance"), py::tuple(), kw);
}

// Probability and labels are passed only for classification; the prediction and probability come
// from the record's get, so a missing column passes None.
py::object build_response(py::object self, py::object data_row, py::object lime_explanation,
                          bool classification, py::object labels) {
  py::object config = self.attr("config");
  py::dict kw;
  kw["lime_explanation"] = lime_explanation;
  kw["problem_type"] = config.attr("problem_type");
  kw["features"] = config.attr("features");
  kw["categorical_features"] = config.attr("categorical_features");
  kw["numeric_features"] = config.attr("numeric_features");
  kw["prediction"] = data_row.attr("get")(config.attr("prediction_column"));
  if (classification) kw["probability"] = data_row.attr("get")(config.attr("probability_column"));
  kw["possible_predictions"] = self.attr("possible_predictions");
  kw["label_map"] = self.attr("label_map");
  if (classification) kw["labels"] = labels;
  kw["discretize_continuous"] = self.attr("discretize_continuous");
  return vmp::call(globals(kResponseCls), py::tuple(), kw);
}

// Explains with LIME's default surrogate first. If the response's negative weights outweigh its
// positive ones, a second fresh explainer is fitted with PositiveDominantRegressor, imported by
// its dotted path at this point, and its response replaces the first.
py::object get_classification_explanation(py::object self, py::object data_row) {
  py::object get_explainer = vmp::private_op(self, kExplainerCls, "get_lime_explainer");
  py::object explainer = get_explainer("classification");
  py::object row = row_vector(self, data_row);
  py::object labels = vmp::private_op(self, kExplainerCls, "get_labels")(data_row);
  py::object lime_exp = explain_instance(explainer, self, row, labels, py::none());
  py::object response = build_response(self, data_row, lime_exp, true, labels);
  if (truthy(response.attr("negative_weights_dominate")())) {
    py::object second = get_explainer("classification");
    // Any ordinary exception from the second attempt, including one from the import, keeps the
    // first response.
    try {
      py::object regressor = vmp::import_attr(kSurrogate, "PositiveDominantRegressor")();
      py::object lime_exp2 = explain_instance(second, self, row, labels, regressor);
      response = build_response(self, data_row, lime_exp2, true, labels);
    } catch (py::error_already_set& e) {
      // The first explanation stands; interrupts and exit requests still pass.
      if (!vmp::is_exception(e)) throw;
    }
  }
  return response;
}

// Regression is never refitted. When scoring is available and negative weights dominate, each
// weight's sign is set by a probe instead: |w| when nudging that feature raised the prediction,
// -|w| otherwise. With f1 at -0.4 and f2 at +0.1, a rise for f1 only gives f1 +0.4 and f2 -0.1.
py::object get_regression_explanation(py::object self, py::object data_row) {
  py::object explainer = vmp::private_op(self, kExplainerCls, "get_lime_explainer")("regression");
  py::object row = row_vector(self, data_row);
  py::object lime_exp = explain_instance(explainer, self, row, py::none(), py::none());
  py::object response = build_response(self, data_row, lime_exp, false, py::none());
  if (truthy(self.attr("is_scoring_available")) &&
      truthy(response.attr("negative_weights_dominate")())) {
    py::dict kw;
    kw["lime_response"] = response;
    // The keyword `data_row` here is the feature vector from row_vector, not the record.
    kw["data_row"] = row;
    py::object positive =
        vmp::call(vmp::private_op(self, kExplainerCls, "get_positive_features"), py::tuple(), kw);
    py::object abs_ = builtin("abs");
    for (py::handle prediction : response.attr("predictions")) {
      py::object features = prediction.attr("explanation_features");
      if (!truthy(features)) continue;
      for (py::handle fo : features) {
        // Every prediction with features is rewritten, matching each feature object's name against
        // the probe's list.
        py::object magnitude = abs_(fo.attr("weight"));
        py::setattr(fo, "weight",
                    contains(positive, fo.attr("feature_name")) ? magnitude : -magnitude);
      }
    }
  }
  return response;
}

// Probes the features named by the first prediction that has any: one copy of the row per feature
// with only that feature nudged, all scored in one call. A feature is positive when its nudged
// row's prediction exceeds the response's recorded prediction.
py::list get_positive_features(py::object self, py::object lime_response, py::object data_row) {
  py::object config = self.attr("config");
  py::list names = vmp::private_op(self, kExplainerCls,
                                   "get_explanation_features")(lime_response.attr("predictions"));
  py::object feature_list = builtin("list")(config.attr("features"));
  py::object categorical = config.attr("categorical_features");
  py::object stds = self.attr("stds");
  py::list rows;
  for (py::handle name : names) {
    py::object row = data_row.attr("copy")();
    py::object index = feature_list.attr("index")(name);
    if (contains(categorical, name)) {
      // Nudge in code space: the code of the first other category, in the statistics' order.
      py::object encoder = self.attr("cat_col_encoders")[name];
      py::list code;
      code.append(to_int(row[index]));
      py::object current = encoder.attr("inverse_transform")(code)[py::int_(0)];
      py::object other = py::none();
      for (py::handle c : builtin("list")(self.attr("cat_cols_encoding_map")[index])) {
        if (!c.equal(current)) {
          other = borrow(c);
          break;
        }
      }
      // A feature whose encoding map holds only the current category cannot be probed, so this
      // raises rather than skipping it.
      if (other.is_none())
        vmp::raise_value_error("The categorical feature " + vmp::str(name) +
                               " has no other category to compare.");
      py::list category;
      category.append(other);
      row[index] = encoder.attr("transform")(category)[py::int_(0)];
    } else {
      // A numeric feature moves by a tenth of its standard deviation: a value of 5 with standard
      // deviation 2 becomes 5.2.
      row[index] = py::object(row[index]) + py::object(stds[index]) * py::float_(0.1);
    }
    rows.append(row);
  }
  py::object prediction = lime_response.attr("prediction");
  py::list positive;
  // Without explained features there is no scoring call at all.
  if (rows.empty()) return positive;
  // Nudged rows reach the scoring function decoded, as LIME's own samples do.
  py::object predictions =
      globals("np").attr("asarray")(scored(self, globals("np").attr("array")(rows)).first);
  for (size_t i = 0; i < names.size(); ++i) {
    py::object delta = py::object(predictions[py::int_(i)]) - prediction;
    if (delta > py::int_(0)) positive.append(names[i]);
  }
  return positive;
}

// Only the first prediction that has explanation features contributes its names; the loop stops
// there.
py::list get_explanation_features(py::object, py::object lime_predictions) {
  py::list names;
  for (py::handle prediction : lime_predictions) {
    py::object features = prediction.attr("explanation_features");
    if (!truthy(features)) continue;
    for (py::handle fo : features) names.append(fo.attr("feature_name"));
    break;
  }
  return names;
}

// ---------------------------------------------------------------------------------------
// LimeTabularResponse

void response_init(py::object self, py::object lime_explanation, py::object problem_type,
                   py::object features, py::object categorical_features,
                   py::object numeric_features, py::object prediction,
                   py::object possible_predictions, py::object label_map,
                   py::object discretize_continuous, py::object probability, py::object labels) {
  // Every field is stored before the derived ones below, because get_weighted_features and
  // get_predictions read them; predictions come last since they are built from the weighted
  // features.
  py::setattr(self, "lime_explanation", lime_explanation);
  py::setattr(self, "problem_type", problem_type);
  py::setattr(self, "features", features);
  py::setattr(self, "categorical_features", categorical_features);
  py::setattr(self, "numeric_features", numeric_features);
  py::setattr(self, "prediction", prediction);
  py::setattr(self, "probability", probability);
  py::setattr(self, "possible_predictions", possible_predictions);
  py::setattr(self, "label_map", label_map);
  py::setattr(self, "labels", labels);
  py::setattr(self, "discretize_continuous", discretize_continuous);
  py::setattr(self, "weighted_features",
              vmp::private_op(self, kResponseCls, "get_weighted_features")());
  py::setattr(self, "predictions", vmp::private_op(self, kResponseCls, "get_predictions")());
}

// Regression reads LIME's list for its default label; classification reads it for the label chosen
// by get_label. The list is then rescaled and re-sorted, and an all-zero result raises.
py::object get_weighted_features(py::object self) {
  py::object exp = self.attr("lime_explanation");
  py::object weighted;
  if (is_regression(self.attr("problem_type"))) {
    weighted = exp.attr("as_list")();
  } else {
    py::object label = vmp::private_op(self, kResponseCls, "get_label")();
    try {
      weighted = exp.attr("as_list")(py::arg("label") = label);
    } catch (py::error_already_set& e) {
      // A label LIME did not explain surfaces as LIME's KeyError and is turned into a generic
      // exception naming the label; other errors pass unchanged.
      if (!e.matches(PyExc_KeyError)) throw;
      vmp::raise(PyExc_Exception, "Could not find explanation for the label " + vmp::str(label));
    }
  }
  weighted = vmp::private_op(self, kResponseCls, "get_updated_weighted_features")(weighted);
  vmp::private_op(self, kResponseCls, "validate_feature_weights")(weighted);
  return weighted;
}

// One requested label is used as is. With several (tied probabilities), the label map's column for
// the recorded prediction decides, else LIME's first available label. For labels [0, 1] and a
// prediction "yes" mapped to 1, the label is 1.
py::object get_label(py::object self) {
  py::object labels = self.attr("labels");
  if (py::len(labels) == 1) return labels[py::int_(0)];
  py::object label_map = self.attr("label_map");
  py::object prediction = self.attr("prediction");
  if (contains(label_map, prediction)) return label_map[prediction];
  return self.attr("lime_explanation").attr("available_labels")()[py::int_(0)];
}

// With discretization the weights stay as LIME gave them. Otherwise a numeric feature's weight is
// multiplied by its value in the scaled row (0.5 at 2.0 gives 1.0), and all pairs are re-sorted by
// magnitude; the stable sort keeps LIME's order among equal magnitudes.
py::object get_updated_weighted_features(py::object self, py::object weighted_feature_list) {
  if (truthy(self.attr("discretize_continuous"))) return weighted_feature_list;
  py::object numeric = self.attr("numeric_features");
  py::object feature_list = builtin("list")(self.attr("features"));
  py::object scaled = self.attr("lime_explanation").attr("domain_mapper").attr("scaled_row");
  std::vector<std::pair<double, py::object>> items;
  for (py::handle pair : weighted_feature_list) {
    py::object name = pair[py::int_(0)];
    py::object weight = pair[py::int_(1)];
    py::object updated = borrow(pair);
    if (contains(numeric, name))
      updated = py::make_tuple(name, weight * scaled[feature_list.attr("index")(name)]);
    items.emplace_back(std::fabs(py::float_(updated[py::int_(1)]).cast<double>()), updated);
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  py::list out;
  for (auto& it : items) out.append(it.second);
  return out;
}

// Returns at the first non-zero weight; a list of only zeros, or an empty list, raises.
void validate_feature_weights(py::object, py::object weighted_features) {
  for (py::handle pair : weighted_features)
    if (!py::object(pair[py::int_(1)]).equal(py::int_(0))) return;
  vmp::raise(
      PyExc_Exception,
      "Local explanation could not be generated. An attempt to learn the model behavior around the "
      "transaction "
      "did not provide any meaningful insights.");
}

// The first prediction is the recorded prediction with its explanation and the top probability
// rounded to two places. Classification adds the other label with one minus that rounded value,
// rounded again: a top of 0.8 leaves 1 - 0.8 = 0.19999999999999996, which becomes 0.2.
py::list get_predictions(py::object self) {
  py::object prediction_cls = globals("Prediction");
  py::list predictions;
  py::object features =
      vmp::private_op(self, kResponseCls, "get_explanation_from_weighted_features")();
  py::object probability = self.attr("probability");
  py::object rounded = py::none();
  py::object round_ = builtin("round");
  if (!probability.is_none() && py::len(probability) > 0) {
    py::object top = builtin("max")(probability);
    // NumPy's own rounding scales by 100 first and can round 0.995 up; Python's rounds the
    // exact binary value.
    if (py::isinstance(top, globals("np").attr("floating"))) top = builtin("float")(top);
    rounded = round_(top, 2);
  }
  predictions.append(prediction_cls(py::arg("value") = self.attr("prediction"),
                                    py::arg("explanation_features") = features,
                                    py::arg("probability") = rounded));
  if (!is_regression(self.attr("problem_type"))) {
    // A classification record without probabilities cannot give the second prediction, so it
    // raises TypeError.
    if (rounded.is_none())
      vmp::raise_type_error("The record has no class probabilities to explain.");
    predictions.append(
        prediction_cls(py::arg("value") = vmp::private_op(self, kResponseCls, "get_others_label")(),
                       py::arg("explanation_features") = py::none(),
                       py::arg("probability") = round_(py::int_(1) - rounded, 2)));
  }
  return predictions;
}

// Weights are normalised by the condition parser, and the feature name is the text before the
// first "=", stripped, so "color=red" is checked as "color" against the categorical features.
py::list get_explanation_from_weighted_features(py::object self) {
  py::object parser = globals("FeatureConditionParser");
  py::object normalised = parser.attr("normalize_feature_weights")(self.attr("weighted_features"));
  py::object categorical = self.attr("categorical_features");
  py::list out;
  for (py::handle pair : normalised) {
    py::object first = py::str(pair[py::int_(0)]).attr("split")("=")[py::int_(0)].attr("strip")();
    out.append(parser.attr("get_feature_object")(
        py::arg("weighted_feature") = pair,
        py::arg("is_categorical") = py::bool_(contains(categorical, first)),
        py::arg("discretize_continuous") = self.attr("discretize_continuous")));
  }
  return out;
}

// Only a binary problem whose prediction is among the possible predictions gets the first other
// possible value ("no" for "yes" among ["no", "yes"]); every other case is labelled "Others".
py::object get_others_label(py::object self) {
  py::object prediction = self.attr("prediction");
  py::object possible = self.attr("possible_predictions");
  if (py::object(self.attr("problem_type")).is(problem("BINARY")) &&
      contains(possible, prediction)) {
    for (py::handle p : possible)
      if (borrow(p).not_equal(prediction)) return borrow(p);
  }
  return py::str("Others");
}

// Sums positive and absolute negative weights; a NaN weight fails both tests and counts in
// neither. Weights 0.3, -0.2 and -0.25 give 0.45 > 0.3, so True; equal sums give False.
bool negative_weights_dominate(py::object self) {
  double positive = 0.0, negative = 0.0;
  for (py::handle pair : self.attr("weighted_features")) {
    double w = py::float_(pair[py::int_(1)]).cast<double>();
    if (w >= 0)
      positive += w;
    else if (w < 0)
      negative += std::fabs(w);
  }
  return negative > positive;
}

// ---------------------------------------------------------------------------------------
// TabularLimeBase: LIME's base for the explainer's own LIME instances. The local fit after
// scoring (kernel weights, feature selection, the default ridge, its score and local prediction)
// runs on the surrogate kernels; what they do not take goes to the wrapped LimeBase, LIME's code.

std::optional<FeatureSelection> selection_of(py::handle value) {
  // LIME's names for its selection methods; any other name, or a non-text value, gives nothing,
  // which sends the call to LIME's own code.
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  const std::string name = vmp::str(value);
  if (name == "none") return FeatureSelection::kNone;
  if (name == "forward_selection") return FeatureSelection::kForward;
  if (name == "highest_weights") return FeatureSelection::kHighestWeights;
  if (name == "lasso_path") return FeatureSelection::kLassoPath;
  if (name == "auto") return FeatureSelection::kAuto;
  return std::nullopt;
}

bool is_float64_array(py::handle value, py::ssize_t ndim) {
  // A float64 array of exactly the given number of dimensions.
  return py::isinstance<py::array_t<double>>(value) &&
         py::reinterpret_borrow<py::array>(value).ndim() == ndim;
}

// Targets the kernels take as float64 without loss of meaning: float32/float64 and integers.
bool is_real_matrix(py::handle value) {
  // Float itemsizes above 8 (extended precision) are left out, as are booleans and every
  // non-numeric kind; only two-dimensional arrays qualify.
  if (!py::isinstance<py::array>(value)) return false;
  const auto array = py::reinterpret_borrow<py::array>(value);
  const char kind = array.dtype().kind();
  return array.ndim() == 2 &&
         ((kind == 'f' && array.itemsize() <= 8) || kind == 'i' || kind == 'u');
}

// The one regressor besides LIME's default whose fit is known: ours, not a subclass.
bool is_own_regressor(py::handle regressor) {
  // Compares the regressor's own type by module and qualified name, so a subclass with another
  // name or module is treated as a foreign regressor and goes to LIME.
  py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(regressor.ptr())));
  return vmp::str(cls.attr("__module__")) == kSurrogate &&
         vmp::str(cls.attr("__qualname__")) == "PositiveDominantRegressor";
}

// Wraps a LimeBase and copies its kernel, verbosity and random state onto the wrapper, where
// explain_instance_with_data reads them.
void base_init(py::object self, py::object lime_base) {
  py::setattr(self, "lime_base", lime_base);
  py::setattr(self, "kernel_fn", lime_base.attr("kernel_fn"));
  py::setattr(self, "verbose", lime_base.attr("verbose"));
  py::setattr(self, "random_state", lime_base.attr("random_state"));
}

// A Python int (not a bool) as a long long; one beyond the type's ends is saturated there when
// `saturate`, else nothing. Nothing for any other value.
std::optional<long long> python_int(py::handle value, bool saturate) {
  // Bools and non-ints give nothing. When saturating, 2**70 gives LLONG_MAX and -(2**70)
  // LLONG_MIN; otherwise an out-of-range int also gives nothing.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return std::nullopt;
  int overflow = 0;
  const long long out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow == 0) return out;
  if (!saturate) return std::nullopt;
  return overflow > 0 ? LLONG_MAX : LLONG_MIN;
}

std::optional<long long> saturated_int(py::handle value) { return python_int(value, true); }

// Returns LIME's tuple (intercept, sorted (feature, weight) pairs, score, local prediction),
// computed by the surrogate kernels where the inputs allow it and by the wrapped LimeBase in every
// other case.
py::object explain_instance_with_data(py::object self, py::object neighborhood_data,
                                      py::object neighborhood_labels, py::object distances,
                                      py::object label, py::object num_features,
                                      py::object feature_selection, py::object model_regressor) {
  // The wrapped LimeBase's own method with the same arguments, used for each case the kernels do
  // not take.
  auto lime_own = [&] {
    return self.attr("lime_base")
        .attr("explain_instance_with_data")(neighborhood_data, neighborhood_labels, distances,
                                            label, num_features,
                                            py::arg("feature_selection") = feature_selection,
                                            py::arg("model_regressor") = model_regressor);
  };
  const std::optional<FeatureSelection> method = selection_of(feature_selection);
  const bool own_regressor = !model_regressor.is_none() && is_own_regressor(model_regressor);
  // LIME's code runs for an unknown selection method, verbose output, a regressor other than
  // LIME's default or ours, data that is not two-dimensional float64, or labels that are not a
  // two-dimensional real matrix.
  if (!method || truthy(self.attr("verbose")) || (!model_regressor.is_none() && !own_regressor) ||
      !is_float64_array(neighborhood_data, 2) || !is_real_matrix(neighborhood_labels))
    return lime_own();
  const auto data_array = py::reinterpret_borrow<py::array>(neighborhood_data);
  const auto labels_array = py::reinterpret_borrow<py::array>(neighborhood_labels);
  const py::ssize_t n = data_array.shape(0), d = data_array.shape(1);
  // Saturation keeps a huge feature count valid (2**80 becomes LLONG_MAX), while a negative label,
  // one beyond the label columns, or a count below 1 goes to LIME, which handles or raises as it
  // does.
  const std::optional<long long> column = saturated_int(label),
                                 wanted = saturated_int(num_features);
  if (!column || !wanted || n < 1 || d < 1 || labels_array.shape(0) != n || *column < 0 ||
      *column >= labels_array.shape(1) || *wanted < 1)
    return lime_own();

  // The kernel runs in Python on the distances; only n float64 weights, one per sample, are taken
  // further.
  py::object weights = self.attr("kernel_fn")(distances);
  if (!is_float64_array(weights, 1) || py::reinterpret_borrow<py::array>(weights).shape(0) != n)
    return lime_own();
  // The chosen label's column; float64_array gives float64 values for an integer column.
  py::object labels_column =
      neighborhood_labels[py::make_tuple(py::slice(py::none(), py::none(), py::none()), *column)];
  const vmp::Float64Array xs = vmp::float64_array(neighborhood_data);
  const vmp::Float64Array ys = vmp::float64_array(labels_column);
  const vmp::Float64Array ws = vmp::float64_array(weights);
  Eigen::Map<const RowMatrix> X(xs.data(), n, d);
  Eigen::Map<const Eigen::VectorXd> y(ys.data(), n);
  Eigen::Map<const Eigen::VectorXd> w(ws.data(), n);

  std::optional<SelectedFeatures> selected;
  std::optional<RidgeSurrogate> fit;
  {
    // Only the Eigen maps over the float64 buffers held by xs, ys and ws are used while the
    // interpreter lock is released.
    py::gil_scoped_release release;
    // Every value must be finite and the weights non-negative with a positive, finite sum;
    // otherwise LIME's code runs.
    const bool usable = X.allFinite() && y.allFinite() && w.allFinite() && (w.array() >= 0).all() &&
                        w.sum() > 0.0 && std::isfinite(w.sum());
    if (usable) {
      const vmp::lime::WeightedMoments moments = vmp::lime::weighted_moments(X, y, w);
      // Selection gets the first neighbourhood row as the explained instance.
      selected = vmp::lime::select_features(moments, X.row(0).transpose(), *wanted, *method);
      // With our regressor only the selection runs here; its fit is left to the regressor's own
      // Python fit below.
      if (selected && !own_regressor)
        fit = vmp::lime::ridge_surrogate(X, y, w, moments, selected->features, 1.0);
    }
  }
  if (!selected || (!own_regressor && !fit)) return lime_own();

  py::object np = globals("np");
  py::object used;
  // The chosen columns are either the whole range or an integer array, which decides whether the
  // returned pairs carry Python ints or np.int64.
  if (selected->whole_range) {
    used = builtin("range")(d);
  } else {
    py::list indexes;
    for (Eigen::Index j : selected->features) indexes.append(j);
    used = np.attr("array")(indexes);
  }
  // Our regressor gets fit, score and predict on the selected columns with the kernel weights;
  // PositiveDominantRegressor's score and predict return None, so score and local come back None
  // here.
  if (own_regressor) {
    // LIME's calls of the regressor, on the columns it would have chosen.
    const py::slice all{py::none(), py::none(), py::none()};
    model_regressor.attr("fit")(neighborhood_data[py::make_tuple(all, used)], labels_column,
                                py::arg("sample_weight") = weights);
    py::object score =
        model_regressor.attr("score")(neighborhood_data[py::make_tuple(all, used)], labels_column,
                                      py::arg("sample_weight") = weights);
    py::object local = model_regressor.attr("predict")(
        neighborhood_data[py::make_tuple(0, used)].attr("reshape")(1, -1));
    py::object abs_ = np.attr("abs");
    py::object key = py::cpp_function([abs_](py::handle pair) { return abs_(pair[py::int_(1)]); });
    // sorted is stable with reverse=True, so equal coefficient magnitudes keep column order.
    py::object exp = builtin("sorted")(builtin("zip")(used, model_regressor.attr("coef_")),
                                       py::arg("key") = key, py::arg("reverse") = true);
    return py::make_tuple(model_regressor.attr("intercept_"), exp, score, local);
  }
  py::object int64 = np.attr("int64");
  py::object float64 = np.attr("float64");
  py::list exp;
  // The surrogate's order lists positions into the selected features, and each pair carries that
  // feature's index and its np.float64 coefficient.
  for (Eigen::Index q : fit->order) {
    const Eigen::Index feature = selected->features[q];
    exp.append(
        py::make_tuple(selected->whole_range ? py::object(py::int_(feature)) : int64(feature),
                       float64(fit->coef(q))));
  }
  // The local prediction is returned as a one-element float64 array, the score as a Python float
  // and the intercept as np.float64.
  py::array_t<double> local(1);
  local.mutable_at(0) = fit->local_prediction;
  return py::make_tuple(float64(fit->intercept), exp, py::float_(fit->score), local);
}

// Only a base of exactly LIME's LimeBase type is wrapped; a subclass, another object, or no `base`
// attribute leaves the explainer as it is.
void use_surrogate_base(py::object lime_explainer) {
  py::object base = py::getattr(lime_explainer, "base", py::none());
  if (!py::type::of(base).is(globals("LimeBase"))) return;
  py::setattr(lime_explainer, "base", globals(kBaseCls)(base));
}

// ---------------------------------------------------------------------------------------
// Grouped undiscretize, for the explainer's own stats discretizers. LIME draws every
// continuous sample from a truncated normal through SciPy's generic rvs, which recomputes the
// bin's Gaussian mass and lower tail for each sample. Here they are computed once per bin and
// gathered: the same uniform draws from the same random state, then the same NumPy and SciPy
// element functions on the same values, so the samples are LIME's bit for bit.

using Values = std::vector<double>;

py::array_t<double> to_array(const Values& values) {
  // The values are copied into a new one-dimensional float64 array.
  return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

// The entries of a one-dimensional float64 result of NumPy or SciPy.
Values from_array(py::handle value) {
  // Any other dimensionality raises TypeError.
  const vmp::Float64Array array = vmp::float64_array(value);
  if (array.ndim() != 1) vmp::raise_type_error("expected a one-dimensional array of draws");
  return Values(array.data(), array.data() + array.shape(0));
}

// SciPy's _log_sum(p, s), logsumexp([p, s], axis=0), in its own steps: the larger of each pair
// (0 where that is not finite), NumPy's exp of the (2, k) differences, their sum row 0 plus
// row 1, NumPy's log of it, plus the larger. The arrays NumPy sees are the ones SciPy makes.
Values log_sum(const Values& p, const Values& s) {
  // With p = log 0.5 and s = log 0.25 the larger is log 0.5, the differences are 0 and log 0.5,
  // their exponentials 1 and 0.5, and log 1.5 + log 0.5 gives log 0.75. When both are -inf the
  // larger becomes 0, so the differences stay -inf instead of -inf minus -inf, and the result is
  // -inf.
  py::object np = globals("np");
  const size_t k = p.size();
  Values top(k);
  py::array_t<double> shifted({static_cast<py::ssize_t>(2), static_cast<py::ssize_t>(k)});
  auto differences = shifted.mutable_unchecked<2>();
  for (size_t i = 0; i < k; ++i) {
    // NumPy's maximum: the first when it is not smaller or is NaN.
    double larger = (p[i] >= s[i] || std::isnan(p[i])) ? p[i] : s[i];
    if (!std::isfinite(larger)) larger = 0.0;
    top[i] = larger;
    differences(0, i) = p[i] - larger;
    differences(1, i) = s[i] - larger;
  }
  const vmp::Float64Array exps = vmp::float64_array(np.attr("exp")(shifted));
  const auto e = exps.unchecked<2>();
  Values sums(k);
  for (size_t i = 0; i < k; ++i) sums[i] = e(0, i) + e(1, i);
  Values out = from_array(np.attr("log")(to_array(sums)));
  for (size_t i = 0; i < k; ++i) out[i] += top[i];
  return out;
}

// Each bin's statistics as LIME reads them, and their standardised bounds.
struct Bins {
  // Per-bin mean and standard deviation, and the bin's bounds standardised as (bound - mean) /
  // std.
  Values means, stds, low, high;
};

// SciPy's truncnorm._ppf(q, a, b) for samples whose bounds are those of `bins[i]`. The bin's
// Gaussian mass and tail come from SciPy's helpers on the bins; the sample's own steps are the
// same NumPy and SciPy element functions LIME's call applies, on the same arrays.
Values grouped_ppf(const Values& q, const std::vector<long>& bins, const Bins& stats) {
  // Computes each bin's Gaussian mass and both log tails once, then splits the samples by their
  // bin's lower bound: below zero use log q with the lower tail, otherwise log1p(-q) with the
  // upper tail and a negated result. Each side makes a single NumPy and SciPy call over all its
  // samples.
  py::object np = globals("np");
  py::object norm_logcdf = globals("_norm_logcdf");
  const size_t count = stats.low.size();
  // Bins no sample falls in (equal bounds) get a harmless interval: no warning from an empty
  // mass, and nothing of theirs is gathered.
  Values a(count), b(count), minus_b(count);
  for (size_t k = 0; k < count; ++k) {
    const bool valid = stats.low[k] < stats.high[k];
    a[k] = valid ? stats.low[k] : -1.0;
    b[k] = valid ? stats.high[k] : 1.0;
    minus_b[k] = -b[k];
  }
  const Values mass = from_array(globals("_log_gauss_mass")(to_array(a), to_array(b)));
  const Values lower_tail = from_array(norm_logcdf(to_array(a)));
  const Values upper_tail = from_array(norm_logcdf(to_array(minus_b)));

  Values out(q.size());
  for (const bool left : {true, false}) {
    std::vector<size_t> at;
    Values own;  // q on the left, -q on the right
    at.reserve(q.size());
    own.reserve(q.size());
    for (size_t i = 0; i < q.size(); ++i) {
      // A sample's side is set by its own bin's standardised lower bound.
      if ((a[bins[i]] < 0) != left) continue;
      at.push_back(i);
      own.push_back(left ? q[i] : -q[i]);
    }
    if (at.empty()) continue;
    const Values logs = from_array(np.attr(left ? "log" : "log1p")(to_array(own)));
    Values tail(at.size()), sum(at.size());
    for (size_t j = 0; j < at.size(); ++j) {
      const long bin = bins[at[j]];
      tail[j] = left ? lower_tail[bin] : upper_tail[bin];
      sum[j] = logs[j] + mass[bin];
    }
    const Values x = from_array(globals("ndtri_exp")(to_array(log_sum(tail, sum))));
    for (size_t j = 0; j < at.size(); ++j) out[at[j]] = left ? x[j] : -x[j];
  }
  return out;
}

// `q` scaled and shifted as SciPy's rvs does, in NumPy (one rounding per step, as there).
Values scaled(const Values& q, const Values& scale, const Values& loc) {
  py::object np = globals("np");
  return from_array(
      np.attr("add")(np.attr("multiply")(to_array(q), to_array(scale)), to_array(loc)));
}

// The grouped draw and SciPy's truncnorm.rvs on bins of every kind (left tail, right tail,
// central, narrow, wide), from the same seed.
bool draws_agree() {
  // Eight bins, sixty-four samples: each repeat visits all eight bins in the order (3k + repeat)
  // mod 8, so repeat 0 gives 0, 3, 6, 1, 4, 7, 2, 5. SciPy's rvs with RandomState(7) is compared
  // for exact equality with the grouped path fed the uniforms of a second RandomState(7).
  py::object np = globals("np");
  const double bounds[][2] = {{-3.0, -1.0}, {-0.5, 0.7},   {0.2, 2.5}, {-8.0, 8.0},
                              {1e-3, 2e-3}, {-2.0, -1e-9}, {0.0, 0.5}, {-40.0, -38.0}};
  Bins stats;
  for (const auto& bound : bounds) {
    stats.low.push_back(bound[0]);
    stats.high.push_back(bound[1]);
    // Means and spreads differ per bin: the bin (-3, -1) gets mean -28.5 and standard deviation
    // 1.25.
    stats.means.push_back(10.0 * bound[0] + 1.5);
    stats.stds.push_back(0.25 + std::abs(bound[1]));
  }
  std::vector<long> bins;
  Values a, b, loc, scale;
  for (int repeat = 0; repeat < 8; ++repeat) {
    for (int k = 0; k < 8; ++k) {
      const long bin = (k * 3 + repeat) % 8;
      bins.push_back(bin);
      a.push_back(stats.low[bin]);
      b.push_back(stats.high[bin]);
      loc.push_back(stats.means[bin]);
      scale.push_back(stats.stds[bin]);
    }
  }
  py::object state_cls = np.attr("random").attr("RandomState");
  py::object expected =
      globals("truncnorm")
          .attr("rvs")(to_array(a), to_array(b), py::arg("loc") = to_array(loc),
                       py::arg("scale") = to_array(scale), py::arg("random_state") = state_cls(7));
  const Values uniform =
      from_array(state_cls(7).attr("uniform")(py::arg("size") = py::make_tuple(bins.size())));
  const Values got = scaled(grouped_ppf(uniform, bins, stats), scale, loc);
  return np.attr("array_equal")(expected, to_array(got)).cast<bool>();
}

// Whether the grouped draw is SciPy's here (another SciPy may compute otherwise, or lack the
// helpers used), checked once per process.
bool grouped_draw_matches() {
  // Cached for the process. An ordinary exception counts as a mismatch, while an interrupt or exit
  // request propagates and leaves the cache empty, so the check runs again on the next call.
  static std::optional<bool> matches;
  if (matches) return *matches;
  try {
    matches = draws_agree();
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    matches = false;
  }
  return *matches;
}

// A Python int (not a bool) that fits a long long.
std::optional<long long> plain_int(py::handle value) { return python_int(value, false); }

// A statistic that is a non-empty list of finite Python floats and ints (ints below 2^53):
// NumPy's arithmetic on the array LIME makes of it is its arithmetic on these float64 values.
std::optional<Values> bin_values(py::handle mapping, py::handle key) {
  // The statistics must be a dictionary. A missing key gives nothing, and a lookup error raises.
  // [0.5, 3] gives [0.5, 3.0], while a bool, a non-finite value, an int of 2^53 or more in
  // magnitude, a non-list or an empty list gives nothing; below 2^53 an int converts to float64
  // exactly.
  if (!PyDict_Check(mapping.ptr())) return std::nullopt;
  PyObject* list = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
  if (!list) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  if (!PyList_Check(list) || PyList_GET_SIZE(list) == 0) return std::nullopt;
  Values out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    double value;
    if (PyFloat_Check(item)) {
      value = PyFloat_AS_DOUBLE(item);
    } else if (PyLong_Check(item) && !PyBool_Check(item)) {
      const std::optional<long long> whole = plain_int(item);
      if (!whole || std::llabs(*whole) >= (1LL << 53)) return std::nullopt;
      value = static_cast<double>(*whole);
    } else {
      return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    out.push_back(value);
  }
  return out;
}

// One continuous feature: its column, its samples' bins (LIME's astype(int)) and statistics.
struct FeaturePlan {
  // The statistics' own key for the feature, and the data column it names.
  py::object key;
  py::ssize_t column = 0;
  std::vector<long> codes;
  Bins bins;
};

// The plan for every feature, or nothing when anything is outside what the grouped draw takes
// (then LIME's own method runs and raises or draws as it does).
std::optional<std::vector<FeaturePlan>> plan(py::handle discretizer,
                                             const py::array_t<double>& data) {
  // Every key of `means` must be an int naming a column of the data, with four equally long lists
  // of statistics, positive spreads and ordered standardised bounds. Any failure gives nothing,
  // and undiscretize then uses LIME's method.
  py::object means = discretizer.attr("means");
  if (!PyDict_Check(means.ptr())) return std::nullopt;
  py::object stds = discretizer.attr("stds");
  py::object mins = discretizer.attr("mins");
  py::object maxs = discretizer.attr("maxs");
  const auto rows = data.unchecked<2>();
  std::vector<FeaturePlan> out;
  for (py::handle key : means) {
    const std::optional<long long> index = plain_int(key);
    if (!index || *index < 0 || *index >= rows.shape(1)) return std::nullopt;
    auto mean = bin_values(means, key), spread = bin_values(stds, key);
    auto low = bin_values(mins, key), high = bin_values(maxs, key);
    if (!mean || !spread || !low || !high) return std::nullopt;
    const size_t count = mean->size();
    if (spread->size() != count || low->size() != count || high->size() != count)
      return std::nullopt;
    FeaturePlan feature;
    feature.key = borrow(key);
    feature.column = static_cast<py::ssize_t>(*index);
    Bins& bins = feature.bins;
    for (size_t k = 0; k < count; ++k) {
      // A zero, negative or NaN spread is refused before it is divided by.
      if (!((*spread)[k] > 0.0)) return std::nullopt;
      bins.low.push_back(((*low)[k] - (*mean)[k]) / (*spread)[k]);
      bins.high.push_back(((*high)[k] - (*mean)[k]) / (*spread)[k]);
      // Inverted bounds make SciPy raise: LIME's own call shows that.
      if (!(bins.low[k] <= bins.high[k])) return std::nullopt;
    }
    bins.means = std::move(*mean);
    bins.stds = std::move(*spread);
    for (py::ssize_t i = 0; i < rows.shape(0); ++i) {
      const double value = rows(i, feature.column);
      // Truncation toward zero lands in [0, count) exactly for these.
      if (!(value > -1.0 && value < static_cast<double>(count))) return std::nullopt;
      feature.codes.push_back(static_cast<long>(value));
    }
    out.push_back(std::move(feature));
  }
  return out;
}

py::object undiscretize(py::object discretizer, py::object data) {
  // Called through the class, because the instance attribute installed by use_grouped_undiscretize
  // would otherwise call this function again.
  auto lime_own = [&] { return py::type::of(discretizer).attr("undiscretize")(discretizer, data); };
  // Data that is not two-dimensional float64, or a SciPy whose draws differ from the grouped ones,
  // goes to LIME's method.
  if (!py::isinstance<py::array_t<double>>(data) ||
      py::reinterpret_borrow<py::array>(data).ndim() != 2 || !grouped_draw_matches())
    return lime_own();
  std::optional<std::vector<FeaturePlan>> features;
  try {
    // An ordinary exception while planning leaves `features` empty and so hands the call to LIME,
    // which raises or draws as it does.
    features = plan(discretizer, py::reinterpret_borrow<py::array_t<double>>(data));
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
  }
  if (!features) return lime_own();
  py::object random_state = discretizer.attr("random_state");
  // Works on a copy, so the caller's sample array is not changed.
  auto ret = py::reinterpret_steal<py::array_t<double>>(data.attr("copy")().release());
  auto out = ret.mutable_unchecked<2>();
  // Features are drawn one after another in the order of the `means` dictionary, each taking one
  // uniform per drawn sample from the discretizer's random state.
  for (const FeaturePlan& feature : *features) {
    const Bins& bins = feature.bins;
    // LIME keeps the standardised lower bound where a bin has no width, and draws elsewhere.
    std::vector<size_t> drawn_at;
    std::vector<long> drawn_bins;
    Values scale, loc;
    for (size_t i = 0; i < feature.codes.size(); ++i) {
      const long bin = feature.codes[i];
      out(i, feature.column) = bins.low[bin];
      if (bins.low[bin] == bins.high[bin]) continue;
      drawn_at.push_back(i);
      drawn_bins.push_back(bin);
      scale.push_back(bins.stds[bin]);
      loc.push_back(bins.means[bin]);
    }
    if (drawn_at.empty()) continue;
    const Values uniform =
        from_array(random_state.attr("uniform")(py::arg("size") = py::make_tuple(drawn_at.size())));
    // A random state that returns a different number of draws than asked for raises instead of
    // misplacing values.
    if (uniform.size() != drawn_at.size())
      vmp::raise_value_error("the random state drew " + std::to_string(uniform.size()) +
                             " uniform values for " + std::to_string(drawn_at.size()) + " samples");
    const Values values = scaled(grouped_ppf(uniform, drawn_bins, bins), scale, loc);
    for (size_t j = 0; j < drawn_at.size(); ++j) out(drawn_at[j], feature.column) = values[j];
  }
  return std::move(ret);
}

// Only a discretizer of exactly StatsDiscretizer type whose undiscretize and
// get_undiscretize_values are still BaseDiscretizer's gets the grouped form. It is bound on this
// instance with MethodType, so the class and every other instance keep LIME's method.
void use_grouped_undiscretize(py::object lime_explainer) {
  py::object discretizer = py::getattr(lime_explainer, "discretizer", py::none());
  if (discretizer.is_none()) return;
  if (!py::type::of(discretizer).is(globals("StatsDiscretizer"))) return;
  // Only LIME's own undiscretize and draw are replaced, not a patched or subclassed one.
  py::object base = globals("BaseDiscretizer");
  py::object cls = py::type::of(discretizer);
  if (!cls.attr("undiscretize").is(base.attr("undiscretize")) ||
      !cls.attr("get_undiscretize_values").is(base.attr("get_undiscretize_values")))
    return;
  // The Python function wrapping undiscretize is built once and kept for the process; each
  // installation only binds it to a discretizer.
  static PyObject* fn =
      py::cpp_function(&undiscretize, py::name("undiscretize"), py::arg("self"), py::arg("data"))
          .release()
          .ptr();
  discretizer.attr("undiscretize") = globals("MethodType")(py::handle(fn), discretizer);
}

// ---------------------------------------------------------------------------------------
// Module

void bind_imports(py::module_& m) {
  // Each name is bound onto this module, where globals finds it at call time.
  vmp::bind_module(m, "json", "json");
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_names(m, "types", {"MethodType"});
  vmp::bind_names(m, "scipy.special", {"ndtri_exp"});
  // SciPy's own helpers of truncnorm, so that a sample's steps are the ones LIME's call takes.
  vmp::bind_names(m, "scipy.stats", {"truncnorm"});
  // SciPy's private helpers of truncnorm, used by grouped_ppf; draws_agree checks at run time that
  // they still give SciPy's draws.
  vmp::bind_names(m, "scipy.stats._continuous_distns", {"_log_gauss_mass", "_norm_logcdf"});
  vmp::bind_names(m, "sklearn.preprocessing", {"LabelEncoder"});
  vmp::bind_names(m, "lime.lime_tabular", {"LimeTabularExplainer"});
  vmp::bind_names(m, "lime.lime_base", {"LimeBase"});
  vmp::bind_names(m, "lime.discretize", {"BaseDiscretizer", "StatsDiscretizer"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.constants",
                  {"InputDataType", "ProblemType", "ExplainabilityMetricType"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.constants",
                  {"LimeFeatureSelection"});
  vmp::bind_names(
      m, "vantel_metrics_plugin.metrics.explainability.entity.explain_response",
      {"Error", "ErrorTarget", "LimeExplanation", "LimeExplanationSchema", "Prediction"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.explainers.base_explainer",
                  {"BaseExplainer"});
  vmp::bind_names(m,
                  "vantel_metrics_plugin.metrics.explainability.explainers."
                  "lime.feature_condition_parser",
                  {"FeatureConditionParser"});
}

void define_explainer(py::module_& m) {
  // The explainer's base class is read from the module, so bind_imports must have run first. The
  // properties store their values in the instance dictionary under underscored keys and apply
  // their defaults in the setters.
  vmp::ClassBuilder(m, kExplainerCls, py::make_tuple(m.attr("BaseExplainer")))
      .attr("__doc__", py::str("Class to compute lime explanation for structured data."))
      .method("__init__", &explainer_init, py::arg("explain_config"))
      .method("is_supported", &is_supported)
      .method("initialize", &initialize)
      .property(
          "features_count", [](py::object self) { return dict_of(self)["_features_count"]; },
          &set_features_count)
      .property(
          "perturbations_count",
          [](py::object self) { return dict_of(self)["_perturbations_count"]; },
          &set_perturbations_count)
      .property(
          "sample_around_instance",
          [](py::object self) { return dict_of(self)["_sample_around_instance"]; },
          [](py::object self, py::object v) {
            // Unlike discretize_continuous and is_scoring_available, sampling around the instance
            // defaults to False.
            set_flag(self, "_sample_around_instance", v, false);
          })
      .property(
          "discretize_continuous",
          [](py::object self) { return dict_of(self)["_discretize_continuous"]; },
          [](py::object self, py::object v) { set_flag(self, "_discretize_continuous", v, true); })
      .property(
          "feature_selection", [](py::object self) { return dict_of(self)["_feature_selection"]; },
          &set_feature_selection)
      .property(
          "is_scoring_available",
          [](py::object self) { return dict_of(self)["_is_scoring_available"]; },
          [](py::object self, py::object v) { set_flag(self, "_is_scoring_available", v, true); })
      .private_method("validate_and_get_stats", &validate_and_get_stats)
      .method("explain_data", &explain_data, py::arg("data"), py::arg("scoring_fn"))
      .private_method("explain_row", &explain_row, py::arg("data_row"))
      .private_method("get_regression_explanation", &get_regression_explanation,
                      py::arg("data_row"))
      .private_method("get_classification_explanation", &get_classification_explanation,
                      py::arg("data_row"))
      .private_method("get_lime_explainer", &get_lime_explainer, py::arg("mode"))
      .private_method("scoring_fn", &scoring_fn, py::arg("data"))
      .private_method("convert_data", &convert_data, py::arg("data"))
      .private_method("set_possible_predictions", &set_possible_predictions, py::arg("predictions"))
      .private_method("set_label_map", &set_label_map, py::arg("predictions"),
                      py::arg("probabilities"))
      .private_method("get_positive_features", &get_positive_features, py::arg("lime_response"),
                      py::arg("data_row"))
      .private_method("get_explanation_features", &get_explanation_features,
                      py::arg("lime_predictions"))
      .private_method("prepare_data", &prepare_data, py::arg("data"))
      .private_method("get_labels", &get_labels, py::arg("data_row"))
      .private_method("get_meta_values", &get_meta_values, py::arg("data_row"))
      .build();
}

void define_response(py::module_& m) {
  // The response computes its weighted features and predictions during construction, so building
  // one runs the whole conversion.
  vmp::ClassBuilder(m, kResponseCls)
      .attr(
          "__doc__",
          py::str(
              "Class representing the lime tabular response. It takes the raw lime explanation and "
              "convert to required format."))
      .method("__init__", &response_init, py::arg("lime_explanation"), py::arg("problem_type"),
              py::arg("features"), py::arg("categorical_features"), py::arg("numeric_features"),
              py::arg("prediction"), py::arg("possible_predictions"), py::arg("label_map"),
              py::arg("discretize_continuous"), py::arg("probability") = py::none(),
              py::arg("labels") = py::none())
      .method("negative_weights_dominate", &negative_weights_dominate)
      .private_method("get_weighted_features", &get_weighted_features)
      .private_method("get_label", &get_label)
      .private_method("get_updated_weighted_features", &get_updated_weighted_features,
                      py::arg("weighted_feature_list"))
      .private_method("validate_feature_weights", &validate_feature_weights,
                      py::arg("weighted_features"))
      .private_method("get_predictions", &get_predictions)
      .private_method("get_explanation_from_weighted_features",
                      &get_explanation_from_weighted_features)
      .private_method("get_others_label", &get_others_label)
      .build();
}

void define_lime_base(py::module_& m) {
  // The wrapper LIME instances receive as their `base` in use_surrogate_base.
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

}  // namespace

PYBIND11_MODULE(tabular_lime_explainer, m) {
  // Globals are bound first and the imports before the classes, because define_explainer reads
  // BaseExplainer from the module and the methods look up names through globals.
  globals.bind(m);
  bind_imports(m);
  define_explainer(m);
  define_response(m);
  define_lime_base(m);
}
