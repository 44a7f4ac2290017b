// The explanation configuration handed to every explainer.
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// The enumerations that to_member and load use are imported from this module on each call.
const char* const kSharedConstants = "vantel_metrics_plugin.common.utils.constants";

using vmp::borrow;
using vmp::contains;
using vmp::get;

// None stays None and an existing member passes through unchanged. Any other value is looked up by
// value.
py::object to_member(const char* enum_name, py::handle value) {
  if (value.is_none()) return py::none();
  py::object cls = vmp::import_attr(kSharedConstants, enum_name);
  if (py::isinstance(value, cls)) return borrow(value);
  return cls(value);  // ValueError for a value that is not one of the enumeration's
}

// bool is refused even though it is an int subclass. A text counts only when it is non-empty and
// made solely of ASCII digits, so "12" passes while "-1", "1.0" and "" do not.
bool int_like_key(py::handle key) {
  if (PyBool_Check(key.ptr())) return false;
  if (PyLong_Check(key.ptr())) return true;
  if (!PyUnicode_Check(key.ptr())) return false;
  std::string s = key.cast<std::string>();
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Keys become their str(); for example {1: 5} becomes {"1": 5}.
py::dict text_keys(py::handle counts) {
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(counts)) out[py::str(item.first)] = item.second;
  return out;
}

// A per-feature statistic keyed by positions (integers, or their texts after JSON) comes back
// as a new map keyed by integers; any other value is returned as it is.
py::object per_feature(py::handle value, bool category_keys_as_text) {
  // A non-map value is returned as the same object.
  if (!PyDict_Check(value.ptr())) return borrow(value);
  py::dict in = py::reinterpret_borrow<py::dict>(value);
  bool positions = true;
  for (auto item : in)
    if (!int_like_key(item.first)) positions = false;
  // If even one key is not position-like, a shallow copy with the keys unchanged is returned.
  if (!positions) return py::dict(in);
  py::dict out;
  py::object int_ = vmp::builtin("int");
  for (auto item : in) {
    py::object v = borrow(item.second);
    // With category_keys_as_text, inner maps get text keys, so {"0": {1: 3}} becomes {0: {"1":
    // 3}}.
    if (category_keys_as_text && PyDict_Check(v.ptr())) v = text_keys(v);
    // int() turns "3" into 3. If a map holds both 3 and "3", the one iterated later wins.
    out[int_(item.first)] = v;
  }
  return out;
}

// A None list or map argument is replaced by a new empty container for each instance. The setattr
// calls for input_data_type, problem_type and metric_types go through the converting properties.
void init(py::object self, py::object input_data_type, py::object problem_type, py::object features,
          py::object categorical_features, py::object training_stats, py::object metric_types,
          py::object parameters, py::object features_schema, py::object training_data,
          py::object prediction_column, py::object probability_column, py::object label_column,
          py::object record_id_column, py::object meta_fields) {
  py::setattr(self, "input_data_type", input_data_type);
  py::setattr(self, "problem_type", problem_type);
  py::setattr(self, "features", features);
  py::setattr(self, "categorical_features",
              categorical_features.is_none() ? py::list() : categorical_features);
  py::setattr(self, "training_stats", training_stats);
  py::setattr(self, "metric_types", metric_types);
  py::setattr(self, "parameters", parameters.is_none() ? py::dict() : parameters);
  py::setattr(self, "features_schema", features_schema.is_none() ? py::dict() : features_schema);
  py::setattr(self, "training_data", training_data);
  py::setattr(self, "prediction_column", prediction_column);
  py::setattr(self, "probability_column", probability_column);
  py::setattr(self, "label_column", label_column);
  py::setattr(self, "record_id_column", record_id_column);
  py::setattr(self, "meta_fields", meta_fields.is_none() ? py::list() : meta_fields);
}

// The configuration must be a dict. Settings are read from its "configuration" map, which defaults
// to empty, and from that map's "explainability" entry.
py::object load(py::object cls, py::object configuration) {
  vmp::check_arg(configuration, "configuration", "dict");
  py::object inner = get(configuration, "configuration");
  if (inner.is_none()) inner = py::dict();
  py::object explainability = get(inner, "explainability");
  py::object parameters = get(explainability, "metrics_configuration");
  if (parameters.is_none()) parameters = py::dict();
  // Metric types default to the configured explanation metrics that are known types.
  py::list metric_types;
  py::object known = vmp::import_attr(kSharedConstants, "ExplainabilityMetricType");
  py::list values;
  for (py::handle mt : known) values.append(mt.attr("value"));
  for (py::handle key : parameters)
    if (contains(values, key)) metric_types.append(key);
  py::object record_id = get(inner, "record_id_column");
  // Falls back to the top-level record_id_column when the inner map has none.
  if (record_id.is_none()) record_id = get(configuration, "record_id_column");
  for (const char* setting : {"feature_columns", "categorical_columns", "meta_fields"})
    vmp::refuse_text_for_list(get(inner, setting), setting);
  py::dict kwargs;
  kwargs["input_data_type"] = get(inner, "input_data_type");
  kwargs["problem_type"] = get(inner, "problem_type");
  kwargs["features"] = get(inner, "feature_columns");
  kwargs["categorical_features"] = get(inner, "categorical_columns");
  kwargs["training_stats"] = get(explainability, "training_statistics");
  kwargs["metric_types"] = metric_types;
  kwargs["parameters"] = parameters;
  kwargs["features_schema"] = get(inner, "features_schema");
  // Prediction and probability are passed only when set, so init's defaults "prediction" and
  // "probability" apply otherwise.
  py::object prediction = get(inner, "prediction");
  if (!prediction.is_none()) kwargs["prediction_column"] = prediction;
  py::object probability = get(inner, "probability");
  if (!probability.is_none()) kwargs["probability_column"] = probability;
  kwargs["label_column"] = get(inner, "label_column");
  kwargs["record_id_column"] = record_id;
  kwargs["meta_fields"] = get(inner, "meta_fields");
  // Calling cls rather than ExplainConfig builds the subclass that load was called on.
  return vmp::call(cls, py::tuple(), kwargs);
}

// Keys must be texts, since each is cast to std::string. Each statistic goes through per_feature,
// and only "categorical_counts" also gets its inner keys as text.
py::dict get_stats(py::object self, py::object keys) {
  py::object stats = self.attr("training_stats");
  py::dict out;
  for (py::handle key : keys) {
    py::object value = get(stats, key.cast<std::string>().c_str());
    bool counts = key.cast<std::string>() == "categorical_counts";
    out[key] = per_feature(value, counts);
  }
  return out;
}

// Keeps the order of features, and is empty when features is None.
py::list numeric_features(py::object self) {
  py::list out;
  py::object features = self.attr("features");
  if (features.is_none()) return out;
  py::object categorical = self.attr("categorical_features");
  for (py::handle f : features)
    if (categorical.is_none() || !contains(categorical, f)) out.append(f);
  return out;
}

// Maps each feature to its first position: ["a", "b", "a"] gives {a: 0, b: 1}, because i still
// advances on a repeated name.
py::dict features_indexes(py::object self) {
  py::dict out;
  py::object features = self.attr("features");
  if (features.is_none()) return out;
  int i = 0;
  for (py::handle f : features) {
    if (!out.contains(f)) out[f] = i;
    ++i;
  }
  return out;
}

// None gives an empty list, and each value must convert to an ExplainabilityMetricType.
py::list to_metric_types(py::handle value) {
  py::list out;
  if (value.is_none()) return out;
  for (py::handle v : value) out.append(to_member("ExplainabilityMetricType", v));
  return out;
}

// A property kept in the instance dict under `_name`, converted by `convert` when set.
template <typename Convert>
void converted_property(vmp::ClassBuilder& builder, const char* name, const char* stored,
                        Convert convert) {
  // The getter reads the instance dict directly, so reading before any set raises KeyError. init
  // sets all three converted properties.
  builder.property(
      name, [stored](py::object self) { return self.attr("__dict__")[stored]; },
      [stored, convert](py::object self, py::object v) {
        self.attr("__dict__")[stored] = convert(v);
      });
}

void define_explain_config(py::module_& m) {
  vmp::ClassBuilder builder(m, "ExplainConfig");
  builder.attr("__doc__", py::str("Settings of one explanation run, handed to every explainer."))
      .method("__init__", &init, py::arg("input_data_type") = py::none(),
              py::arg("problem_type") = py::none(), py::arg("features") = py::none(),
              py::arg("categorical_features") = py::none(), py::arg("training_stats") = py::none(),
              py::arg("metric_types") = py::none(), py::arg("parameters") = py::none(),
              py::arg("features_schema") = py::none(), py::arg("training_data") = py::none(),
              py::arg("prediction_column") = "prediction",
              py::arg("probability_column") = "probability", py::arg("label_column") = py::none(),
              py::arg("record_id_column") = py::none(), py::arg("meta_fields") = py::none())
      .class_method("load", &load, py::arg("cls"), py::arg("configuration"))
      .method("get_stats", &get_stats, py::arg("keys"));
  // The converters run on every set, including the assignments in init, so an unknown value raises
  // there.
  converted_property(builder, "input_data_type", "_input_data_type",
                     [](py::handle v) { return to_member("InputDataType", v); });
  converted_property(builder, "problem_type", "_problem_type",
                     [](py::handle v) { return to_member("ProblemType", v); });
  converted_property(builder, "metric_types", "_metric_types", &to_metric_types);
  // These two are read-only and are recomputed on each access, so they follow later changes to
  // features or categorical_features.
  builder.property("numeric_features", &numeric_features)
      .property("features_indexes", &features_indexes)
      .build();
}

}  // namespace

PYBIND11_MODULE(explain_config, m) { define_explain_config(m); }
