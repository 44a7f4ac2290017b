// The entry class: evaluates the configured metric families and fits the configured transformer.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/common.hpp"
#include "vmp/bind/jobs/configuration.hpp"
#include "vmp/frames.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Name given to the logger that each evaluate call creates.
const char* const kModule = "vantel_metrics_plugin.core.metric_orchestrator";
// Only fitting needs the transformer framework: its names are bound on first use.
const char* const kTransformerModule =
    "vantel_metrics_plugin.metrics.fairness.transformers.transformer";
// Provides get_transfomer_definition, whose name is used as it stands.
const char* const kTransformerUtils = "vantel_metrics_plugin.metrics.fairness.transformers.utils";

// The module's own globals, read at call time so callers can replace them.
vmp::ModuleGlobals globals;

// Keeps no instance state, so both methods depend only on their arguments and the module globals.
void init(py::object) {}

py::dict evaluate(py::object self, py::object spark, py::object configuration,
                  py::object data_frame, py::object evaluation_request,
                  py::object metric_aggregator, py::kwargs kwargs) {
  vmp::check_arg(configuration, "configuration", "dict");
  vmp::check_arg(evaluation_request, "evaluation_request", "dict");
  py::object logger = globals("MetricLogger")(kModule);
  // Returns the family objects that the configuration selects. The log line below names their
  // classes.
  py::object families = globals("discover_group_metrics")(configuration);
  logger.attr("log_info")(
      py::str("Discovered groups : {}").format(vmp::jobs::class_names(families)));
  // A configuration none of whose entries an installed family evaluates (misspelt family
  // names, say) would give an empty result without a word.
  if (vmp::length(families) == 0)
    logger.attr("log_warning")(vmp::jobs::no_family_message(configuration));

  py::dict family_results;
  // Results are keyed by each family's type, so a later family with the same type replaces the
  // earlier one's result.
  for (py::handle family : families) {
    // Extra keyword arguments such as is_job reach every family's evaluate.
    py::object result =
        vmp::call(family.attr("evaluate"),
                  py::make_tuple(spark, configuration, data_frame, evaluation_request), kwargs);
    family_results[family.attr("get_metric_family_type")()] = result;
  }
  // The shape is {"metrics_result": {family type: result, ...}}, and an aggregator, when one is
  // given, receives that whole dict.
  py::dict evaluation;
  evaluation["metrics_result"] = family_results;
  if (metric_aggregator.not_equal(py::none())) metric_aggregator.attr("add")(evaluation);
  return evaluation;
}

py::object fit_transformer(py::object self, py::object spark, py::object configuration,
                           py::object data_frame, py::kwargs kwargs) {
  vmp::check_arg(configuration, "configuration", "dict");
  py::object pandas_frame = globals("pd").attr("DataFrame");
  // Only a pandas frame is converted to Spark; any other value, None included, passes on as it is.
  if (py::isinstance(data_frame, pandas_frame))
    data_frame = vmp::pandas_to_spark(spark, data_frame);

  py::object arguments_error = globals("ArgumentsError");
  py::object inner = configuration.attr("get")("configuration");
  // A missing or non-dict "configuration" entry raises ArgumentsError before the transformer
  // framework is loaded.
  if (inner.is_none() || !PyDict_Check(inner.ptr()))
    vmp::raise_instance(arguments_error("There is no valid configuration found"));

  // The transformer module is imported only on this first call. The definition is indexed as
  // (name, params, columns).
  py::tuple definition = globals.bind_on_use("get_transfomer_definition", kTransformerUtils)(inner);
  py::object name = definition[0], params = definition[1], columns = definition[2];
  if (name.is_none() || params.is_none() || columns.is_none())
    vmp::raise_instance(arguments_error("There is no valid transformer definition found"));

  // `**params` semantics: a copy, so the configuration's map is never changed; a value that is
  // no mapping is refused as the call would refuse it.
  if (!PyDict_Check(params.ptr()) && !py::hasattr(params, "keys"))
    vmp::raise_type_error("TransformerFactory.create() argument after ** must be a mapping, not " +
                          vmp::type_name(params));
  py::dict named;
  // Override flag 1 copies every key into the new dict, and this works for any object that has
  // keys().
  if (PyDict_Merge(named.ptr(), params.ptr(), 1) < 0) throw py::error_already_set();
  py::object factory = globals.bind_on_use("TransformerFactory", kTransformerModule);
  // The name is passed positionally and the params are passed as keywords.
  py::object transformer = vmp::call(factory.attr("create"), py::make_tuple(name), named);
  // fit receives spark, the frame and the columns positionally, plus the caller's extra keyword
  // arguments, and its result is returned as it is.
  return vmp::call(transformer.attr("fit"), py::make_tuple(spark, data_frame, columns), kwargs);
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.plugin_discovery",
                  {"discover_group_metrics"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.request_errors",
                  {"ArgumentsError", "AuthorizationError"});
}

// Defaults for data_frame, evaluation_request and metric_aggregator are None, an empty dict and
// None.
void define_manager(py::module_& m) {
  vmp::ClassBuilder(m, "MetricManager")
      .attr("__doc__",
            py::str("Entry point: evaluates metric families and fits fairness transformers."))
      .method("__init__", &init)
      .method("evaluate", &evaluate, py::arg("spark"), py::arg("configuration"),
              py::arg("data_frame") = py::none(), py::arg("evaluation_request") = py::dict(),
              py::arg("metric_aggregator") = py::none())
      .method("fit_transformer", &fit_transformer, py::arg("spark"), py::arg("configuration"),
              py::arg("data_frame") = py::none())
      .build();
}

}  // namespace

PYBIND11_MODULE(metric_orchestrator, m) {
  globals.bind(m);
  bind_imports(m);
  define_manager(m);
}
