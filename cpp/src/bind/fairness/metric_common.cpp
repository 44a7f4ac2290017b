// What the fairness metrics share: argument and configuration checks, the evaluate wrapper,
// their module globals and the class they register.
#include "vmp/bind/fairness/metric_common.hpp"

#include <string>
#include <utility>

namespace vmp {
namespace fairness {

namespace {

// The first failure of the arguments, or none.
py::object check_arguments(const MetricSpec& spec, py::handle spark, py::handle configuration,
                           py::handle data_frame) {
  if (spark.is_none() || configuration.is_none() || data_frame.is_none()) {
    return py::str("Parameters invalid: spark, configuration or dataframe is None.");
  }
  if (vmp::length(configuration) == 0) return py::str("Parameters configuration is empty.");
  // DataFrame is looked up in the module globals that bind_imports fills. PyObject_IsInstance
  // returns -1 when Python raised, otherwise 0 or 1.
  int is_frame = PyObject_IsInstance(data_frame.ptr(), (*spec.globals)("DataFrame").ptr());
  // A negative result means a Python error is pending, so it is rethrown rather than reported as
  // "not a spark dataframe".
  if (is_frame < 0) throw py::error_already_set();
  if (!is_frame) return py::str("Parameters invalid: dataframe is not a spark dataframe.");
  // None means every check passed; evaluate tests the result with is_none.
  return py::none();
}

// Every inner lookup uses dict-style get, so missing keys come back as None and are reported by
// check_settings. If the outer "configuration" or the family entry is missing, the next .get runs
// on None and raises AttributeError, which evaluate rethrows after logging.
Settings read_settings(py::handle self, py::handle configuration) {
  py::object inner = configuration.attr("get")("configuration");
  Settings s;
  s.problem_type = inner.attr("get")("problem_type");
  s.label_column = inner.attr("get")("label_column");
  // The family entry is keyed by the value that get_metric_family_type returns, which begin_class
  // binds to MetricFamilyType.FAIRNESS.value.
  py::object fairness = inner.attr("get")(self.attr("get_metric_family_type")());
  s.features =
      self.attr("_get_features_to_evaluate")(fairness.attr("get")("metrics_configuration"));
  s.favourable = fairness.attr("get")("favourable_label");
  s.protected_attributes = fairness.attr("get")("protected_attributes");
  return s;
}

// The first failure of the checks every metric makes of its configuration, or none.
py::object check_settings(const MetricSpec& spec, const Settings& s, py::handle data_frame) {
  // Only these four are tested for None; features is checked separately for text and emptiness
  // below. The message names the protected key by spec.protected_key, so each metric reports its
  // own key name.
  if (s.problem_type.is_none() || s.label_column.is_none() || s.favourable.is_none() ||
      s.protected_attributes.is_none()) {
    return py::str("Configuration has empty value: problem_type: " + vmp::str(s.problem_type) +
                   "; label_column: " + vmp::str(s.label_column) +
                   "; label_favorable: " + vmp::str(s.favourable) + "; " + spec.protected_key +
                   ": " + vmp::str(s.protected_attributes));
  }
  // Before any Spark call: a text Spark's bridge cannot encode never reaches it.
  vmp::require_unicode(s.label_column, "label_column");
  vmp::require_unicode(s.favourable, "favourable_label");
  vmp::require_unicode(s.protected_attributes, "protected_attributes");
  vmp::require_unicode(s.features, "features");
  vmp::refuse_text_for_list(s.favourable, "favourable_label");
  vmp::refuse_text_for_list(s.features, "features", 2);
  // has_column goes through FairnessMetricUtils and the frame, which is why it runs only after the
  // text checks above.
  if (!has_column(spec, data_frame, s.label_column)) {
    return vmp::format("the input dataframe does not has label_column: {}", s.label_column);
  }
  // The check is for an exact list: a tuple or a list subclass is refused too.
  if (!PyList_CheckExact(s.protected_attributes.ptr())) {
    return py::str("Protected attributes should be a list");
  }
  // An empty feature selection gets the metric's own message from spec.no_features.
  if (vmp::length(s.features) == 0) return py::str(spec.no_features);
  return py::none();
}

// The order is: type-check the arguments, log the start, check the arguments and settings, run the
// metric's compute callback, log the finish, and return {metric type: values}. Check failures go
// through fail, so they are logged like compute errors.
py::object evaluate(const MetricSpec& spec, Compute compute, py::object self, py::object spark,
                    py::object configuration, py::object data_frame, py::object evaluation_request,
                    py::object sources) {
  // These type checks run before the logger exists, so their failures are raised without being
  // logged.
  vmp::check_arg(configuration, "configuration", "dict");
  vmp::check_arg(evaluation_request, "evaluation_request", "dict");
  vmp::check_arg(sources, "sources", "list");

  py::object logger = (*spec.globals)("MetricLogger")(py::str(spec.module));
  logger.attr("log_info")(spec.started);
  py::object values;
  try {
    py::object err_message = check_arguments(spec, spark, configuration, data_frame);
    // fail raises ValueError, so a check failure reaches the catch below, is logged, and is
    // rethrown as ValueError.
    if (!err_message.is_none()) fail(err_message);
    Settings s = read_settings(self, configuration);
    err_message = check_settings(spec, s, data_frame);
    if (!err_message.is_none()) fail(err_message);
    values = compute(self, logger, s, data_frame);
  } catch (py::error_already_set& e) {
    // Errors that vmp::is_exception rejects propagate at once without being logged.
    if (!vmp::is_exception(e)) throw;
    vmp::HandledException handled(e);
    py::str message(e.value());
    logger.attr("log_error")(message);
    // AttributeError and ValueError keep their type after logging. Any other error is raised again
    // as a plain Exception with the same message.
    if (e.matches(PyExc_AttributeError) || e.matches(PyExc_ValueError)) throw;
    vmp::raise(PyExc_Exception, message);
  }
  logger.attr("log_info")(spec.finished);
  py::dict result;
  // The key is the FairnessMetricType value named by spec.metric_type, so the result is a
  // one-entry dict.
  result[self.attr("get_metric_type")()] = values;
  return std::move(result);
}

}  // namespace

bool has_column(const MetricSpec& spec, py::handle df, py::handle column) {
  py::object utils = (*spec.globals)("FairnessMetricUtils");
  return vmp::truthy(utils.attr("has_column")(df, column));
}

void fail(py::handle message) { vmp::raise_value_error(vmp::str(message)); }

// PyNumber_Float accepts numbers and numeric strings, for example "0.5" becomes 0.5. It returns a
// new reference, hence the steal, or NULL with an error set, hence the throw.
py::object as_float(py::handle value) {
  PyObject* converted = PyNumber_Float(value.ptr());
  if (!converted) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(converted);
}

py::object prepare_frame(const MetricSpec& spec, py::handle data_frame, py::list columns,
                         const Settings& s) {
  // The caller's list gains the label column, because the py::list refers to the same Python list.
  columns.append(s.label_column);
  py::dict subset;
  subset["subset"] = vmp::column_refs(columns);
  // Rows with a null in any of the listed columns, the label included, are dropped before the
  // favourable label is processed.
  py::object working = vmp::call(data_frame.attr("na").attr("drop"), py::tuple(), subset);
  return (*spec.globals)("FairnessMetricUtils")
      .attr("process_favorable")(working, s.label_column, s.favourable);
}

// Must run before begin_class, which reads m.Metric, and before finish_class, which reads
// m.service_provider.
void bind_imports(py::module_ m) {
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.constants",
                  {"MetricFamilyType", "FairnessMetricType"});
  vmp::bind_names(m, "vantel_metrics_plugin.core.metric", {"Metric"});
  vmp::bind_names(m, "pyspark.sql", {"SparkSession", "DataFrame"});
  vmp::bind_names(m, "servicelocator.lookup", {"service_provider"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.fairness.impl.fairness_measure_utils",
                  {"FairnessMetricUtils"});
  vmp::bind_module(m, "np", "numpy");
}

vmp::ClassBuilder begin_class(py::module_ m, const MetricSpec& spec, const char* name,
                              const char* doc) {
  const vmp::ModuleGlobals* globals = spec.globals;
  const char* metric_type = spec.metric_type;
  vmp::ClassBuilder builder(m, name, py::make_tuple(m.attr("Metric")));
  builder.attr("__doc__", py::str(doc))
      .method("get_metric_family_type",
              [globals](py::object) {
                return (*globals)("MetricFamilyType").attr("FAIRNESS").attr("value");
              })
      .method("get_metric_type", [globals, metric_type](py::object) {
        return (*globals)("FairnessMetricType").attr(metric_type).attr("value");
      });
  return builder;
}

void finish_class(py::module_ m, vmp::ClassBuilder& builder, const MetricSpec& spec,
                  const char* name, Compute compute) {
  // Default map and list: one object each, shared by every call that omits them.
  builder.method(
      "evaluate",
      [spec, compute](py::object self, py::object spark, py::object configuration,
                      py::object data_frame, py::object evaluation_request, py::object sources,
                      py::kwargs) {
        return evaluate(spec, compute, std::move(self), std::move(spark), std::move(configuration),
                        std::move(data_frame), std::move(evaluation_request), std::move(sources));
      },
      py::arg("spark"), py::arg("configuration"), py::arg("data_frame"),
      py::arg("evaluation_request") = py::dict(), py::arg("sources") = py::list());
  py::object cls = builder.build();
  // service_provider is called with Metric, and its result is handed to vmp::decorate together
  // with the built class under name.
  vmp::decorate(m, name, m.attr("service_provider")(m.attr("Metric")), cls);
}

}  // namespace fairness
}  // namespace vmp
