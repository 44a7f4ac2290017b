// Tabular LIME: the explainer (settings, statistics, data preparation, scoring adapter, row
// explanation) and the response that turns one LIME explanation into predictions.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "vmp/bind/lime/instance.hpp"
#include "vmp/bind/lime/modules.hpp"
#include "vmp/explainers.hpp"
#include "vmp/pyutil.hpp"

namespace vmp::lime {
namespace {

// These two names serve both for registering the classes and for building the mangled names of
// their private methods.
const char* const kExplainerCls = "TabularLimeExplainer";
const char* const kResponseCls = "LimeTabularResponse";

// Looks the private method up on self under the name vmp::mangled gives, the same name
// define_tabular_lime_explainer registers it under. Calls therefore go through normal attribute
// lookup.
py::object private_op(py::handle self, const char* cls, const char* op) {
  return self.attr(vmp::mangled(cls, op).c_str());
}
py::object explainer_op(py::handle self, const char* op) {
  return private_op(self, kExplainerCls, op);
}
py::object response_op(py::handle self, const char* op) {
  return private_op(self, kResponseCls, op);
}

// ProblemType members are compared by identity, so only the enum member itself counts as
// regression or binary, not an equal value.
py::object problem(const char* name) { return member(kSharedConstants, "ProblemType", name); }
bool is_regression(py::handle problem_type) { return problem_type.is(problem("REGRESSION")); }
py::object numpy() { return vmp::import("numpy"); }
py::object pandas() { return vmp::import("pandas"); }

// `frame[name] = values`. pandas takes a frame referenced only by its caller for a chained
// assignment and warns; the extra reference mirrors the one Python's own call holds.
void set_column(py::handle frame, py::handle name, py::handle values) {
  py::object extra = borrow(frame);
  if (PyObject_SetItem(extra.ptr(), name.ptr(), values.ptr()) != 0) throw py::error_already_set();
}

// The statistics keys that training_stats must provide; validate_and_get_stats names any that are
// missing and reads exactly these.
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
  // Construction is BaseExplainer's; LIME settings and statistics are read later by initialize.
  vmp::import_attr(kBaseExplainer, "BaseExplainer").attr("__init__")(self, explain_config);
}

// Supported only for structured input whose metric types include LIME.
bool is_supported(py::object self) {
  py::object config = self.attr("config");
  if (!py::object(config.attr("input_data_type"))
           .is(member(kSharedConstants, "InputDataType", "STRUCTURED")))
    return false;
  return contains(config.attr("metric_types"),
                  member(kSharedConstants, "ExplainabilityMetricType", "LIME"));
}

// Properties keep their values in the instance dict under underscored names; the getters read them
// from there.
py::object dict_of(py::handle self) { return self.attr("__dict__"); }

// Python's int(): numbers truncate toward zero, texts are parsed.
py::object to_int(py::handle value) { return builtin("int")(value); }

// A falsy value (None or 0) gives min(10, feature count); otherwise the count is |int(value)|
// capped at the feature count. Example: with 5 features, "-3" gives 3 and 20 gives 5.
void set_features_count(py::object self, py::object value) {
  py::int_ n = py::len(self.attr("config").attr("features"));
  py::object count;
  if (!truthy(value)) {
    count = builtin("min")(10, n);
  } else {
    count = builtin("min")(builtin("abs")(to_int(value)), n);
  }
  dict_of(self)["_features_count"] = count;
}

// Falsy gives 5000 samples; otherwise the absolute int, so -200 gives 200.
void set_perturbations_count(py::object self, py::object value) {
  dict_of(self)["_perturbations_count"] =
      truthy(value) ? builtin("abs")(to_int(value)) : py::int_(5000);
}

// None takes the default; any other value is stored by its truthiness, so 0 gives False.
void set_flag(py::object self, const char* name, py::object value, bool default_value) {
  dict_of(self)[name] = py::bool_(value.is_none() ? default_value : truthy(value));
}

// None becomes "lasso_path". Any value that is not one of LimeFeatureSelection's member values
// raises and lists the valid ones. The member itself is stored, and get_lime_explainer later reads
// its value.
void set_feature_selection(py::object self, py::object value) {
  py::object cls = vmp::import_attr(kEntityConstants, "LimeFeatureSelection");
  if (value.is_none()) value = py::str("lasso_path");
  py::list values;
  for (py::handle m : cls) values.append(m.attr("value"));
  if (!contains(values, value))
    vmp::raise_value_error("The feature selection value " + vmp::str(value) +
                           " is invalid. Valid types are " + vmp::str(py::repr(values)));
  dict_of(self)["_feature_selection"] = cls(value);
}

// Raises when required keys are missing, checks their values, then adds cat_cols_encoding_map and
// cleans class_labels on the returned stats.
py::object validate_and_get_stats(py::object self) {
  py::object config = self.attr("config");
  py::object training_stats = config.attr("training_stats");
  vmp::StatisticsKeys keys = vmp::statistics_keys(training_stats, kRequiredStats);
  py::list &required = keys.required, &provided = keys.provided, &missing = keys.missing;
  if (!missing.empty())
    vmp::raise_value_error(
        "The training statistics does not have mandatory attributes. Missing attributes are " +
        vmp::str(py::repr(missing)) + ". Provided attributes: " + vmp::str(py::repr(provided)) +
        ", Required attributes: " + vmp::str(py::repr(required)));
  vmp::check_statistics_values(training_stats, required);
  py::object stats = config.attr("get_stats")(required);
  py::object features = config.attr("features");
  py::object schema = config.attr("features_schema");
  py::dict encoding;
  py::object mapping = stats["categorical_columns_encoding_mapping"];
  for (py::handle key : mapping) {
    py::object values = mapping[key];
    py::object type_word = get(schema, vmp::str(features[key]).c_str());
    // A feature whose schema type is "boolean" or "bool" gets its category texts turned into
    // flags. Example: ["True", "false"] becomes [True, False]. This needs the values to be texts,
    // since lower() is called on each.
    bool boolean = truthy(type_word) &&
                   (type_word.equal(py::str("boolean")) || type_word.equal(py::str("bool")));
    if (boolean) {
      py::list flags;
      for (py::handle v : values) flags.append(py::bool_(v.attr("lower")().equal(py::str("true"))));
      encoding[key] = numpy().attr("array")(flags);
    } else {
      encoding[key] = numpy().attr("array")(values);
    }
  }
  stats["cat_cols_encoding_map"] = encoding;
  py::object labels = stats["class_labels"];
  // Text labels are stripped and every label goes into a set, so duplicates collapse and the
  // original order is lost.
  if (truthy(labels)) {
    py::set trimmed;
    for (py::handle label : labels)
      trimmed.add(PyUnicode_Check(label.ptr()) ? label.attr("strip")() : borrow(label));
    stats["class_labels"] = trimmed;
  }
  return stats;
}

// The setattr calls below go through the property setters, so missing LIME parameters (None) get
// the setters' defaults. features_count needs config.features, so config must already be set.
void initialize(py::object self) {
  py::setattr(self, "possible_predictions", py::list());
  py::setattr(self, "label_map", py::dict());
  py::object config = self.attr("config");
  py::object lime = get(config.attr("parameters"), "lime");
  if (!truthy(lime)) lime = py::dict();
  py::setattr(self, "features_count", get(lime, "features_count"));
  py::setattr(self, "perturbations_count", get(lime, "perturbations_count"));
  py::setattr(self, "sample_around_instance", get(lime, "sample_around_instance"));
  py::setattr(self, "discretize_continuous", get(lime, "discretize_continuous"));
  py::setattr(self, "kernel_width", get(lime, "kernel_width"));
  py::setattr(self, "feature_selection", get(lime, "feature_selection"));
  py::setattr(self, "is_scoring_available", get(lime, "is_scoring_available"));
  py::object stats = explainer_op(self, "validate_and_get_stats")();
  // The training_data_stats mapping handed to LIME's tabular explainer, built from the d_
  // statistics.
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
  py::setattr(self, "feature_names", numpy().attr("array")(features));
  // The position of each categorical feature in the feature list; list.index raises if a
  // categorical name is not among the features.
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
  // Example: True gives "True" and "true"; 3.0 gives "3.0" and "3". A float that is non-finite,
  // has a fraction, or has magnitude 1e15 or more gives only its str.
  std::vector<std::string> out{vmp::str(value)};
  py::object np_ = numpy();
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

// Uses the counts' own membership test on each text form; the first match decides.
bool matches_text_key(py::handle value, py::handle counts) {
  for (const auto& form : text_forms(value))
    if (counts.attr("__contains__")(py::str(form)).cast<bool>()) return true;
  return false;
}

// Texts and None count as categories only when they are keys themselves; they get no text-form
// matching.
bool is_category(py::handle value, py::handle counts) {
  if (contains(counts, value)) return true;
  // Keys read back from JSON are texts: compare a non-text record value by its text.
  if (PyUnicode_Check(value.ptr()) || value.is_none()) return false;
  return matches_text_key(value, counts);
}

// Needs counts to be a dict. The strict `<` keeps the first key in dict order among equal counts,
// and an empty dict raises.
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

// Keeps features, the prediction column, the probability column for non-regression problems and
// any meta fields, in that order. It works on a copy, so the caller's frame is unchanged.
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
    // Only the first value's exact type is checked: if it is a str, every value of the column is
    // parsed with json.loads.
    py::object first = df[prob_col].attr("iloc")[py::int_(0)];
    if (Py_TYPE(first.ptr()) == &PyUnicode_Type)
      set_column(df, prob_col, df[prob_col].attr("apply")(vmp::import_attr("json", "loads")));
  }

  py::object categorical = config.attr("categorical_features");
  py::object counts_map = self.attr("categorical_counts");
  py::object maxs = self.attr("maxs");
  py::object encoding_map = self.attr("cat_cols_encoding_map");
  // i is the feature's position; categorical_counts, maxs and the encoding map are all keyed by
  // that integer position.
  int i = 0;
  for (py::handle f : features) {
    py::list to_replace;
    // NaN is always among the values replaced. For a categorical feature, values outside its
    // counts are replaced too, with the least frequent category. For a numeric feature, NaN
    // becomes the training maximum when one exists; otherwise the column is left as it is.
    to_replace.append(numpy().attr("nan"));
    py::object replacement;
    if (contains(categorical, f)) {
      py::object counts = counts_map[py::int_(i)];
      for (py::handle v : df[f].attr("unique")())
        if (!is_category(v, counts)) to_replace.append(v);
      replacement = least_frequent(counts);
      // A text key stands for the category value whose text it is.
      py::object categories = py::none();
      if (!encoding_map.is_none() && contains(encoding_map, py::int_(i)))
        categories = encoding_map[py::int_(i)];
      // Example: a least frequent key "3" with categories [1.0, 3.0] becomes 3.0, because
      // text_forms(3.0) includes "3", so the replacement matches the category the encoder is
      // fitted on.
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
      replacement = py::none();
      if (contains(maxs, py::int_(i))) replacement = maxs[py::int_(i)];
    }
    if (!replacement.is_none()) set_column(df, f, df[f].attr("replace")(to_replace, replacement));
    ++i;
  }

  // One LabelEncoder per encoded feature, fitted on its categories, turns the column into integer
  // codes. transform raises on any value outside those categories. The encoders are kept for
  // decode in convert_data and for get_positive_features.
  py::dict encoders;
  py::object label_encoder = vmp::import_attr("sklearn.preprocessing", "LabelEncoder");
  py::object feature_list = builtin("list")(features);
  for (auto item : py::reinterpret_borrow<py::dict>(encoding_map)) {
    py::object encoder = label_encoder();
    encoder.attr("fit")(item.second);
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
  py::object np_ = numpy();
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
  return classes[values];
}

// Numeric features whose schema type is integral: their values reach the scoring function as
// integers.
bool is_integral_feature(py::handle schema, py::handle f) {
  py::object type_word = get(schema, vmp::str(f).c_str());
  if (!truthy(type_word)) return false;
  std::string t = vmp::str(type_word.attr("lower")());
  return t.find("int") != std::string::npos || t.find("long") != std::string::npos;
}

// Turns LIME's numeric samples back into a frame for the scoring function: categorical columns are
// cast to int, which truncates float codes, and decoded, and integral numeric columns are cast to
// int.
py::object convert_data(py::object self, py::object data) {
  py::object config = self.attr("config");
  py::object features = config.attr("features");
  py::object encoders = self.attr("cat_col_encoders");
  py::object categorical = config.attr("categorical_features");
  py::object numeric = config.attr("numeric_features");
  py::object schema = config.attr("features_schema");
  py::object int_type = builtin("int");
  py::object values = numpy().attr("asarray")(data);
  py::list names = builtin("list")(features);
  // The fast path needs distinct feature names and one column per feature in a 2-D array. Anything
  // else takes the general path below, which builds the frame first and then replaces its columns.
  const bool distinct = py::len(builtin("set")(names)) == py::len(names);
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
    return pandas().attr("DataFrame")(columns);
  }
  py::object df = pandas().attr("DataFrame")(data, py::arg("columns") = features);
  for (py::handle f : categorical)
    set_column(df, f, decode(encoders[f], df[f].attr("astype")(int_type)));
  for (py::handle f : numeric)
    if (is_integral_feature(schema, f)) set_column(df, f, df[f].attr("astype")(int_type));
  return df;
}

// The predict_fn given to LIME. The scoring result must unpack into exactly two items. Regression
// returns the predictions. Classification first records possible predictions and the label map,
// then returns the probabilities.
py::object scoring_fn(py::object self, py::object data) {
  py::object result =
      self.attr("scoring_fn")(explainer_op(self, "convert_data")(data), self.attr("meta_values"));
  py::object it = builtin("iter")(result);
  py::list items = builtin("list")(it);
  if (items.size() != 2)
    vmp::raise_value_error(
        "The scoring function must return two items (predictions, probabilities), got " +
        std::to_string(items.size()));
  py::object predictions = items[0];
  if (!predictions.is_none()) predictions = numpy().attr("array")(predictions);
  py::object probabilities = numpy().attr("array")(items[1]);
  py::object problem_type = self.attr("config").attr("problem_type");
  if (is_regression(problem_type)) return predictions;
  // Without predictions, the argmax column index of each probability row stands in as the
  // prediction.
  if (predictions.is_none())
    predictions = numpy().attr("argmax")(probabilities, py::arg("axis") = 1);
  explainer_op(self, "set_possible_predictions")(predictions);
  explainer_op(self, "set_label_map")(predictions, probabilities);
  return probabilities;
}

// `np.unique(np.array(kept))`. Texts are the common case: their distinct values alone give the
// same array (same width), found by hashing rather than by sorting every sample.
py::object unique_of(const py::list& kept) {
  // An empty list is not treated as texts, so it goes to np.unique on an empty array.
  bool texts = py::len(kept) > 0;
  for (py::handle v : kept) texts = texts && PyUnicode_Check(v.ptr());
  if (texts) {
    py::object as_objects = numpy().attr("array")(kept, py::arg("dtype") = "object");
    py::object distinct = pandas().attr("unique")(as_objects);
    return numpy().attr("unique")(numpy().attr("array")(distinct.attr("tolist")()));
  }
  return numpy().attr("unique")(numpy().attr("array")(kept));
}

// The distinct texts of a one-dimensional object array, Nones left out; empty when some other
// value (or no text) is there. Read off the array's slots: scoring returns thousands of
// predictions and a few labels.
py::list distinct_texts(py::handle predictions) {
  py::list distinct;
  if (!py::isinstance<py::array>(predictions)) return distinct;
  auto values = py::reinterpret_borrow<py::array>(predictions);
  if (values.dtype().kind() != 'O' || values.ndim() != 1) return distinct;
  py::set seen;
  const char* slot = static_cast<const char*>(values.data());
  PyObject* last = nullptr;
  // Keeps first-appearance order. The `last` pointer skips runs of the same object without a set
  // lookup, and a null slot (an uninitialised object array) gives the empty result.
  for (py::ssize_t i = 0; i < values.shape(0); ++i, slot += values.strides(0)) {
    PyObject* value = *reinterpret_cast<PyObject* const*>(slot);
    if (!value) return py::list();
    if (value == Py_None || value == last) continue;
    if (!PyUnicode_Check(value)) return py::list();
    last = value;
    const int known = PySet_Contains(seen.ptr(), value);
    if (known < 0) throw py::error_already_set();
    if (known) continue;
    if (PySet_Add(seen.ptr(), value) != 0) throw py::error_already_set();
    distinct.append(value);
  }
  return distinct;
}

// In a binary problem, fewer than two distinct predictions among the samples falls back to the
// training class labels. Example: every perturbed sample predicted "yes" gives class_labels.
void set_possible_predictions(py::object self, py::object predictions) {
  py::list texts = distinct_texts(predictions);
  py::object possible;
  if (!texts.empty()) {
    possible = numpy().attr("unique")(numpy().attr("array")(texts));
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

// Maps each prediction value to the column of its row's single highest probability; later rows
// overwrite earlier ones. Tied rows are skipped, and so are mismatched lengths or missing
// predictions.
void set_label_map(py::object self, py::object predictions, py::object probabilities) {
  if (predictions.is_none() || py::len(predictions) != py::len(probabilities)) return;
  py::dict label_map = self.attr("label_map");
  py::list preds = predictions.attr("tolist")();
  py::object np_ = numpy();
  bool numeric =
      py::isinstance(probabilities, np_.attr("ndarray")) &&
      probabilities.attr("ndim").cast<int>() == 2 &&
      np_.attr("issubdtype")(probabilities.attr("dtype"), np_.attr("number")).cast<bool>();
  if (numeric) {
    auto arr =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(probabilities);
    auto view = arr.unchecked<2>();
    const long cols = arr.shape(1);
    if (cols == 0) return;
    // The column indexes are created once as Python ints and reused as dict values for every row.
    std::vector<py::int_> positions;
    for (long j = 0; j < cols; ++j) positions.emplace_back(j);
    // The few labels recur as the same objects: a key object already stored with the same
    // position needs no new store.
    std::vector<std::pair<PyObject*, long>> stored;
    for (long r = 0; r < arr.shape(0); ++r) {
      long idx = unique_argmax([&](long j) { return view(r, j); }, cols);
      if (idx < 0) continue;
      // Raises the same error that indexing past the end of the predictions list would.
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
  // The general path for non-numeric or non-2-D probabilities: rows that are None or empty are
  // skipped, and a maximum matched by more than one entry stores nothing.
  size_t r = 0;
  for (py::handle row : probabilities) {
    py::object pred = preds[r++];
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

// Gives None without meta fields; otherwise a one-row frame of the row's meta values, which
// scoring_fn passes along with every scoring call.
py::object get_meta_values(py::object self, py::object data_row) {
  py::object meta = self.attr("config").attr("meta_fields");
  if (!truthy(meta)) return py::none();
  py::list values;
  for (py::handle f : meta) values.append(data_row[f]);
  py::list rows;
  rows.append(values);
  return pandas().attr("DataFrame")(rows, py::arg("columns") = builtin("list")(meta));
}

// Every index equal to the maximum becomes a label. Example: [0.3, 0.7] gives [1], while [0.5,
// 0.5] gives [0, 1].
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

py::object explain_data(py::object self, py::object data, py::object scoring) {
  py::list result;
  // The scoring function is stored on self because scoring_fn and get_positive_features read it
  // there; each prepared row is then explained as a record dict.
  py::setattr(self, "scoring_fn", scoring);
  py::dict kw;
  kw["data"] = data;
  py::object prepared = vmp::call(explainer_op(self, "prepare_data"), py::tuple(), kw);
  py::object explain_row = explainer_op(self, "explain_row");
  for (py::handle row : prepared.attr("to_dict")(py::arg("orient") = "records"))
    result.append(explain_row(row));
  return result;
}

// Any Exception from a row becomes an error explanation carrying the message, so the other rows
// still get theirs. Interrupts and exit requests propagate. Either way the result is the schema's
// dump.
py::object explain_row(py::object self, py::object data_row) {
  py::object response_mod = vmp::import(kExplainResponse);
  py::object explanation;
  try {
    py::dict kw;
    kw["data_row"] = data_row;
    py::setattr(self, "meta_values",
                vmp::call(explainer_op(self, "get_meta_values"), py::tuple(), kw));
    py::object problem_type = self.attr("config").attr("problem_type");
    py::object response = vmp::call(
        explainer_op(self, is_regression(problem_type) ? "get_regression_explanation"
                                                       : "get_classification_explanation"),
        py::tuple(), kw);
    explanation =
        response_mod.attr("LimeExplanation")(py::arg("predictions") = response.attr("predictions"));
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    std::string text = vmp::str(e.value());
    py::object target = response_mod.attr("ErrorTarget")(
        "field", member(kSharedConstants, "ExplainabilityMetricType", "LIME").attr("value"));
    py::list vals;
    vals.append(text);
    py::object error = response_mod.attr("Error")(
        py::arg("code") = "KRVES1001E",
        py::arg("message") = fill("There was an error while computing the explanation. {0}", text),
        py::arg("target") = target, py::arg("vals") = vals);
    explanation = response_mod.attr("LimeExplanation")(py::arg("error") = error);
  }
  return response_mod.attr("LimeExplanationSchema")().attr("dump")(explanation);
}

// The one row of zeros only fixes the feature count; LIME takes its statistics from
// training_data_stats. The fixed seed 10 makes every explainer built here sample the same way, and
// both C++ replacements are installed on each new explainer.
py::object get_lime_explainer(py::object self, py::object mode) {
  py::object config = self.attr("config");
  py::list zeros;
  for (size_t i = 0; i < py::len(config.attr("features")); ++i) zeros.append(0.0);
  py::list rows;
  rows.append(zeros);
  py::dict kw;
  kw["training_data"] = numpy().attr("array")(rows);
  kw["feature_names"] = self.attr("feature_names");
  kw["categorical_features"] = self.attr("cat_col_indexes");
  kw["categorical_names"] = self.attr("cat_cols_encoding_map");
  kw["mode"] = mode;
  kw["random_state"] = 10;
  kw["training_data_stats"] = self.attr("lime_stats");
  kw["discretize_continuous"] = self.attr("discretize_continuous");
  kw["sample_around_instance"] = self.attr("sample_around_instance");
  kw["kernel_width"] = self.attr("kernel_width");
  kw["feature_selection"] = self.attr("feature_selection").attr("value");
  py::object explainer =
      vmp::call(vmp::import_attr("lime.lime_tabular", "LimeTabularExplainer"), py::tuple(), kw);
  use_surrogate_base(explainer);
  use_grouped_undiscretize(explainer);
  return explainer;
}

// The row's feature values, in the order of config.features.
py::object row_vector(py::object self, py::object data_row) {
  py::list values;
  for (py::handle f : self.attr("config").attr("features")) values.append(data_row[f]);
  return numpy().attr("asarray")(values);
}

// labels and model_regressor are passed only when given, so LIME's own defaults apply otherwise.
py::object explain_instance(py::object explainer, py::object self, py::object row,
                            py::object labels, py::object model_regressor) {
  py::dict kw;
  kw["data_row"] = row;
  kw["predict_fn"] = explainer_op(self, "scoring_fn");
  kw["num_features"] = self.attr("features_count");
  kw["num_samples"] = self.attr("perturbations_count");
  if (!labels.is_none()) kw["labels"] = labels;
  if (!model_regressor.is_none()) kw["model_regressor"] = model_regressor;
  return vmp::call(explainer.attr("explain_instance"), py::tuple(), kw);
}

// The prediction and, for classification, the probability are read with get, so a missing column
// gives None.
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
  return vmp::call(vmp::import_attr(kTabularLime, kResponseCls), py::tuple(), kw);
}

py::object get_classification_explanation(py::object self, py::object data_row) {
  py::object get_explainer = explainer_op(self, "get_lime_explainer");
  py::object explainer = get_explainer("classification");
  py::object row = row_vector(self, data_row);
  py::object labels = explainer_op(self, "get_labels")(data_row);
  py::object lime_exp = explain_instance(explainer, self, row, labels, py::none());
  py::object response = build_response(self, data_row, lime_exp, true, labels);
  // When negative weights outweigh positive ones, a second explainer with the same seed is run
  // with PositiveDominantRegressor, and its explanation replaces the first.
  if (truthy(response.attr("negative_weights_dominate")())) {
    py::object second = get_explainer("classification");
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

py::object get_regression_explanation(py::object self, py::object data_row) {
  py::object explainer = explainer_op(self, "get_lime_explainer")("regression");
  py::object row = row_vector(self, data_row);
  py::object lime_exp = explain_instance(explainer, self, row, py::none(), py::none());
  py::object response = build_response(self, data_row, lime_exp, false, py::none());
  // Only with scoring available: each feature's weight keeps its magnitude, and its sign is set by
  // whether nudging that feature raised the model's prediction.
  if (truthy(self.attr("is_scoring_available")) &&
      truthy(response.attr("negative_weights_dominate")())) {
    py::dict kw;
    kw["lime_response"] = response;
    kw["data_row"] = row;
    py::object positive = vmp::call(explainer_op(self, "get_positive_features"), py::tuple(), kw);
    py::object abs_ = builtin("abs");
    for (py::handle prediction : response.attr("predictions")) {
      py::object features = prediction.attr("explanation_features");
      if (!truthy(features)) continue;
      for (py::handle fo : features) {
        py::object magnitude = abs_(fo.attr("weight"));
        py::setattr(fo, "weight",
                    contains(positive, fo.attr("feature_name")) ? magnitude : -magnitude);
      }
    }
  }
  return response;
}

// For each feature of the first explained prediction, nudges a copy of the row and scores all
// copies in one call. A feature counts as positive when its copy's prediction exceeds the
// response's prediction.
py::list get_positive_features(py::object self, py::object lime_response, py::object data_row) {
  py::object config = self.attr("config");
  py::list names =
      explainer_op(self, "get_explanation_features")(lime_response.attr("predictions"));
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
      // The first category, in the statistics' order, that differs from the row's decoded value; a
      // feature with only one category raises.
      for (py::handle c : builtin("list")(self.attr("cat_cols_encoding_map")[index])) {
        if (!c.equal(current)) {
          other = borrow(c);
          break;
        }
      }
      if (other.is_none())
        vmp::raise_value_error("The categorical feature " + vmp::str(name) +
                               " has no other category to compare.");
      py::list category;
      category.append(other);
      row[index] = encoder.attr("transform")(category)[py::int_(0)];
    } else {
      // Numeric nudge of a tenth of the training standard deviation. Example: std 2.0 adds 0.2.
      row[index] = py::object(row[index]) + py::object(stds[index]) * py::float_(0.1);
    }
    rows.append(row);
  }
  py::object prediction = lime_response.attr("prediction");
  py::list positive;
  if (rows.empty()) return positive;
  // Nudged rows reach the scoring function decoded, as LIME's own samples do.
  py::object frame = explainer_op(self, "convert_data")(numpy().attr("array")(rows));
  py::object result = self.attr("scoring_fn")(frame, self.attr("meta_values"));
  py::list items = builtin("list")(builtin("iter")(result));
  if (items.size() != 2)
    vmp::raise_value_error(
        "The scoring function must return two items (predictions, probabilities), got " +
        std::to_string(items.size()));
  py::object predictions = numpy().attr("asarray")(items[0]);
  for (size_t i = 0; i < names.size(); ++i) {
    py::object delta = py::object(predictions[py::int_(i)]) - prediction;
    if (delta > py::int_(0)) positive.append(names[i]);
  }
  return positive;
}

// Takes the feature names of the first prediction that has explanation features and ignores the
// rest.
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
  // The order matters: get_weighted_features reads labels, label_map and discretize_continuous,
  // and get_predictions reads weighted_features, so those must be set first.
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
  py::setattr(self, "weighted_features", response_op(self, "get_weighted_features")());
  py::setattr(self, "predictions", response_op(self, "get_predictions")());
}

py::object get_weighted_features(py::object self) {
  py::object exp = self.attr("lime_explanation");
  py::object weighted;
  if (is_regression(self.attr("problem_type"))) {
    weighted = exp.attr("as_list")();
  } else {
    py::object label = response_op(self, "get_label")();
    try {
      // LIME raises KeyError for a label it did not explain; that becomes a plain error naming the
      // label.
      weighted = exp.attr("as_list")(py::arg("label") = label);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError)) throw;
      raise_plain(fill("Could not find explanation for the label {0}", vmp::str(label)));
    }
  }
  weighted = response_op(self, "get_updated_weighted_features")(weighted);
  response_op(self, "validate_feature_weights")(weighted);
  return weighted;
}

py::object get_label(py::object self) {
  py::object labels = self.attr("labels");
  // A single label is used directly. Otherwise the predicted value's entry in the label map is
  // used, and failing that, the first label LIME explained.
  if (py::len(labels) == 1) return labels[py::int_(0)];
  py::object label_map = self.attr("label_map");
  py::object prediction = self.attr("prediction");
  if (contains(label_map, prediction)) return label_map[prediction];
  return self.attr("lime_explanation").attr("available_labels")()[py::int_(0)];
}

py::object get_updated_weighted_features(py::object self, py::object weighted_feature_list) {
  // When continuous features were not discretized, a numeric feature's weight is multiplied by the
  // instance's scaled value and the list is re-sorted by absolute weight, largest first. The
  // stable sort keeps ties in order. Example: weight 0.4 with scaled value -2 gives -0.8.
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

void validate_feature_weights(py::object, py::object weighted_features) {
  // Raises when every weight equals 0, which includes an empty list.
  for (py::handle pair : weighted_features)
    if (!py::object(pair[py::int_(1)]).equal(py::int_(0))) return;
  raise_plain(
      "Local explanation could not be generated. An attempt to learn the model behavior around the "
      "transaction "
      "did not provide any meaningful insights.");
}

py::list get_predictions(py::object self) {
  py::object response_mod = vmp::import(kExplainResponse);
  py::object prediction_cls = response_mod.attr("Prediction");
  py::list predictions;
  py::object features = response_op(self, "get_explanation_from_weighted_features")();
  py::object probability = self.attr("probability");
  py::object rounded = py::none();
  py::object round_ = builtin("round");
  // Example: a top probability of 0.876 is rounded to 0.88, and the "others" prediction gets
  // round(1 - 0.88, 2), which is 0.12.
  if (!probability.is_none() && py::len(probability) > 0) {
    py::object top = builtin("max")(probability);
    // NumPy's own rounding scales by 100 first and can round 0.995 up; Python's rounds the
    // exact binary value.
    if (py::isinstance(top, numpy().attr("floating"))) top = builtin("float")(top);
    rounded = round_(top, 2);
  }
  predictions.append(prediction_cls(py::arg("value") = self.attr("prediction"),
                                    py::arg("explanation_features") = features,
                                    py::arg("probability") = rounded));
  if (!is_regression(self.attr("problem_type"))) {
    // A classification record with no probabilities cannot give the second prediction, so this
    // raises.
    if (rounded.is_none())
      vmp::raise_type_error("The record has no class probabilities to explain.");
    predictions.append(prediction_cls(py::arg("value") = response_op(self, "get_others_label")(),
                                      py::arg("explanation_features") = py::none(),
                                      py::arg("probability") = round_(py::int_(1) - rounded, 2)));
  }
  return predictions;
}

py::list get_explanation_from_weighted_features(py::object self) {
  py::object parser = vmp::import_attr(kConditionParser, "FeatureConditionParser");
  py::object normalised = parser.attr("normalize_feature_weights")(self.attr("weighted_features"));
  py::object categorical = self.attr("categorical_features");
  py::list out;
  for (py::handle pair : normalised) {
    // The text before "=" in an explanation name is the feature name. Example: "color = red" gives
    // "color" for the categorical check.
    py::object first = py::str(pair[py::int_(0)]).attr("split")("=")[py::int_(0)].attr("strip")();
    out.append(parser.attr("get_feature_object")(
        py::arg("weighted_feature") = pair,
        py::arg("is_categorical") = py::bool_(contains(categorical, first)),
        py::arg("discretize_continuous") = self.attr("discretize_continuous")));
  }
  return out;
}

// In a binary problem where the prediction is among the possible values, this gives the first
// other value; otherwise it gives "Others".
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

bool negative_weights_dominate(py::object self) {
  double positive = 0.0, negative = 0.0;
  for (py::handle pair : self.attr("weighted_features")) {
    // A NaN weight fails both comparisons and adds to neither sum, and equal sums give False.
    double w = py::float_(pair[py::int_(1)]).cast<double>();
    if (w >= 0)
      positive += w;
    else if (w < 0)
      negative += std::fabs(w);
  }
  return negative > positive;
}

}  // namespace

// The explainer subclasses BaseExplainer. Its private methods are registered under mangled names
// so that explainer_op and response_op find them, and its properties store into the instance dict.
void define_tabular_lime_explainer(py::module_& m) {
  py::object base = vmp::import_attr(kBaseExplainer, "BaseExplainer");
  vmp::ClassBuilder explainer(m, kExplainerCls, py::make_tuple(base));
  auto p = [](const char* op) { return vmp::mangled(kExplainerCls, op); };
  explainer.attr("__doc__", py::str("Class to compute lime explanation for structured data."))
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
      .method(p("validate_and_get_stats").c_str(), &validate_and_get_stats)
      .method("explain_data", &explain_data, py::arg("data"), py::arg("scoring_fn"))
      .method(p("explain_row").c_str(), &explain_row, py::arg("data_row"))
      .method(p("get_regression_explanation").c_str(), &get_regression_explanation,
              py::arg("data_row"))
      .method(p("get_classification_explanation").c_str(), &get_classification_explanation,
              py::arg("data_row"))
      .method(p("get_lime_explainer").c_str(), &get_lime_explainer, py::arg("mode"))
      .method(p("scoring_fn").c_str(), &scoring_fn, py::arg("data"))
      .method(p("convert_data").c_str(), &convert_data, py::arg("data"))
      .method(p("set_possible_predictions").c_str(), &set_possible_predictions,
              py::arg("predictions"))
      .method(p("set_label_map").c_str(), &set_label_map, py::arg("predictions"),
              py::arg("probabilities"))
      .method(p("get_positive_features").c_str(), &get_positive_features, py::arg("lime_response"),
              py::arg("data_row"))
      .method(p("get_explanation_features").c_str(), &get_explanation_features,
              py::arg("lime_predictions"))
      .method(p("prepare_data").c_str(), &prepare_data, py::arg("data"))
      .method(p("get_labels").c_str(), &get_labels, py::arg("data_row"))
      .method(p("get_meta_values").c_str(), &get_meta_values, py::arg("data_row"));
  explainer.build();

  auto r = [](const char* op) { return vmp::mangled(kResponseCls, op); };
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
      .method(r("get_weighted_features").c_str(), &get_weighted_features)
      .method(r("get_label").c_str(), &get_label)
      .method(r("get_updated_weighted_features").c_str(), &get_updated_weighted_features,
              py::arg("weighted_feature_list"))
      .method(r("validate_feature_weights").c_str(), &validate_feature_weights,
              py::arg("weighted_features"))
      .method(r("get_predictions").c_str(), &get_predictions)
      .method(r("get_explanation_from_weighted_features").c_str(),
              &get_explanation_from_weighted_features)
      .method(r("get_others_label").c_str(), &get_others_label)
      .build();
}

}  // namespace vmp::lime
