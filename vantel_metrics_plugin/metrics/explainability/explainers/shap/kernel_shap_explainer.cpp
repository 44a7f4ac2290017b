// Kernel SHAP: Shapley values of structured records through the caller's scoring function,
// against background rows drawn from the configuration's training data.
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/bind/shap/common.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace se = vmp::shap_explainers;

namespace {

// Bound when the module loads; this holds pandas, shap's KernelExplainer and sample, and whatever
// se::bind_imports adds.
vmp::ModuleGlobals globals;
const char* const kClass = "KernelShapExplainer";
// Larger training frames are sampled down to this many background rows.
const int kBackgroundRows = 100;

// These are the attribute names behind the properties. Each setter stores its value here, and
// se::kept_reader reads it back.
const char* const kLink = "_link";
const char* const kNsamples = "_nsamples";
const char* const kL1Reg = "_l1_reg";
const char* const kTrainingData = "_training_data";
const char* const kAggregationMethods = "_aggregation_methods";

bool is_supported(py::object self) { return se::is_supported(globals, self); }

// Each setattr goes through the class's properties, so link, nsamples, l1_reg, training_data and
// aggregation_methods pass through their setters. The training_data setter reads
// self.config.features, so config must already be set, as __init__ does. silent defaults to true
// when the parameters omit it.
void initialize(py::object self) {
  py::object config = self.attr("config");
  py::object parameters = se::shap_parameters(config);
  py::object get = parameters.attr("get");
  py::setattr(self, "algorithm", get("algorithm"));
  py::setattr(self, "aggregation_methods", get("aggregation_methods"));
  // class_names given as text is refused before it is stored.
  vmp::refuse_text_for_list(get("class_names"), "class_names");
  py::setattr(self, "class_names", get("class_names"));
  py::setattr(self, "training_data", config.attr("training_data"));
  py::setattr(self, "link", get("link"));
  py::setattr(self, "nsamples", get("nsamples"));
  py::setattr(self, "l1_reg", get("l1_reg"));
  py::setattr(self, "silent", get("silent", true));
}

// Any value other than "identity" or "logit" becomes "identity"; this includes None and empty
// text. For example, "probit" is stored as "identity".
void set_link(py::object self, py::object value) {
  bool known =
      vmp::truthy(value) && (value.equal(py::str("identity")) || value.equal(py::str("logit")));
  py::setattr(self, kLink, known ? value : py::str("identity"));
}

// A pandas background is cut to the feature columns, in their order, and sampled above 100
// rows; other values are kept as they are.
void set_training_data(py::object self, py::object value) {
  if (!py::isinstance(value, globals("pd").attr("DataFrame"))) {
    py::setattr(self, kTrainingData, value);
    return;
  }
  // For example, 250 rows are sampled down to 100 by shap.sample, while exactly 100 rows are kept
  // whole.
  if (vmp::length(value) > kBackgroundRows) value = globals("sample")(value, kBackgroundRows);
  py::list features(self.attr("config").attr("features"));
  // The columns are selected after sampling, in the order of config.features, so the background
  // matches the frame built by prepare_data.
  py::setattr(self, kTrainingData, value[features]);
}

// Selects the feature columns in config order, so the explained records line up column by column
// with the background rows.
py::object prepare_data(py::object self, py::object data) {
  return data[py::list(self.attr("config").attr("features"))];
}

// What the SHAP library scores: the caller's scoring function on a frame of the records.
py::object scoring_callback(py::object self, py::object data) {
  py::object config = self.attr("config");
  py::dict frame_args;
  frame_args["columns"] = py::list(config.attr("features"));
  py::object frame = vmp::call(globals("pd").attr("DataFrame"), py::make_tuple(data), frame_args);
  py::object result = self.attr("scoring_fn")(frame);
  py::object iterator = py::iter(result);
  py::list outputs;
  // scoring_fn must yield exactly two items. The errors copy Python's tuple-unpacking messages,
  // and the loop stops at the third item instead of draining a long iterator.
  for (py::handle item : iterator) {
    if (outputs.size() == 2) vmp::raise_value_error("too many values to unpack (expected 2)");
    outputs.append(item);
  }
  if (outputs.size() != 2)
    vmp::raise_value_error("not enough values to unpack (expected 2, got " +
                           std::to_string(outputs.size()) + ")");
  py::object np_array = globals("np").attr("array");
  // Regression uses the first item and every other problem type uses the second, each turned into
  // a NumPy array.
  if (se::is_regression(globals, config.attr("problem_type"))) return np_array(outputs[0]);
  return np_array(outputs[1]);
}

// Prepares the records and checks that background rows exist. It then stores scoring_fn and hands
// the explainer and value arguments to se::explain_with together with the raw data.
py::object explain_data(py::object self, py::object data, py::object scoring_fn) {
  py::dict prepare_args;
  prepare_args["data"] = data;
  py::object x =
      vmp::call(vmp::private_op(self, kClass, "prepare_data"), py::tuple(), prepare_args);
  // SHAP would say "Unknown type passed as data object: <class 'NoneType'>".
  if (py::object(self.attr("training_data")).is_none())
    vmp::raise_type_error(
        "Kernel SHAP explains against background rows and none were given: pass training_data "
        "(a pandas or Spark frame of training records) to MetricManager.evaluate, or name the "
        "file in \"background_samples\" in job mode");
  // Stored before the explainer is built because the private scoring_fn reads self.scoring_fn on
  // every call SHAP makes.
  py::setattr(self, "scoring_fn", scoring_fn);
  py::dict explainer_args;
  // The model SHAP calls is the bound private scoring_fn, which wraps the caller's function as
  // scoring_callback shows.
  explainer_args["model"] = vmp::private_op(self, kClass, "scoring_fn");
  explainer_args["data"] = self.attr("training_data");
  explainer_args["link"] = self.attr("link");
  py::dict value_args;
  value_args["X"] = x;
  value_args["nsamples"] = self.attr("nsamples");
  value_args["l1_reg"] = self.attr("l1_reg");
  value_args["silent"] = self.attr("silent");
  return se::explain_with(globals, self, data, "KernelExplainer", explainer_args, value_args);
}

void bind_imports(py::module_& m) {
  se::bind_imports(m);
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_names(m, "shap", {"KernelExplainer", "sample"});
}

void define_explainer(py::module_& m) {
  // m.attr fails unless BaseExplainer is already on the module, which is why the module's init
  // runs bind_imports before define_explainer.
  vmp::ClassBuilder(m, kClass, py::make_tuple(m.attr("BaseExplainer")))
      .attr("__doc__", py::str("Kernel SHAP explanations of structured records through the "
                               "caller's scoring function."))
      .method("__init__", &se::explainer_init, py::arg("explain_config"))
      .method("is_supported", &is_supported)
      .method("initialize", &initialize)
      .property("link", se::kept_reader(kLink), &set_link)
      .property("nsamples", se::kept_reader(kNsamples),
                [](py::object self, py::object v) {
                  // Values pass through se::keep_or_fallback with "auto" as the fallback.
                  se::keep_or_fallback(self, kNsamples, v, py::str("auto"));
                })
      .property("l1_reg", se::kept_reader(kL1Reg),
                [](py::object self, py::object v) {
                  se::keep_or_fallback(self, kL1Reg, v, py::str("auto"));
                })
      .property("training_data", se::kept_reader(kTrainingData), &set_training_data)
      .property(
          "aggregation_methods", se::kept_reader(kAggregationMethods),
          [](py::object self, py::object v) { se::set_aggregation_methods(globals, self, v); })
      .method("explain_data", &explain_data, py::arg("data"), py::arg("scoring_fn"))
      .method("get_data_to_accumulate", &se::get_data_to_accumulate, py::arg("response"))
      .private_method("prepare_data", &prepare_data, py::arg("data"))
      .private_method("scoring_fn", &scoring_callback, py::arg("data"))
      .build();
}

}  // namespace

// The order matters here: globals first, then the imports that BaseExplainer and the shap names
// come from, and only then the class.
PYBIND11_MODULE(kernel_shap_explainer, m) {
  globals.bind(m);
  bind_imports(m);
  define_explainer(m);
}
