// Prototype metric: explains the records by prototypes from the caller's
// training rows; its own failures become an error entry under the metric type.
#include <pybind11/pybind11.h>

#include "vmp/metrics.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "vantel_metrics_plugin.metrics.explainability.impl.prototype_metric";
const char* const kClass = "PrototypeMetric";

vmp::ModuleGlobals globals;

py::object get_metric_family_type(py::object) {
  return globals("MetricFamilyType").attr("EXPLAINABILITY").attr("value");
}

py::object get_metric_type(py::object) {
  return vmp::text_value(globals("ExplainabilityMetricType").attr("PROTODASH"));
}

// This metric also reports an explanation type, LOCAL, which the other explainability metrics here
// do not.
py::object get_explanation_type(py::object) {
  return vmp::text_value(globals("ExplanationType").attr("LOCAL"));
}

// All the work that may fail sits here, so evaluate can turn a failure into an error entry.
py::object explain(py::object metric, py::object configuration, py::object data_frame,
                   const py::kwargs& kwargs) {
  py::object config = globals("ExplainConfig").attr("load")(configuration);
  // Training rows come only from the caller's keyword; when absent, None is set, replacing
  // whatever the loaded configuration held.
  config.attr("training_data") =
      kwargs.contains("training_data") ? py::object(kwargs["training_data"]) : py::none();
  py::list metric_types;
  metric_types.append(globals("ExplainabilityMetricType").attr("PROTODASH").attr("value"));
  config.attr("metric_types") = metric_types;
  py::object explainer = globals("PrototypeExplainer")(py::arg("explain_config") = config);
  // The data frame is passed positionally, as it was given to evaluate.
  return vmp::explanations_result(metric, explainer.attr("explain")(data_frame));
}

py::object evaluate(py::object self, py::object, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  vmp::check_metric_args(configuration, evaluation_request, sources);
  py::object logger = globals("MetricLogger")(kModule);
  logger.attr("log_info")("Evaluating prototype explainer");
  try {
    return explain(self, configuration, data_frame, kwargs);
  } catch (py::error_already_set& e) {
    // Only errors that vmp::is_exception accepts become an error entry; any other Python error
    // propagates unchanged.
    if (!vmp::is_exception(e)) throw;
    py::str message;
    {
      // print_exc reports the exception being handled, and this scope marks e as that exception
      // while the traceback is printed and the message built.
      vmp::HandledException handled(e);
      globals("traceback").attr("print_exc")();
      message = vmp::format("Unable to run prototype explainer.Reason:{}", e.value());
    }
    // The failure is logged as a warning and returned instead of raised, so the family run can
    // carry on with its other metrics.
    logger.attr("log_warning")(message);
    py::dict entry;
    entry["error_msg"] = message;
    py::dict result;
    // The error sits under the metric type key, where a successful run would put its result, for
    // example {"<metric type>": {"error_msg": "Unable to run prototype explainer.Reason:..."}}.
    result[self.attr("get_metric_type")()] = entry;
    return result;
  }
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "traceback", "traceback");
  vmp::bind_metric_names(m);
  vmp::bind_names(
      m, "vantel_metrics_plugin.metrics.explainability.explainers.protodash.prototype_explainer",
      {"PrototypeExplainer"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.explain_config",
                  {"ExplainConfig"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.constants",
                  {"ExplanationType"});
}

void define_metric(py::module_& m) {
  // Module-level logger, separate from the one evaluate creates on each call.
  m.attr("logger") = globals("MetricLogger")(kModule);
  vmp::ClassBuilder builder(m, kClass, py::make_tuple(m.attr("Metric")));
  builder.attr("__doc__", py::str("Explains records by prototypes chosen from the training data."))
      .method("get_metric_family_type", &get_metric_family_type)
      .method("get_metric_type", &get_metric_type)
      .method("get_explanation_type", &get_explanation_type);
  vmp::register_metric(m, kClass, builder, &evaluate);
}

}  // namespace

PYBIND11_MODULE(prototype_metric, m) {
  globals.bind(m);
  bind_imports(m);
  define_metric(m);
}
