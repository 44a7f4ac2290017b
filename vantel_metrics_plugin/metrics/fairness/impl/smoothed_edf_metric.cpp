// The smoothed empirical differential fairness metric of the fairness family.
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "vantel_metrics_plugin.metrics.fairness.impl.smoothed_edf_metric";

// The module's own globals, read at call time so callers can replace them.
py::object global(const char* name) { return vmp::import_attr(kModule, name); }

using vmp::contains;
using vmp::length;
using vmp::truthy;

py::object get_metric_family_type(py::object) {
  return global("MetricFamilyType").attr("FAIRNESS").attr("value");
}

py::object get_metric_type(py::object) {
  return global("FairnessMetricType").attr("SED").attr("value");
}

py::object get_features_to_evaluate(py::object self, py::object metrics_to_evaluate) {
  if (metrics_to_evaluate.is_none() || !truthy(metrics_to_evaluate)) return py::list();
  py::object params = metrics_to_evaluate.attr("get")(self.attr("get_metric_type")());
  py::str key("features");
  if (contains(params, key)) return params[key];
  return py::list();
}

bool has_column(py::handle df, py::handle column) {
  return truthy(global("FairnessMetricUtils").attr("has_column")(df, column));
}

// The first failure of the arguments, or none.
py::object check_arguments(py::handle spark, py::handle configuration, py::handle data_frame) {
  if (spark.is_none() || configuration.is_none() || data_frame.is_none()) {
    return py::str("Parameters invalid: spark, configuration or dataframe is None.");
  }
  if (length(configuration) == 0) return py::str("Parameters configuration is empty.");
  int is_frame = PyObject_IsInstance(data_frame.ptr(), global("DataFrame").ptr());
  if (is_frame < 0) throw py::error_already_set();
  if (!is_frame) return py::str("Parameters invalid: dataframe is not a spark dataframe.");
  return py::none();
}

struct Settings {
  py::object problem_type, label_column, favourable, protected_attributes, features;
};

// The first failure of the configuration, or none; fills `protected_attributes_list`.
py::object check_configuration(const Settings& s, py::handle data_frame,
                               py::list& protected_attributes_list) {
  if (s.problem_type.is_none() || s.label_column.is_none() || s.favourable.is_none() ||
      s.protected_attributes.is_none()) {
    std::string text = "Configuration has empty value: problem_type: " + vmp::str(s.problem_type) +
                       "; label_column: " + vmp::str(s.label_column) +
                       "; label_favorable: " + vmp::str(s.favourable) +
                       "; protected_attributes: " + vmp::str(s.protected_attributes);
    return py::str(text);
  }
  if (!has_column(data_frame, s.label_column)) {
    return vmp::format("the input dataframe does not has label_column: {}", s.label_column);
  }
  if (!PyList_CheckExact(s.protected_attributes.ptr()))
    return py::str("Protected attributes should be a list");
  if (length(s.features) == 0)
    return py::str("Features for computing metrics is missing in configuration ");
  for (py::handle entry : s.protected_attributes)
    protected_attributes_list.append(entry[py::str("feature")]);
  for (py::handle combination : s.features) {
    for (py::handle name : combination) {
      if (!contains(protected_attributes_list, name)) {
        return vmp::format("Attribute {} in not in available protected attribute list", name);
      }
      if (!has_column(data_frame, name))
        return vmp::format("the input dataframe does not has attribute: {}", name);
    }
  }
  return py::none();
}

// exp(-epsilon) of one combination, NaN (after an error line) when its computation fails.
py::object combination_value(py::handle logger, py::handle working, py::handle combination,
                             py::handle label) {
  try {
    py::dict kw;
    kw["concentration"] = 1.0;
    py::object compute = global("sed_metric").attr("smoothed_empirical_differential_fairness");
    py::object epsilon = vmp::call(compute, py::make_tuple(working, combination, label, 1), kw);
    PyObject* negated = PyNumber_Negative(epsilon.ptr());
    if (!negated) throw py::error_already_set();
    return global("np").attr("exp")(py::reinterpret_steal<py::object>(negated));
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    vmp::HandledException handled(e);
    logger.attr("log_error")(
        vmp::format("Compute smoothed empirical differential fairness for {} failed since {}", combination,
            e.value()));
    return global("np").attr("nan");
  }
}

py::object compute(py::object self, py::handle logger, py::object spark, py::object configuration,
                   py::object data_frame) {
  py::list sed_values;
  py::object err_message = check_arguments(spark, configuration, data_frame);
  if (!err_message.is_none()) vmp::raise_value_error(vmp::str(err_message));

  py::object inner = configuration.attr("get")("configuration");
  Settings s;
  s.problem_type = inner.attr("get")("problem_type");
  s.label_column = inner.attr("get")("label_column");
  py::object fairness = inner.attr("get")(self.attr("get_metric_family_type")());
  py::object metrics_configuration = fairness.attr("get")("metrics_configuration");
  s.features = self.attr("_get_features_to_evaluate")(metrics_configuration);
  s.favourable = fairness.attr("get")("favourable_label");
  s.protected_attributes = fairness.attr("get")("protected_attributes");

  py::list protected_attributes_list;
  err_message = check_configuration(s, data_frame, protected_attributes_list);
  if (!err_message.is_none()) vmp::raise_value_error(vmp::str(err_message));

  py::list useful_columns = protected_attributes_list;
  useful_columns.append(s.label_column);
  py::dict subset;
  subset["subset"] = useful_columns;
  py::object working = vmp::call(data_frame.attr("na").attr("drop"), py::tuple(), subset);
  working = global("FairnessMetricUtils")
                .attr("process_favorable")(working, s.label_column, s.favourable);

  for (py::handle combination : s.features) {
    py::object value = combination_value(logger, working, combination, s.label_column);
    logger.attr("log_info")(
        vmp::format("Smoothed empirical differential fairness for {} is {}", combination, value));
    py::dict entry;
    PyObject* as_float = PyNumber_Float(value.ptr());
    if (!as_float) throw py::error_already_set();
    entry[py::str(",").attr("join")(combination)] = py::reinterpret_steal<py::object>(as_float);
    sed_values.append(entry);
  }
  return std::move(sed_values);
}

py::object evaluate(py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object evaluation_request, py::object sources,
                    py::kwargs) {
  vmp::check_arg(configuration, "configuration", "dict");
  vmp::check_arg(evaluation_request, "evaluation_request", "dict");
  vmp::check_arg(sources, "sources", "list");

  py::object logger = global("MetricLogger")(py::str(kModule));
  logger.attr("log_info")("Smoothed empirical differential fairness evaluation started.");
  py::object sed_values;
  try {
    sed_values = compute(self, logger, spark, configuration, data_frame);
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    vmp::HandledException handled(e);
    py::str text(e.value());
    logger.attr("log_error")(text);
    if (e.matches(PyExc_AttributeError) || e.matches(PyExc_ValueError)) throw;
    vmp::raise(PyExc_Exception, text);
  }
  logger.attr("log_info")("Smoothed empirical differential fairness evaluation finished.");
  py::dict result;
  result[self.attr("get_metric_type")()] = sed_values;
  return std::move(result);
}

void define_metric(py::module_& m) {
  // The module's imports, bound as globals so callers can replace them.
  m.attr("MetricLogger") =
      vmp::import_attr("vantel_metrics_plugin.common.utils.metric_journal", "MetricLogger");
  m.attr("FairnessMetricType") =
      vmp::import_attr("vantel_metrics_plugin.common.utils.constants", "FairnessMetricType");
  m.attr("MetricFamilyType") =
      vmp::import_attr("vantel_metrics_plugin.common.utils.constants", "MetricFamilyType");
  m.attr("Metric") = vmp::import_attr("vantel_metrics_plugin.core.metric", "Metric");
  m.attr("service_provider") = vmp::import_attr("servicelocator.lookup", "service_provider");
  m.attr("SparkSession") = vmp::import_attr("pyspark.sql", "SparkSession");
  m.attr("DataFrame") = vmp::import_attr("pyspark.sql", "DataFrame");
  m.attr("FairnessMetricUtils") = vmp::import_attr(
      "vantel_metrics_plugin.metrics.fairness.impl.fairness_measure_utils", "FairnessMetricUtils");
  m.attr("np") = vmp::import("numpy");
  m.attr("sed_metric") = vmp::import("brevic_spark_toolkit.fairness.metrics.metrics");

  // Default map and list: one object each, shared by every call that omits them.
  py::object cls =
      vmp::ClassBuilder(m, "SmoothedEmpiricalEvaluator", py::make_tuple(m.attr("Metric")))
          .attr("__doc__", py::str("Smoothed empirical differential fairness of combinations of "
                                   "protected attributes, reported as exp(-epsilon)."))
          .method("get_metric_family_type", &get_metric_family_type)
          .method("get_metric_type", &get_metric_type)
          .method("_get_features_to_evaluate", &get_features_to_evaluate,
                  py::arg("metrics_to_evaluate"))
          .method("evaluate", &evaluate, py::arg("spark"), py::arg("configuration"),
                  py::arg("data_frame"), py::arg("evaluation_request") = py::dict(),
                  py::arg("sources") = py::list())
          .build();
  m.attr("SmoothedEmpiricalEvaluator") = m.attr("service_provider")(m.attr("Metric"))(cls);
}

}  // namespace

PYBIND11_MODULE(smoothed_edf_metric, m) { define_metric(m); }
