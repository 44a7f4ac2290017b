// LIME score metric: explains the records with the tabular, text or image LIME explainer that
// supports the run's input data type.
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/frames.hpp"
#include "vmp/metrics.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "vantel_metrics_plugin.metrics.explainability.impl.lime_score_metric";
const char* const kClass = "LimeScoreMetric";

vmp::ModuleGlobals globals;

py::object get_metric_family_type(py::object) {
  return globals("MetricFamilyType").attr("EXPLAINABILITY").attr("value");
}

py::object get_metric_type(py::object) {
  return vmp::text_value(globals("ExplainabilityMetricType").attr("LIME"));
}

// The first of the three LIME explainers, all built on the same configuration, that supports it.
py::object get_explainer(py::object, py::object config) {
  // All three explainers are constructed up front from one configuration, even when the first one
  // already supports it.
  py::list explainers;
  for (const char* name : {"TabularLimeExplainer", "TextLimeExplainer", "ImageLimeExplainer"})
    explainers.append(globals(name)(config));
  // The explainers are tried in the order tabular, text, image, and the first supporting one wins;
  // when none supports the configuration the result is None.
  for (py::handle explainer : explainers)
    if (vmp::truthy(explainer.attr("is_supported")()))
      return py::reinterpret_borrow<py::object>(explainer);
  return py::none();
}

py::object evaluate(py::object self, py::object, py::object configuration, py::object data_frame,
                    py::object evaluation_request, py::object sources, py::kwargs kwargs) {
  vmp::check_metric_args(configuration, evaluation_request, sources);
  globals("MetricLogger")(kModule).attr("log_info")("Evaluating lime");
  // A missing or falsy inner configuration becomes an empty dict, so the get lookups below yield
  // None instead of failing.
  py::object inner = configuration.attr("get")("configuration");
  if (!vmp::truthy(inner)) inner = py::dict();
  py::dict settings;
  settings["input_data_type"] = inner.attr("get")("input_data_type");
  settings["problem_type"] = inner.attr("get")("problem_type");
  // The run keys are renamed for ExplainConfig: feature_columns becomes features and
  // categorical_columns becomes categorical_features.
  settings["features"] = inner.attr("get")("feature_columns");
  settings["categorical_features"] = inner.attr("get")("categorical_columns");
  // Unlike the other settings, this one is indexed rather than fetched with get, so
  // explainability.training_statistics must be present in the inner configuration.
  settings["training_stats"] = inner[py::str("explainability")][py::str("training_statistics")];
  py::list metric_types;
  metric_types.append(globals("ExplainabilityMetricType").attr("LIME").attr("value"));
  settings["metric_types"] = metric_types;
  // ExplainConfig is built from keywords here, not loaded from the raw configuration as the other
  // metrics do.
  py::object config = vmp::call(globals("ExplainConfig"), py::tuple(), settings);
  py::object explainer = vmp::private_op(self, kClass, "get_explainer")(config);
  py::object explain = explainer.attr("explain");
  // The LIME explainers receive pandas records, so the Spark frame is converted on the driver
  // first.
  py::object records = vmp::spark_to_pandas(data_frame);
  // An absent scoring function is passed on as None.
  py::object scoring_fn =
      kwargs.contains("scoring_fn") ? py::object(kwargs["scoring_fn"]) : py::none();
  return vmp::explanations_result(
      self, explain(py::arg("data") = records, py::arg("scoring_fn") = scoring_fn));
}

void bind_imports(py::module_& m) {
  vmp::bind_metric_names(m);
  const std::string lime = "vantel_metrics_plugin.metrics.explainability.explainers.lime.";
  vmp::bind_names(m, (lime + "tabular_lime_explainer").c_str(), {"TabularLimeExplainer"});
  vmp::bind_names(m, (lime + "text_lime_explainer").c_str(), {"TextLimeExplainer"});
  vmp::bind_names(m, (lime + "image_lime_explainer").c_str(), {"ImageLimeExplainer"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.explain_config",
                  {"ExplainConfig"});
}

void define_metric(py::module_& m) {
  vmp::ClassBuilder builder(m, kClass, py::make_tuple(m.attr("Metric")));
  builder.attr("__doc__", py::str("LIME explanations of tabular, text or image records."))
      .method("get_metric_family_type", &get_metric_family_type)
      .method("get_metric_type", &get_metric_type);
  // The extra hook adds the private get_explainer that evaluate reaches through private_op.
  vmp::register_metric(m, kClass, builder, &evaluate, [](vmp::ClassBuilder& b) {
    b.private_method("get_explainer", &get_explainer, py::arg("config"));
  });
}

}  // namespace

PYBIND11_MODULE(lime_score_metric, m) {
  globals.bind(m);
  bind_imports(m);
  define_metric(m);
}
