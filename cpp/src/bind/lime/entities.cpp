// The explanation entities every explainer builds on: constants, configuration, base class,
// response records with their schemas, the imputer and the training-data holder.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>

#include <cstring>
#include <vector>

#include "vmp/bind/lime/modules.hpp"
#include "vmp/lime/kernels.hpp"
#include "vmp/pyutil.hpp"
#include "vmp/recursion_guard.hpp"

namespace vmp::lime {
namespace {

using Members = std::vector<std::pair<std::string, py::object>>;

using vmp::text_members;

// ---------------------------------------------------------------------------------------
// Constants

void add_enum(py::module_& m, const char* name, const Members& items, bool with_values) {
  // With values, the enum gets a `values()` classmethod listing member values in the class's
  // iteration order, so `ShapAlgorithm.values()` gives `["kernel", "tree"]`.
  py::dict ns;
  if (with_values) {
    std::string enum_name(name);
    // `PyClassMethod_New` returns a new reference, which `reinterpret_steal` takes over without
    // adding another.
    ns["values"] = py::reinterpret_steal<py::object>(
        PyClassMethod_New(py::cpp_function(
                              [](py::object cls) {
                                py::list out;
                                for (py::handle member : cls) out.append(member.attr("value"));
                                return out;
                              },
                              py::name("values"))
                              .ptr()));
  }
  vmp::make_enum(m, name, items, ns);
}

}  // namespace

void define_entity_constants(py::module_& m) {
  // Each enum here maps member names to lowercase text values and gets the `values()` classmethod.
  add_enum(m, "LimeFeatureSelection",
           text_members({{"FORWARD_SELECTION", "forward_selection"},
                         {"HIGHEST_WEIGHTS", "highest_weights"},
                         {"LASSO_PATH", "lasso_path"},
                         {"NONE", "none"},
                         {"AUTO", "auto"}}),
           true);
  add_enum(m, "ShapAlgorithm", text_members({{"KERNEL", "kernel"}, {"TREE", "tree"}}), true);
  add_enum(m, "ShapAggregationMethod",
           text_members({{"MEAN_ABS", "mean_abs"}, {"MAX_ABS", "max_abs"}, {"MEAN_SQ", "mean_sq"}}),
           true);
  add_enum(m, "ExplanationType", text_members({{"LOCAL", "local"}, {"GLOBAL", "global"}}), true);
  add_enum(m, "ImageHeuristic",
           text_members({{"DEFAULT", "default"},
                         {"TOP_5_POSITIVE_TOP_5_NEGATIVE", "top_5_positive_top_5_negative"},
                         {"TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD",
                          "top_5_positive_top_5_negative_threshold"}}),
           true);
  // The explainers' own default number of features in an explanation.
  m.attr("FEATURES_COUNT") = 10;
}

// ---------------------------------------------------------------------------------------
// ExplainConfig

namespace {

// `None` passes through, and a member of the enum is returned as it is. Any other value goes
// through the enum's constructor, so `"kernel"` becomes the matching member. The enum class is
// imported on every call.
py::object to_member(const char* enum_name, py::handle value) {
  if (value.is_none()) return py::none();
  py::object cls = vmp::import_attr(kSharedConstants, enum_name);
  if (py::isinstance(value, cls)) return borrow(value);
  return cls(value);  // ValueError for a value that is not one of the enumeration's
}

bool int_like_key(py::handle key) {
  // Bools are refused first, since Python counts them as ints.
  if (PyBool_Check(key.ptr())) return false;
  if (PyLong_Check(key.ptr())) return true;
  // Text qualifies only when it is non-empty and made of ASCII digits: `"12"` passes, while
  // `"-1"`, `"1.0"` and `""` do not.
  if (!PyUnicode_Check(key.ptr())) return false;
  std::string s = key.cast<std::string>();
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Every key is turned to text, so `{1: 3}` becomes `{"1": 3}`. The argument must be a dict.
py::dict text_keys(py::handle counts) {
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(counts)) out[py::str(item.first)] = item.second;
  return out;
}

// A per-feature statistic keyed by positions (integers, or their texts after JSON) comes back
// as a new map keyed by integers; any other value is returned as it is.
py::object per_feature(py::handle value, bool category_keys_as_text) {
  if (!PyDict_Check(value.ptr())) return borrow(value);
  py::dict in = py::reinterpret_borrow<py::dict>(value);
  // A single key that is not int-like keeps the whole map with its keys as they are, copied
  // shallowly.
  bool positions = true;
  for (auto item : in)
    if (!int_like_key(item.first)) positions = false;
  if (!positions) return py::dict(in);
  py::dict out;
  py::object int_ = builtin("int");
  for (auto item : in) {
    py::object v = borrow(item.second);
    // Only inner maps have their keys turned to text: `{"0": {1: 5}}` becomes `{0: {"1": 5}}`.
    if (category_keys_as_text && PyDict_Check(v.ptr())) v = text_keys(v);
    out[int_(item.first)] = v;
  }
  return out;
}

// `None` lists and maps are replaced by fresh empty ones, so no two configs share one. The
// enum-backed settings pass through the property setters, which convert them here too.
void config_init(py::object self, py::object input_data_type, py::object problem_type,
                 py::object features, py::object categorical_features, py::object training_stats,
                 py::object metric_types, py::object parameters, py::object features_schema,
                 py::object training_data, py::object prediction_column,
                 py::object probability_column, py::object label_column,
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

// Most settings are read from the nested `"configuration"` map, with explanation settings under
// `"explainability"`. `record_id_column` falls back to the top level when the inner map lacks it.
py::object config_load(py::object cls, py::object configuration) {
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
  // A configured metric key is kept only if it equals one of these values, and kept in the order
  // of `parameters`.
  for (py::handle mt : known) values.append(mt.attr("value"));
  for (py::handle key : parameters)
    if (contains(values, key)) metric_types.append(key);
  py::object record_id = get(inner, "record_id_column");
  if (record_id.is_none()) record_id = get(configuration, "record_id_column");
  // Each list setting goes through `refuse_text_for_list` before it is passed on.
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
  py::object prediction = get(inner, "prediction");
  // `prediction` and `probability` are passed only when set, so the constructor's defaults
  // `"prediction"` and `"probability"` apply otherwise.
  if (!prediction.is_none()) kwargs["prediction_column"] = prediction;
  py::object probability = get(inner, "probability");
  if (!probability.is_none()) kwargs["probability_column"] = probability;
  kwargs["label_column"] = get(inner, "label_column");
  kwargs["record_id_column"] = record_id;
  kwargs["meta_fields"] = get(inner, "meta_fields");
  // Everything is passed by keyword to `cls`, so a subclass's `__init__` receives the same names.
  return vmp::call(cls, py::tuple(), kwargs);
}

// Each requested key must be text. Its training statistic is normalised by `per_feature`, and only
// the `"categorical_counts"` entry also has its inner category keys turned to text.
py::dict config_get_stats(py::object self, py::object keys) {
  py::object stats = self.attr("training_stats");
  py::dict out;
  for (py::handle key : keys) {
    py::object value = get(stats, key.cast<std::string>().c_str());
    bool counts = key.cast<std::string>() == "categorical_counts";
    out[key] = per_feature(value, counts);
  }
  return out;
}

// Features keep their order, minus those listed as categorical. The result is empty when
// `features` is `None`.
py::list config_numeric_features(py::object self) {
  py::list out;
  py::object features = self.attr("features");
  if (features.is_none()) return out;
  py::object categorical = self.attr("categorical_features");
  for (py::handle f : features)
    if (categorical.is_none() || !contains(categorical, f)) out.append(f);
  return out;
}

// Each name maps to its first position. A repeated name still advances the counter, so `["a", "b",
// "a"]` gives `{"a": 0, "b": 1}`.
py::dict config_features_indexes(py::object self) {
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

py::list to_metric_types(py::handle value) {
  py::list out;
  if (value.is_none()) return out;
  // Each entry is converted to an `ExplainabilityMetricType` member, or raises for an unknown
  // value.
  for (py::handle v : value) out.append(to_member("ExplainabilityMetricType", v));
  return out;
}

}  // namespace

// The three properties store converted values in the instance dict under underscore names. Because
// `__init__` uses `setattr`, conversion also happens at construction.
void define_explain_config(py::module_& m) {
  vmp::ClassBuilder(m, "ExplainConfig")
      .attr("__doc__", py::str("Settings of one explanation run, handed to every explainer."))
      .method("__init__", &config_init, py::arg("input_data_type") = py::none(),
              py::arg("problem_type") = py::none(), py::arg("features") = py::none(),
              py::arg("categorical_features") = py::none(), py::arg("training_stats") = py::none(),
              py::arg("metric_types") = py::none(), py::arg("parameters") = py::none(),
              py::arg("features_schema") = py::none(), py::arg("training_data") = py::none(),
              py::arg("prediction_column") = "prediction",
              py::arg("probability_column") = "probability", py::arg("label_column") = py::none(),
              py::arg("record_id_column") = py::none(), py::arg("meta_fields") = py::none())
      .class_method("load", &config_load, py::arg("cls"), py::arg("configuration"))
      .method("get_stats", &config_get_stats, py::arg("keys"))
      .property(
          "input_data_type",
          [](py::object self) { return self.attr("__dict__")["_input_data_type"]; },
          [](py::object self, py::object v) {
            // A value that is not an `InputDataType` value raises `ValueError` from the enum's
            // constructor.
            self.attr("__dict__")["_input_data_type"] = to_member("InputDataType", v);
          })
      .property(
          "problem_type", [](py::object self) { return self.attr("__dict__")["_problem_type"]; },
          [](py::object self, py::object v) {
            self.attr("__dict__")["_problem_type"] = to_member("ProblemType", v);
          })
      .property(
          "metric_types", [](py::object self) { return self.attr("__dict__")["_metric_types"]; },
          [](py::object self, py::object v) {
            self.attr("__dict__")["_metric_types"] = to_metric_types(v);
          })
      .property("numeric_features", &config_numeric_features)
      .property("features_indexes", &config_features_indexes)
      .build();
}

// ---------------------------------------------------------------------------------------
// BaseExplainer

namespace {

void base_init(py::object self, py::object explain_config) {
  py::setattr(self, "config", explain_config);
}

// This raises `NotImplementedError` with an empty message for any arguments, as the body of the
// three abstract methods.
py::object not_implemented(py::args, py::kwargs) { vmp::raise(PyExc_NotImplementedError, ""); }

// Every `explain` call runs `initialize` first, then `explain_data` with the data and any extra
// keywords.
py::object base_explain(py::object self, py::object data, py::kwargs kwargs) {
  self.attr("initialize")();
  return vmp::call(self.attr("explain_data"), py::make_tuple(data), kwargs);
}

}  // namespace

void define_base_explainer(py::module_& m) {
  // The class derives from `abc_base()`. Subclasses provide `is_supported`, `initialize` and
  // `explain_data`, and `explain` ties them together.
  vmp::ClassBuilder(m, "BaseExplainer", py::make_tuple(vmp::abc_base()))
      .attr("__doc__", py::str("Base class of every explainer."))
      .method("__init__", &base_init, py::arg("explain_config"))
      .abstract_method("is_supported", &not_implemented)
      .abstract_method("initialize", &not_implemented)
      .abstract_method("explain_data", &not_implemented)
      .method("explain", &base_explain, py::arg("data"))
      .build();
}

// ---------------------------------------------------------------------------------------
// Response records and schemas

namespace {

// A record keeps every declared field (none when not given) in its instance dict.
void record_init(py::object self, py::args args, py::kwargs kwargs) {
  // Positional arguments fill fields in `_fields` order, keywords fill them by name, and unfilled
  // fields become `None`. `Error("E1", target=t)` sets `code` to `"E1"` and `target` to `t`,
  // leaving `message` and `vals` as `None`.
  py::tuple fields = self.attr("_fields");
  if (args.size() > fields.size())
    vmp::raise_type_error("__init__() takes at most " + std::to_string(fields.size()) +
                          " arguments");
  for (size_t i = 0; i < fields.size(); ++i) {
    py::object value = i < args.size() ? borrow(args[i]) : py::none();
    py::str name = fields[i];
    if (kwargs.contains(name)) {
      // A field given both by position and by keyword is refused, with Python's own message.
      if (i < args.size())
        vmp::raise_type_error("__init__() got multiple values for argument '" + vmp::str(name) +
                              "'");
      value = kwargs[name];
    }
    py::setattr(self, name, value);
  }
  // Unknown keywords are checked only after all declared fields have been set.
  for (auto item : kwargs)
    if (!contains(fields, item.first))
      vmp::raise_type_error("__init__() got an unexpected keyword argument '" +
                            vmp::str(item.first) + "'");
}

void add_record(py::module_& m, const char* name, std::initializer_list<const char*> fields,
                const char* doc) {
  // The `_fields` tuple fixes both the positional order in `record_init` and the dump order in
  // `plain_object`.
  py::tuple names(fields.size());
  size_t i = 0;
  for (const char* f : fields) names[i++] = py::str(f);
  vmp::ClassBuilder(m, name)
      .attr("__doc__", py::str(doc))
      .attr("_fields", names)
      .method("__init__", &record_init)
      .build();
}

// Declared ahead of `plain_object` because the two call each other.
py::object plain(py::handle value);

// Records dump their declared fields, leaving out fields that are none (a prediction's value
// is always kept); other objects dump the attributes they carry.
py::object plain_object(py::handle value) {
  py::dict out;
  // Records are recognised by their `_fields` attribute.
  if (py::hasattr(value, "_fields")) {
    bool prediction = vmp::type_name(value) == "Prediction";
    for (py::handle f : value.attr("_fields")) {
      py::object v = value.attr(f);
      if (v.is_none() && !(prediction && vmp::str(f) == "value")) continue;
      out[f] = plain(v);
    }
    return out;
  }
  for (auto item : py::reinterpret_borrow<py::dict>(value.attr("__dict__"))) {
    // Attributes whose names start with an underscore are left out, which includes property
    // storage such as `_input_data_type`.
    if (vmp::str(item.first).rfind("_", 0) == 0) continue;
    out[item.first] = plain(item.second);
  }
  return out;
}

// This turns a value into plain Python types. Exact scalars and `None` come back as they are.
// Numpy scalars and arrays become Python values and lists, enums become their values, and
// subclasses of `str`, `int` or `float` become the base type. Maps and sequences are converted
// item by item.
py::object plain(py::handle value) {
  PyObject* p = value.ptr();
  if (value.is_none() || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
      PyUnicode_CheckExact(p))
    return borrow(value);
  // A `RecursionGuard` is held on this value while the nested conversions below run.
  vmp::RecursionGuard guard(value, " in a schema dump");
  py::object np = vmp::import("numpy");
  if (py::isinstance(value, np.attr("generic"))) return value.attr("item")();
  if (py::isinstance(value, np.attr("ndarray"))) return plain(value.attr("tolist")());
  // Enums are tested before the `str` and `int` subclass cases, so an enum that also subclasses
  // one of them dumps its value.
  if (py::isinstance(value, vmp::import_attr("enum", "Enum"))) return value.attr("value");
  if (PyUnicode_Check(p)) return py::str(value);
  if (PyLong_Check(p)) return py::int_(borrow(value));
  if (PyFloat_Check(p)) return py::float_(borrow(value));
  if (PyDict_Check(p)) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(value))
      out[plain(item.first)] = plain(item.second);
    return out;
  }
  // Tuples and sets come out as lists, with sets in their iteration order.
  if (PyList_Check(p) || PyTuple_Check(p) || PyAnySet_Check(p)) {
    py::list out;
    for (py::handle v : value) out.append(plain(v));
    return out;
  }
  if (py::hasattr(value, "__dict__")) return plain_object(value);
  return borrow(value);
}

// The schema instance is ignored, so `dump(obj)` is `plain_object(obj)`.
py::object schema_dump(py::object, py::object record) { return plain_object(record); }

void add_schema(py::module_& m, const char* name, const char* doc) {
  vmp::ClassBuilder(m, name)
      .attr("__doc__", py::str(doc))
      .method("dump", &schema_dump, py::arg("obj"))
      .build();
}

}  // namespace

void define_explain_response(py::module_& m) {
  add_record(m, "Prediction", {"value", "explanation_features", "probability"},
             "A predicted value with its features.");
  add_record(m, "ExplanationFeature",
             {"feature_name", "feature_value", "importance", "weight", "positions"},
             "One feature of an explanation.");
  add_record(m, "LimeExplanation", {"predictions", "error"}, "A LIME explanation, or its error.");
  add_record(m, "ContrastiveExplanation", {"pertinent_positive", "pertinent_negative", "error"},
             "A contrastive explanation, or its error.");
  add_record(m, "PertinentPositive", {"features"}, "The features of a pertinent positive.");
  add_record(m, "PertinentNegative",
             {"features", "prediction", "probability", "is_pn_closest_point_to_pp"},
             "The features of a pertinent negative with its outcome.");
  add_record(m, "ImageExplainResponse", {"input_features", "predictions"}, "An image explanation.");
  add_record(m, "Error", {"code", "message", "target", "vals"},
             "An error in place of an explanation.");
  add_record(m, "ErrorTarget", {"type", "name"}, "What an error refers to.");
  add_schema(m, "LimeExplanationSchema", "Dumps LimeExplanation records to plain maps.");
  add_schema(m, "ContrastiveExplanationSchema",
             "Dumps ContrastiveExplanation records to plain maps.");
  add_schema(m, "ImageExplainResponseSchema", "Dumps image explanation records to plain maps.");
}

// ---------------------------------------------------------------------------------------
// Imputer

namespace {

// `X` is variables by records, so it has d rows. `w` must have d rows, and `mu` must have d
// entries or be `None`, which means zeros. The inputs are made float64 in Fortran order so the
// Eigen maps below read them column-major without copying.
py::tuple impute_transfer(py::object x, py::object w, py::object mu) {
  py::object np = vmp::import("numpy");
  auto xa = py::array_t<double, py::array::f_style | py::array::forcecast>::ensure(
      np.attr("asarray")(x, "float64"));
  // `ensure` gives an empty array when conversion fails, and that case is refused together with a
  // wrong rank.
  if (!xa || xa.ndim() != 2)
    vmp::raise_value_error("impute_transfer expects a two-dimensional matrix");
  // `atleast_2d` turns a one-dimensional `w` into a single row, so such a `w` fits only when `X`
  // has one variable.
  py::array_t<double, py::array::f_style | py::array::forcecast> wa =
      np.attr("atleast_2d")(np.attr("asarray")(w, "float64"));
  const Eigen::Index d = xa.shape(0);
  if (wa.shape(0) != d)
    vmp::raise_value_error("The model has " + std::to_string(wa.shape(0)) + " rows for " +
                           std::to_string(d) + " variables");
  Eigen::VectorXd muv = Eigen::VectorXd::Zero(d);
  if (!mu.is_none()) {
    py::array_t<double, py::array::forcecast> ma =
        np.attr("ravel")(np.attr("asarray")(mu, "float64"));
    if (ma.size() != d)
      vmp::raise_value_error("The model mean has " + std::to_string(ma.size()) + " entries for " +
                             std::to_string(d) + " variables");
    // `at` checks its index, and the size check above keeps `i` in range.
    for (Eigen::Index i = 0; i < d; ++i) muv(i) = ma.at(i);
  }
  // These maps view the numpy buffers held by `xa` and `wa`, which stay alive until the call
  // returns.
  Eigen::Map<const Eigen::MatrixXd> xm(xa.data(), d, xa.shape(1));
  Eigen::Map<const Eigen::MatrixXd> wm(wa.data(), wa.shape(0), wa.shape(1));
  Eigen::MatrixXd latent;
  Eigen::MatrixXd filled;
  {
    // The GIL is released because the computation touches only the mapped buffers and Eigen
    // matrices.
    py::gil_scoped_release release;
    filled = impute_missing(xm, wm, muv, &latent);
  }
  // The Eigen results are cast into new numpy arrays, returned as `(filled, latent)`.
  return py::make_tuple(py::cast(filled), py::cast(latent));
}

}  // namespace

void define_bpca_impute(py::module_& m) {
  m.def("impute_transfer", &impute_transfer, py::arg("X"), py::arg("w"), py::arg("mu") = py::none(),
        "Fills the missing cells of X (variables by records) from the fitted model w, mu; returns "
        "the\n"
        "filled matrix and the latent points.");
}

// ---------------------------------------------------------------------------------------
// TrainingData

void define_training_data(py::module_& m) {
  // The holder keeps whatever is passed as `data`, `None` by default, with no checks.
  vmp::ClassBuilder(m, "TrainingData")
      .attr("__doc__", py::str("Training rows of an explanation run."))
      .method(
          "__init__", [](py::object self, py::object data) { py::setattr(self, "data", data); },
          py::arg("data") = py::none())
      .build();
}

}  // namespace vmp::lime
