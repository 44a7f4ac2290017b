// LIME explanations of text predictions: settings, text rows and stop words,
// the scoring adapter with its label map, the row explanation, and the response
// with weighted words and positions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "vmp/explainers.hpp"
#include "vmp/frames.hpp"
#include "vmp/py.hpp"
#include "vmp/text/stop_words.hpp"

namespace py = pybind11;

namespace {

// Name table for the module: each globals("name") call below reads a name bound at module load,
// either an imported module or name from bind_imports or one of the classes defined here.
vmp::ModuleGlobals globals;

const char* const kClass = "TextLimeExplainer";
const char* const kResponse = "LimeTextResponse";
// Default split pattern: runs of non-word characters separate words, so "good, bad!" yields "good"
// and "bad".
const char* const kDefaultSplit = R"(\W+)";
const char* const kNoWords =
    "The text holds no words to explain (once any stop words are removed): it is empty or "
    "holds only separators";
const char* const kNoInsight =
    "Local explanation could not be generated. An attempt to learn the model "
    "behavior around the transaction did "
    "not provide any meaningful insights.";

using vmp::as_list;
using vmp::borrow;
using vmp::builtin;
using vmp::dict_of;

// ---------------------------------------------------------------------------------------
// Settings

py::object count_setting(py::handle value, long default_value) {
  // A falsy value (None, 0, empty) gives the default; otherwise int() then abs(), so "-15" becomes
  // 15 and 0 becomes 10 for features_count.
  if (!vmp::truthy(value)) return py::int_(default_value);
  return builtin("abs")(builtin("int")(value));
}

void set_feature_selection(py::object self, py::object value) {
  // None means "auto". The accepted values are read from the LimeFeatureSelection members' .value
  // fields.
  if (value.is_none()) value = py::str("auto");
  py::object selections = globals("LimeFeatureSelection");
  py::list valid;
  for (py::handle item : selections) valid.append(item.attr("value"));
  if (!vmp::contains(valid, value))
    vmp::raise_value_error(vmp::str(vmp::format(
        "The feature selection value {0} is invalid. Valid types are {1}", value, valid)));
  // Stores the enum member rather than the raw value, so explained_record reads .value from it
  // when building LIME's explainer.
  dict_of(self)["_feature_selection"] = selections(value);
}

void explainer_init(py::object self, py::object explain_config) {
  // Only the base initialiser runs here; the LIME settings are assigned later by initialize
  // through the class properties.
  globals("BaseExplainer").attr("__init__")(self, explain_config);
}

bool is_supported(py::object self) { return vmp::configured_for(globals, self, "TEXT", "LIME"); }

void initialize(py::object self) {
  // Reset on each initialize; scoring_fn later replaces possible_predictions and set_label_map
  // adds entries to label_map.
  py::setattr(self, "possible_predictions", py::list());
  py::setattr(self, "label_map", py::dict());
  py::object config = self.attr("config");
  py::object features = config.attr("features");
  // Exactly one feature column is accepted; a None list counts as zero columns and is rejected as
  // well.
  if (features.is_none() || vmp::length(features) != 1)
    vmp::raise_value_error(
        "There are more than one feature column. Please "
        "provide only one feature column.");
  py::setattr(self, "feature", features[py::int_(0)]);
  py::object all_parameters = config.attr("parameters");
  // Only the "lime" entry of the parameters is read. When parameters or that entry is missing or
  // empty, an empty dict makes every get below return None.
  py::object parameters =
      all_parameters.is_none() ? py::none() : all_parameters.attr("get")("lime");
  if (!vmp::truthy(parameters)) parameters = py::dict();
  for (const char* key :
       {"features_count", "perturbations_count", "bag_of_words", "stop_words", "exclude_stopwords",
        "ngrams", "feature_selection", "kernel_width", "split_expression"}) {
    py::object value = parameters.attr("get")(key);
    // A text would be read as its letters.
    if (std::string(key) == "stop_words") vmp::refuse_text_for_list(value, key);
    // setattr goes through the properties from define_explainer, so a None here is stored as that
    // setting's default, such as features_count 10 or kernel_width 25.
    py::setattr(self, key, value);
  }
}

// ---------------------------------------------------------------------------------------
// Rows, stop words, meta values

py::object english_stop_words() {
  py::set words;
  // A new Python set is built from the library's English list on each call.
  for (const std::string& word : vmp::text::english_stop_words()) words.add(py::str(word));
  return words;
}

// Words split at whitespace, stop words (matched on the lower-cased word)
// dropped, joined by one space. A cell that is not a text stays as it is, so
// only its own record fails.
py::object strip_stop_words(py::handle cell, const py::set& stop_words) {
  // Non-str cells such as None or numbers skip the split and lower calls, which they may not
  // support.
  if (!PyUnicode_Check(cell.ptr())) return borrow(cell);
  py::list kept;
  for (py::handle word : cell.attr("split")())
    if (!stop_words.contains(word.attr("lower")())) kept.append(word);
  return py::str(" ").attr("join")(kept);
}

py::object prepare_data(py::object self, py::object data) {
  // Only the record columns named by the config go on to explanation.
  py::object prepared = data[vmp::record_columns(self.attr("config"))];
  // Stop words are removed only when bag_of_words and exclude_stopwords are both truthy; otherwise
  // the selection is returned untouched.
  if (!(vmp::truthy(self.attr("bag_of_words")) && vmp::truthy(self.attr("exclude_stopwords"))))
    return prepared;
  py::object configured = self.attr("stop_words");
  // Configured stop words replace the English list rather than extending it. Because matching uses
  // the lower-cased word, upper-case entries in a configured list never match.
  py::set stop_words =
      vmp::truthy(configured) ? py::set(builtin("set")(configured)) : py::set(english_stop_words());
  // The copy takes the new column, so the selection taken from data is left unchanged.
  prepared = prepared.attr("copy")();
  py::object feature = self.attr("feature");
  py::list texts;
  // Each cell is stripped in row order. For example, "The cat sat" with "the" as a stop word
  // becomes "cat sat".
  for (py::handle cell : prepared[feature].attr("tolist")())
    texts.append(strip_stop_words(cell, stop_words));
  // The rebuilt column keeps the frame's index and the original column dtype.
  vmp::set_column(prepared, feature,
                  globals("pd").attr("Series")(texts, py::arg("index") = prepared.attr("index"),
                                               py::arg("dtype") = prepared[feature].attr("dtype")));
  return prepared;
}

py::object get_meta_values(py::object self, py::object data_row) {
  return vmp::meta_values_frame(self.attr("config"), data_row);
}

// ---------------------------------------------------------------------------------------
// Scoring adapter and label map

py::list get_labels(py::object self, py::object data_row) {
  // Reads the record's probability vector and returns every position that equals its maximum,
  // using Python comparisons. [0.2, 0.5, 0.3] gives [1], and the tie [0.4, 0.4, 0.2] gives [0, 1].
  py::object vector = data_row.attr("get")(self.attr("config").attr("probability_column"));
  py::object top = builtin("max")(vector);
  py::list labels;
  long position = 0;
  for (py::handle value : vector) {
    if (borrow(value).equal(top)) labels.append(position);
    ++position;
  }
  return labels;
}

// Position of a vector's single largest entry, or -1 when it is shared, absent
// or not a number.
long unique_arg_max(const double* row, long width) {
  // A width of zero means there is no entry to pick.
  if (width <= 0) return -1;
  long best = 0;
  for (long j = 0; j < width; ++j) {
    // Any NaN makes the result -1, which keeps NaN out of the comparisons below.
    if (std::isnan(row[j])) return -1;
    // Strict > keeps the first position of the largest value. In [0.1, 0.7, 0.2], best ends at 1.
    if (row[j] > row[best]) best = j;
  }
  long ties = 0;
  // Counts the entries equal to the maximum: [0.5, 0.5] gives ties 2 and returns -1, while [0.1,
  // 0.7, 0.2] gives 1 and returns 1.
  for (long j = 0; j < width; ++j) ties += row[j] == row[best];
  return ties == 1 ? best : -1;
}

void set_label_map(py::object self, py::object predictions, py::object probabilities) {
  // No predictions, or a count that differs from the probability rows, leaves label_map as it is.
  if (predictions.is_none()) return;
  if (vmp::length(probabilities) != vmp::length(predictions)) return;
  py::object label_map = self.attr("label_map");
  // Array-like predictions are turned into Python values with tolist, so the map keys are plain
  // Python values rather than NumPy scalars.
  py::list labels = py::hasattr(predictions, "tolist") ? py::list(predictions.attr("tolist")())
                                                       : as_list(predictions);
  py::object matrix = globals("np").attr("asarray")(probabilities);
  const std::string kind = py::str(matrix.attr("dtype").attr("kind"));
  // Fast path for a 2-D matrix of floats, signed or unsigned ints, or booleans, converted into one
  // contiguous double array.
  if (vmp::length(matrix.attr("shape")) == 2 &&
      (kind == "f" || kind == "i" || kind == "u" || kind == "b")) {
    auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(matrix);
    // ensure returns an empty handle with the Python error still set, so that error is rethrown
    // here.
    if (!values) throw py::error_already_set();
    const long rows = static_cast<long>(values.shape(0)),
               width = static_cast<long>(values.shape(1));
    // Each row whose maximum is unique maps its prediction to that column position. A later row
    // with the same prediction overwrites an earlier one.
    for (long r = 0; r < rows && r < static_cast<long>(labels.size()); ++r) {
      const long best = unique_arg_max(values.data() + r * width, width);
      if (best >= 0) label_map[labels[r]] = py::int_(best);
    }
    return;
  }
  // Vectors of different lengths: one at a time, NumPy's own comparisons.
  long r = 0;
  // Lengths were checked equal above, so r stays within labels. None or empty vectors are skipped,
  // as are vectors whose maximum is shared.
  for (py::handle vector : probabilities) {
    py::object prediction = labels[r++];
    if (vector.is_none()) continue;
    py::object row = globals("np").attr("asarray")(vector);
    if (py::int_(row.attr("size")).cast<long>() == 0) continue;
    py::object top = row.attr("max")();
    if (py::int_(row.attr("__eq__")(top).attr("sum")()).cast<long>() == 1)
      label_map[prediction] = py::int_(globals("np").attr("argmax")(row));
  }
}

// Serves as LIME's classifier_fn: data holds the perturbed texts, and one probability row is
// returned for each text, in the same order.
py::object scoring_fn(py::object self, py::object data) {
  py::object frame = globals("pd").attr("DataFrame");
  py::object features = self.attr("config").attr("features");
  // The texts become a one-column frame named after the single feature column.
  py::object orig_df = frame(data, py::arg("columns") = features);
  // Distinct texts by Python's equality, in first-seen order: pandas' own hashing of texts
  // stops at a NUL character and would merge different texts.
  py::dict seen;
  py::list distinct, codes;
  for (py::handle text : orig_df[features[py::int_(0)]].attr("tolist")()) {
    // The result is a borrowed reference. A null without a set error means the text has not been
    // seen yet.
    PyObject* code = PyDict_GetItemWithError(seen.ptr(), text.ptr());
    if (!code) {
      if (PyErr_Occurred()) throw py::error_already_set();
      // The code is the text's position in distinct. For ["a b", "a", "a b"], distinct becomes ["a
      // b", "a"] and codes becomes [0, 1, 0].
      seen[text] = py::int_(distinct.size());
      distinct.append(text);
      // The lookup is repeated to get the int object now held by the dict; borrow below takes a
      // new reference for codes.
      code = PyDict_GetItemWithError(seen.ptr(), text.ptr());
      if (!code) throw py::error_already_set();
    }
    codes.append(borrow(code));
  }
  py::object uniq_df = frame(distinct, py::arg("columns") = features);
  // The user's scorer runs once on the distinct texts only, and receives the meta values that
  // explained_record stored beforehand.
  auto [predictions, probabilities] =
      vmp::unpack_pair(self.attr("scoring_fn")(uniq_df, self.attr("meta_values")));
  // Stored as a list column, so each cell holds a whole probability vector.
  vmp::set_column(uniq_df, py::str("probability"), as_list(probabilities));
  if (predictions.is_none()) {
    py::list positions;
    // When the scorer gives no predictions, each vector's argmax position stands in as the
    // prediction.
    for (py::handle vector : probabilities) positions.append(globals("np").attr("argmax")(vector));
    predictions = globals("np").attr("array")(positions);
  }
  vmp::set_column(uniq_df, py::str("prediction"), predictions);
  // iloc with codes repeats the scored rows back to one row per input text, in input order;
  // reset_index gives them positions 0 to n-1.
  py::object updated_df =
      uniq_df.attr("iloc")[globals("np").attr("asarray")(codes, py::arg("dtype") = "int64")].attr(
          "reset_index")(py::arg("drop") = true);
  predictions = updated_df["prediction"];
  // A NumPy array of the vectors, one row for each perturbed text.
  probabilities = globals("np").attr("array")(updated_df["probability"].attr("tolist")());
  // possible_predictions holds the distinct predictions seen across this batch of perturbations.
  py::setattr(self, "possible_predictions", globals("np").attr("unique")(predictions));
  vmp::private_op(self, kClass, "set_label_map")(predictions, probabilities);
  return probabilities;
}

// ---------------------------------------------------------------------------------------
// Row explanation

// The road of one record: its text through LIME into the response's
// predictions.
py::object explained_record(py::object self, py::object data_row) {
  // Must be set before explain_instance, because scoring_fn passes self.meta_values to the user's
  // scorer.
  py::setattr(self, "meta_values", vmp::record_meta_values(self, kClass, data_row));
  py::object input_text = data_row[self.attr("feature")];
  if (PyUnicode_Check(input_text.ptr())) {
    // Not Unicode text: nothing could encode the words or the answer.
    vmp::str(input_text);
    // Counts the words produced by the same split expression that LIME uses. A text such as "!!!"
    // with the default pattern has none and is rejected before any scoring.
    py::object indexed = globals("lime_text")
                             .attr("IndexedString")(input_text, py::arg("split_expression") =
                                                                    self.attr("split_expression"));
    if (py::int_(indexed.attr("num_words")()).cast<long>() == 0) vmp::raise_value_error(kNoWords);
  }
  // The tied top positions of this record's own probability vector; these are the labels LIME is
  // asked to explain.
  py::object labels = vmp::private_op(self, kClass, "get_labels")(data_row);
  // The fixed random_state makes the perturbations repeat for the same text. Only the first entry
  // of ngrams is passed, so the default [1] gives single words.
  py::object explainer =
      globals("lime_text")
          .attr("LimeTextExplainer")(
              py::arg("random_state") = 7,
              py::arg("split_expression") = self.attr("split_expression"),
              py::arg("bow") = self.attr("bag_of_words"),
              py::arg("ngram") = self.attr("ngrams")[py::int_(0)],
              py::arg("feature_selection") = self.attr("feature_selection").attr("value"),
              py::arg("kernel_width") = self.attr("kernel_width"));
  py::object explanation = explainer.attr("explain_instance")(
      py::arg("text_instance") = input_text,
      py::arg("classifier_fn") = vmp::private_op(self, kClass, "scoring_fn"),
      py::arg("num_features") = self.attr("features_count"), py::arg("labels") = labels,
      py::arg("num_samples") = self.attr("perturbations_count"));
  // The response reads every one of these keywords in its __init__ and computes its predictions
  // there.
  py::object config = self.attr("config");
  py::dict kw;
  kw["input_text"] = input_text;
  kw["split_expression"] = self.attr("split_expression");
  kw["problem_type"] = config.attr("problem_type");
  kw["lime_explanation"] = explanation;
  kw["possible_predictions"] = self.attr("possible_predictions");
  kw["label_map"] = self.attr("label_map");
  kw["prediction"] = data_row[config.attr("prediction_column")];
  kw["probability"] = data_row[config.attr("probability_column")];
  kw["labels"] = labels;
  kw["bow"] = self.attr("bag_of_words");
  py::object response = vmp::call(globals(kResponse), py::tuple(), kw);
  // Only the response's two predictions are carried into the LimeExplanation.
  return globals("LimeExplanation")(py::arg("predictions") = response.attr("predictions"));
}

py::object explain_row(py::object self, py::object data_row) {
  // explained_record runs inside vmp::lime_record_or_error, and whatever record it returns is
  // serialised by the schema's dump.
  py::object record =
      vmp::lime_record_or_error(globals, [&] { return explained_record(self, data_row); });
  return globals("LimeExplanationSchema")().attr("dump")(record);
}

py::list explain_data(py::object self, py::object data, py::object scoring) {
  // prepare_data and explain_row are passed as bound private operations, which explain_records
  // uses on data together with the given scoring function.
  return vmp::explain_records(self, data, scoring, vmp::private_op(self, kClass, "prepare_data"),
                              vmp::private_op(self, kClass, "explain_row"));
}

// A read-write setting over `_<name>`; `rule` turns an assigned value into the
// stored one.
template <typename Rule>
void add_setting(vmp::ClassBuilder& builder, const char* name, Rule rule) {
  // Backing attribute name: "kernel_width" is stored as "_kernel_width".
  std::string backing = std::string("_") + name;
  builder.property(
      name, [backing](py::object self) { return self.attr(backing.c_str()); },
      [backing, rule](py::object self, py::object value) {
        // The setter writes into the instance dict directly, so storing the value does not go back
        // through the property.
        dict_of(self)[backing.c_str()] = rule(value);
      });
}

void define_explainer(py::module_& m) {
  vmp::ClassBuilder builder(m, kClass, py::make_tuple(globals("BaseExplainer")));
  builder.attr("__doc__", py::str("Class to compute lime explanation for text data."))
      .method("__init__", &explainer_init, py::arg("explain_config"))
      .method("is_supported", &is_supported)
      .method("initialize", &initialize)
      .method("explain_data", &explain_data, py::arg("data"), py::arg("scoring_fn"))
      .private_method("prepare_data", &prepare_data, py::arg("data"))
      .private_method("get_meta_values", &get_meta_values, py::arg("data_row"))
      .private_method("explain_row", &explain_row, py::arg("data_row"))
      .private_method("get_labels", &get_labels, py::arg("data_row"))
      .private_method("scoring_fn", &scoring_fn, py::arg("data"))
      .private_method("set_label_map", &set_label_map, py::arg("predictions"),
                      py::arg("probabilities"));
  // Default 10 words per explanation; see count_setting for negative and zero values.
  add_setting(builder, "features_count", [](py::object v) { return count_setting(v, 10); });
  // Default 5000 perturbed samples per record.
  add_setting(builder, "perturbations_count", [](py::object v) { return count_setting(v, 5000); });
  add_setting(builder, "bag_of_words", [](py::object v) -> py::object {
    // Bag of words is on unless it is set to a falsy value.
    return v.is_none() ? py::bool_(true) : py::bool_(vmp::truthy(v));
  });
  add_setting(builder, "exclude_stopwords", [](py::object v) -> py::object {
    // Stop words are kept unless exclude_stopwords is set to a truthy value.
    return v.is_none() ? py::bool_(false) : py::bool_(vmp::truthy(v));
  });
  add_setting(builder, "ngrams", [](py::object v) -> py::object {
    // Any falsy value, such as None or an empty list, becomes [1]; explained_record reads only the
    // first entry.
    if (vmp::truthy(v)) return v;
    py::list one;
    one.append(1);
    return one;
  });
  // Unlike the settings around it, feature_selection has its own setter, which validates the value
  // and stores the enum member.
  builder.property(
      "feature_selection", [](py::object self) { return self.attr("_feature_selection"); },
      &set_feature_selection);
  add_setting(builder, "kernel_width", [](py::object v) -> py::object {
    // Falsy widths, 0 included, become 25; any other value goes through int().
    return vmp::truthy(v) ? builtin("int")(v) : py::int_(25);
  });
  add_setting(builder, "split_expression", [](py::object v) -> py::object {
    // An empty or missing expression falls back to kDefaultSplit. A callable is kept as it is and
    // handled by get_tokens.
    return vmp::truthy(v) ? v : py::str(kDefaultSplit);
  });
  builder.build();
}

// ---------------------------------------------------------------------------------------
// Response

void response_init(py::object self, py::object input_text, py::object split_expression,
                   py::object problem_type, py::object lime_explanation,
                   py::object possible_predictions, py::object label_map, py::object prediction,
                   py::object probability, py::object labels, py::object bow) {
  py::setattr(self, "input_text", input_text);
  py::setattr(self, "split_expression", split_expression);
  py::setattr(self, "problem_type", problem_type);
  py::setattr(self, "lime_explanation", lime_explanation);
  py::setattr(self, "possible_predictions", possible_predictions);
  py::setattr(self, "label_map", label_map);
  py::setattr(self, "prediction", prediction);
  py::setattr(self, "probability", probability);
  py::setattr(self, "labels", labels);
  py::setattr(self, "bow", bow);
  // Runs last, because get_predictions and the helpers it calls read every attribute set above.
  py::setattr(self, "predictions", vmp::private_op(self, kResponse, "get_predictions")());
}

py::list get_predictions(py::object self) {
  // The label decides which of LIME's per-label weight lists is reported.
  py::object label = vmp::private_op(self, kResponse, "get_label")();
  py::object weighted = self.attr("lime_explanation").attr("as_list")(py::arg("label") = label);
  vmp::private_op(self, kResponse, "validate_feature_weights")(weighted);
  py::object tokens = vmp::private_op(self, kResponse, "get_tokens")(label);
  py::object explanation =
      vmp::private_op(self, kResponse, "get_explanation_from_weighted_features")(weighted, tokens);
  py::object round = builtin("round");
  // The record's largest probability, rounded to two places. For [0.123, 0.877] this gives 0.88,
  // and the other prediction gets round(1 - 0.88, 2) = 0.12.
  py::object prob = round(builtin("max")(self.attr("probability")), 2);
  py::object prediction_cls = globals("Prediction");
  py::list predictions;
  predictions.append(prediction_cls(py::arg("value") = self.attr("prediction"),
                                    py::arg("explanation_features") = explanation,
                                    py::arg("probability") = prob));
  // The second prediction carries no word weights, only the remaining probability.
  py::object others = vmp::private_op(self, kResponse, "get_others_label")();
  predictions.append(prediction_cls(py::arg("value") = others,
                                    py::arg("explanation_features") = py::none(),
                                    py::arg("probability") = round(py::int_(1) - prob, 2)));
  return predictions;
}

py::object get_label(py::object self) {
  py::object labels = self.attr("labels");
  // A single tied-top label is used directly. With ties, label_map's entry for the record's
  // prediction is tried first, then LIME's first available label.
  if (vmp::length(labels) == 1) return labels[py::int_(0)];
  py::object found = self.attr("label_map").attr("get")(self.attr("prediction"));
  if (!found.is_none()) return found;
  return self.attr("lime_explanation").attr("available_labels")()[py::int_(0)];
}

void validate_feature_weights(py::object, py::object weighted_feature_list) {
  // Returns on the first weight that is not zero. An empty list, or one whose weights are all
  // zero, raises kNoInsight.
  for (py::handle pair : weighted_feature_list)
    if (!borrow(pair[py::int_(1)]).equal(py::int_(0))) return;
  vmp::raise(PyExc_Exception, kNoInsight);
}

py::object get_others_label(py::object self) {
  // Binary problems name the first possible prediction that differs from the record's. If none
  // differs, or the problem is not binary, the text "Others" is used.
  if (py::object(self.attr("problem_type")).is(globals("ProblemType").attr("BINARY"))) {
    py::object prediction = self.attr("prediction");
    for (py::handle value : self.attr("possible_predictions"))
      if (borrow(value).not_equal(prediction)) return borrow(value);
  }
  return py::str("Others");
}

py::dict token_record(py::object begin, py::object text, py::object end) {
  py::dict token;
  token["begin_index"] = begin;
  token["text"] = text;
  token["end_index"] = end;
  return token;
}

// Finds where each weighted word occurs in the input text. For each word, every whole-word match
// (\b on both sides) is a token; only when there is none are plain substring matches used.
py::list get_tokens_from_input(py::object self, py::object label) {
  py::object re = globals("re");
  py::object text = self.attr("input_text");
  py::list tokens;
  for (py::handle pair : self.attr("lime_explanation").attr("as_list")(py::arg("label") = label)) {
    py::object word = pair[py::int_(0)];
    // Escaping makes regex characters in a word, such as "c++", match literally.
    py::object escaped = re.attr("escape")(word);
    bool found_match = false;
    for (py::handle match :
         re.attr("finditer")(py::str(R"(\b)") + escaped + py::str(R"(\b)"), text)) {
      tokens.append(token_record(match.attr("start")(), word, match.attr("end")()));
      found_match = true;
    }
    if (found_match) continue;
    for (py::handle match : re.attr("finditer")(escaped, text))
      tokens.append(token_record(match.attr("start")(), word, match.attr("end")()));
  }
  return tokens;
}

// The indexed text that LIME explained, when the explanation carries one.
py::object explained_indexing(py::handle self) {
  // Both lookups default to None, so an explanation without domain_mapper or indexed_string gives
  // None.
  return py::getattr(py::getattr(self.attr("lime_explanation"), "domain_mapper", py::none()),
                     "indexed_string", py::none());
}

// Words per feature of that indexing; 1 when it is LIME's own.
bool runs_of_words(py::handle self) {
  // A missing indexing, or one without ngram, counts as 1 and therefore not as runs of words.
  py::object ngram = py::getattr(explained_indexing(self), "ngram", py::int_(1));
  return !ngram.equal(py::int_(1));
}

// The explainer's own tokenisation (split expression and n-gram length) maps
// feature ids to their words and start offsets. Runs of words are read from the
// explained indexing itself, whose ids follow its bag-of-words setting.
py::list get_tokens_from_lime(py::object self, py::object label) {
  py::object explanation = self.attr("lime_explanation");
  // LIME's (feature id, weight) pairs for this label, in the form map_exp_ids expects.
  py::object exp = explanation.attr("local_exp").attr("get")(label);
  py::object lime_text = globals("lime_text");
  // For single words, a fresh non-bag indexing is built, so feature ids map to the start offsets
  // of the occurrences rather than to bag entries.
  py::object indexed_string =
      runs_of_words(self)
          ? explained_indexing(self)
          : lime_text.attr("IndexedString")(
                py::arg("raw_string") = self.attr("input_text"), py::arg("bow") = false,
                py::arg("split_expression") = self.attr("split_expression"));
  py::object domain_mapper = lime_text.attr("TextDomainMapper")(indexed_string);
  py::list tokens;
  py::object int_ = builtin("int");
  // With positions=True each name reads word_starts, with the start offsets joined by "-".
  // "cat_0-8" yields "cat" at 0 to 3 and at 8 to 11.
  for (py::handle pair : domain_mapper.attr("map_exp_ids")(exp, py::arg("positions") = true)) {
    py::list pieces = pair[py::int_(0)].attr("split")("_");
    py::object starts = pieces[pieces.size() - 1];
    // Only the last "_" separates the offsets, so "snake_case_4" keeps the word "snake_case".
    py::object word = py::str("_").attr("join")(
        pieces[py::slice(0, static_cast<py::ssize_t>(pieces.size()) - 1, 1)]);
    py::int_ length(vmp::length(word));
    for (py::handle start : starts.attr("split")("-")) {
      py::object begin = int_(start);
      // The end is the start plus the length of the word's text.
      tokens.append(token_record(begin, word, begin + length));
    }
  }
  return tokens;
}

py::object get_tokens(py::object self, py::object label) {
  py::object split = self.attr("split_expression");
  // A split_expression that is not exactly a str, such as a callable, is called on the input text,
  // and its result is used as the tokens.
  if (!py::type::of(split).is(py::type::of(py::str()))) return split(self.attr("input_text"));
  // A run of words stands where the explainer grouped it, not wherever its text recurs.
  if (vmp::truthy(self.attr("bow")) && !runs_of_words(self))
    return vmp::private_op(self, kResponse, "get_tokens_from_input")(label);
  return vmp::private_op(self, kResponse, "get_tokens_from_lime")(label);
}

// Normalises the weights through FeatureConditionParser and pairs each word with every [begin,
// end] span of a token with the same text. A word without tokens gets an empty positions list.
py::list get_explanation_from_weighted_features(py::object, py::object weighted_feature_list,
                                                py::object tokens) {
  py::object normalized =
      globals("FeatureConditionParser").attr("normalize_feature_weights")(weighted_feature_list);
  py::object feature_cls = globals("ExplanationFeature");
  py::list features;
  for (py::handle pair : normalized) {
    py::object word = pair[py::int_(0)];
    py::list positions;
    for (py::handle token : tokens) {
      // Token text must equal the feature word exactly; a partial overlap gives no span.
      if (!borrow(token["text"]).equal(word)) continue;
      py::list span;
      span.append(token["begin_index"]);
      span.append(token["end_index"]);
      positions.append(span);
    }
    features.append(feature_cls(py::arg("feature_value") = word,
                                py::arg("weight") = pair[py::int_(1)],
                                py::arg("positions") = positions));
  }
  return features;
}

void define_response(py::module_& m) {
  vmp::ClassBuilder(m, kResponse)
      .attr("__doc__", py::str("The two predictions of one text record, with "
                               "weighted words and their positions."))
      .method("__init__", &response_init, py::arg("input_text"), py::arg("split_expression"),
              py::arg("problem_type"), py::arg("lime_explanation"), py::arg("possible_predictions"),
              py::arg("label_map"), py::arg("prediction"), py::arg("probability"),
              py::arg("labels"), py::arg("bow"))
      .private_method("get_predictions", &get_predictions)
      .private_method("get_label", &get_label)
      .private_method("validate_feature_weights", &validate_feature_weights,
                      py::arg("weighted_feature_list"))
      .private_method("get_explanation_from_weighted_features",
                      &get_explanation_from_weighted_features, py::arg("weighted_feature_list"),
                      py::arg("tokens"))
      .private_method("get_others_label", &get_others_label)
      .private_method("get_tokens_from_lime", &get_tokens_from_lime, py::arg("label"))
      .private_method("get_tokens_from_input", &get_tokens_from_input, py::arg("label"))
      .private_method("get_tokens", &get_tokens, py::arg("label"))
      .build();
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_module(m, "re", "re");
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.constants",
                  {"InputDataType", "ProblemType", "ExplainabilityMetricType"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.constants",
                  {"LimeFeatureSelection"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.explain_response",
                  {"Error", "ErrorTarget", "ExplanationFeature", "LimeExplanation",
                   "LimeExplanationSchema", "Prediction"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.explainers.base_explainer",
                  {"BaseExplainer"});
  vmp::bind_names(m,
                  "vantel_metrics_plugin.metrics.explainability.explainers."
                  "lime.feature_condition_parser",
                  {"FeatureConditionParser"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.explainers.lime", {"lime_text"});
}

}  // namespace

PYBIND11_MODULE(text_lime_explainer, m) {
  // The name table is bound first, then the imports, then the explainer class, which needs
  // BaseExplainer, and then the response class, which explained_record looks up by name at run
  // time.
  globals.bind(m);
  bind_imports(m);
  define_explainer(m);
  define_response(m);
}
