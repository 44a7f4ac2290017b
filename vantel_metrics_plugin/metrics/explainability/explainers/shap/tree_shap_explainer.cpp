// Tree SHAP: Shapley values of structured records from the caller's tree model.
#include <pybind11/pybind11.h>

#include "vmp/bind/shap/common.hpp"
#include "vmp/frames.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace se = vmp::shap_explainers;

namespace {

// Filled by globals.bind in the module init before any class is defined; is_supported and
// explain_data look up bound names such as "TreeExplainer" through it, so neither can run before
// that bind.
vmp::ModuleGlobals globals;
const char* const kClass = "TreeShapExplainer";

// The property setters keep their values under these underscore names, and the se::kept_reader
// getters read the same names back, so a name must stay the same in both places.
const char* const kModelOutput = "_model_output";
const char* const kFeaturePerturbation = "_feature_perturbation";
const char* const kApproximate = "_approximate";
const char* const kCheckAdditivity = "_check_additivity";
const char* const kAggregationMethods = "_aggregation_methods";

// Shares the support check of the other SHAP explainers, run against this module's bound names.
bool is_supported(py::object self) { return se::is_supported(globals, self); }

void initialize(py::object self) {
  py::object get = se::shap_parameters(self.attr("config")).attr("get");
  // Runs before any attribute is set, so a single text given where the class names list belongs is
  // refused before any attribute changes.
  vmp::refuse_text_for_list(get("class_names"), "class_names");
  // Each key is assigned with setattr, so model_output, feature_perturbation, approximate,
  // check_additivity and aggregation_methods go through their property setters and get their
  // defaults and coercion there; the other three keys are stored as fetched.
  for (const char* key : {"algorithm", "aggregation_methods", "class_names", "model_output",
                          "feature_perturbation", "tree_limit", "approximate", "check_additivity"})
    py::setattr(self, key, get(key));
}

// None takes the flag's default; any other value is reduced to its truthiness. For example
// approximate=None gives False, check_additivity=None gives True, and "no" or 1 gives True because
// both are truthy.
void set_flag(py::object self, const char* attr, py::object value, bool when_none) {
  py::setattr(self, attr, py::bool_(value.is_none() ? when_none : vmp::truthy(value)));
}

// (features, y): the categorical columns become pandas categories in the given frame itself;
// y is the prediction column, only for the one model output that reads it (SHAP turns any
// y into numbers, so class-name predictions would fail every other explanation).
py::tuple prepare_data(py::object self, py::object data) {
  py::object config = self.attr("config");
  py::list categorical(config.attr("categorical_features"));
  // With no categorical features the astype call is skipped; otherwise the caller's frame itself
  // is changed, not a copy.
  if (!categorical.empty()) {
    vmp::set_column(data, categorical, data[categorical].attr("astype")("category"));
  }
  // The explained matrix holds only the configured feature columns, in the configuration's order.
  py::object x = data[py::list(config.attr("features"))];
  py::object y = py::none();
  py::object prediction = config.attr("prediction_column");
  // All three conditions must hold for y to be set: model output "log_loss", a truthy prediction
  // column name, and that column present in the frame. A missing or empty name, or any other
  // output, leaves y as None.
  if (py::object(self.attr("model_output")).equal(py::str("log_loss")) && vmp::truthy(prediction) &&
      vmp::contains(data.attr("columns"), prediction))
    y = data[prediction];
  return py::make_tuple(x, y);
}

py::object explain_data(py::object self, py::object data, py::object model) {
  // Preparation runs before the model check, so the categorical conversion has already changed the
  // frame when a missing model raises.
  py::tuple prepared = vmp::private_op(self, kClass, "prepare_data")(data);
  // SHAP would say "Model type not yet supported by TreeExplainer: <class 'NoneType'>".
  if (model.is_none())
    vmp::raise_type_error(
        "Tree SHAP reads the caller's tree model and none was given: pass model (a fitted tree "
        "model) to MetricManager.evaluate");
  // The first set of arguments builds the SHAP TreeExplainer, and the second goes with the value
  // computation; se::explain_with receives both with the class name.
  py::dict explainer_args;
  explainer_args["model"] = model;
  explainer_args["feature_perturbation"] = self.attr("feature_perturbation");
  explainer_args["model_output"] = self.attr("model_output");
  py::dict value_args;
  value_args["X"] = prepared[0];
  value_args["y"] = prepared[1];
  value_args["tree_limit"] = self.attr("tree_limit");
  value_args["approximate"] = self.attr("approximate");
  value_args["check_additivity"] = self.attr("check_additivity");
  return se::explain_with(globals, self, data, "TreeExplainer", explainer_args, value_args);
}

// Adds shap's TreeExplainer to the shared explainer names, so explain_with can find it by name
// through globals.
void bind_imports(py::module_& m) {
  se::bind_imports(m);
  vmp::bind_names(m, "shap", {"TreeExplainer"});
}

// The class derives from the BaseExplainer that bind_imports placed on the module, so this must
// run after bind_imports.
void define_explainer(py::module_& m) {
  vmp::ClassBuilder(m, kClass, py::make_tuple(m.attr("BaseExplainer")))
      .attr("__doc__", py::str("Tree SHAP explanations of structured records from the caller's "
                               "tree model."))
      .method("__init__", &se::explainer_init, py::arg("explain_config"))
      .method("is_supported", &is_supported)
      .method("initialize", &initialize)
      .property("model_output", se::kept_reader(kModelOutput),
                [](py::object self, py::object v) {
                  // A model output that is not kept falls back to SHAP's "raw" output.
                  se::keep_or_fallback(self, kModelOutput, v, py::str("raw"));
                })
      .property("feature_perturbation", se::kept_reader(kFeaturePerturbation),
                [](py::object self, py::object v) {
                  // A feature perturbation that is not kept falls back to "interventional".
                  se::keep_or_fallback(self, kFeaturePerturbation, v, py::str("interventional"));
                })
      .property("approximate", se::kept_reader(kApproximate),
                [](py::object self, py::object v) { set_flag(self, kApproximate, v, false); })
      .property("check_additivity", se::kept_reader(kCheckAdditivity),
                [](py::object self, py::object v) { set_flag(self, kCheckAdditivity, v, true); })
      .property(
          "aggregation_methods", se::kept_reader(kAggregationMethods),
          [](py::object self, py::object v) { se::set_aggregation_methods(globals, self, v); })
      .method("explain_data", &explain_data, py::arg("data"), py::arg("model"))
      .method("get_data_to_accumulate", &se::get_data_to_accumulate, py::arg("response"))
      .private_method("prepare_data", &prepare_data, py::arg("data"))
      .build();
}

}  // namespace

// Order matters: globals must be bound before the imports register names, and the class needs
// BaseExplainer from those imports.
PYBIND11_MODULE(tree_shap_explainer, m) {
  globals.bind(m);
  bind_imports(m);
  define_explainer(m);
}
