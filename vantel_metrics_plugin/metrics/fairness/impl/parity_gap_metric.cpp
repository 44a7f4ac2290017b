// The statistical parity difference metric of the fairness family: per protected attribute, the
// favourable-label rate outside its reference group minus the rate inside it.
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "vantel_metrics_plugin.metrics.fairness.impl.parity_gap_metric";
const char* const kMark = "_fixed_majorities";

// The module's own globals, read at call time so callers can replace them.
py::object global(const char* name) { return vmp::import_attr(kModule, name); }
py::object sql(const char* name) { return global("f").attr(name); }

bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::ssize_t length(py::handle value) {
  py::ssize_t n = PyObject_Length(value.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::string text(py::handle value) { return vmp::str(value); }
py::str fmt(const char* pattern, py::handle a) { return py::str(pattern).attr("format")(a); }
py::str fmt(const char* pattern, py::handle a, py::handle b) {
  return py::str(pattern).attr("format")(a, b);
}

// ---------------------------------------------------------------------------------------
// Class operations

py::object get_metric_family_type(py::object) {
  return global("MetricFamilyType").attr("FAIRNESS").attr("value");
}

py::object get_metric_type(py::object) {
  return global("FairnessMetricType").attr("SPD").attr("value");
}

// The reference group as a 1/0 mark replacing the attribute's column: ranges [lo, hi] and
// single values, any of which marks a row.
py::object process_data(py::object df, py::object attribute, py::object maj) {
  py::object col = sql("col");
  df = df.attr("withColumn")(kMark, sql("lit")(0));
  for (py::handle member : maj) {
    py::object test;
    if (py::isinstance<py::list>(member)) {
      if (length(member) != 2) vmp::raise(PyExc_Exception, "attribution in wrong type.");
      test = col(attribute).attr("between")(member[py::int_(0)], member[py::int_(1)]);
    } else {
      test = col(attribute).attr("__eq__")(member);
    }
    df = df.attr("withColumn")(kMark, sql("when")(test, 1).attr("otherwise")(col(kMark)));
  }
  return df.attr("drop")(attribute).attr("withColumnRenamed")(kMark, attribute);
}

py::object get_features_to_evaluate(py::object self, py::object metrics_to_evaluate) {
  if (metrics_to_evaluate.is_none() || length(metrics_to_evaluate) == 0) return py::list();
  py::object entry = metrics_to_evaluate[self.attr("get_metric_type")()];
  py::str key("features");
  if (contains(entry, key)) return entry[key];
  return py::list();
}

// ---------------------------------------------------------------------------------------
// Evaluation

bool has_column(py::handle df, py::handle column) {
  return truthy(global("FairnessMetricUtils").attr("has_column")(df, column));
}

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

// Accepts the protected attributes into `accepted` (feature -> reference group); the first
// failure, or none.
py::object walk_protected_attributes(const Settings& s, py::handle data_frame, py::dict& accepted) {
  for (py::handle entry : s.protected_attributes) {
    const std::string e = text(entry);
    py::object feature = entry.attr("get")("feature");
    py::object group = entry.attr("get")("reference_group");
    if (feature.is_none()) return py::str("feature in protected attribute " + e + " is None.");
    if (!py::isinstance<py::str>(feature)) {
      return py::str("feature in protected attribute " + e + " is not a string.");
    }
    if (group.is_none())
      return py::str("reference_group in protected attribute " + e + " is None.");
    if (!py::isinstance<py::list>(group)) {
      return py::str("reference_group in protected attribute " + e + " is not a list.");
    }
    if (length(group) == 0)
      return py::str("reference_group in protected attribute " + e + " is empty.");
    if (!has_column(data_frame, feature)) {
      return py::str("feature in protected attribute " + e + " is not exist in dataframe");
    }
    accepted[feature] = group;
  }
  return py::none();
}

// The first failure of the configuration, or none; fills the accepted attributes and the
// names to evaluate.
py::object check_configuration(const Settings& s, py::handle data_frame, py::dict& accepted,
                               py::list& to_evaluate) {
  if (s.problem_type.is_none() || s.label_column.is_none() || s.favourable.is_none() ||
      s.protected_attributes.is_none()) {
    return py::str("Configuration has empty value: problem_type: " + text(s.problem_type) +
                   "; label_column: " + text(s.label_column) +
                   "; label_favorable: " + text(s.favourable) +
                   "; protected_attributes_body: " + text(s.protected_attributes));
  }
  if (!has_column(data_frame, s.label_column)) {
    return fmt("the input dataframe does not has label_column: {}", s.label_column);
  }
  if (!PyList_CheckExact(s.protected_attributes.ptr())) {
    return py::str("Protected attributes should be a list");
  }
  if (length(s.features) == 0)
    return py::str("Features for computing metrics is missing in configuration");

  py::object err_message = walk_protected_attributes(s, data_frame, accepted);
  // The features walk runs even after a protected-attribute failure; its own failure on an
  // entry takes precedence over that one.
  for (py::handle entry : s.features) {
    if (length(entry) > 1) {
      err_message = py::str("Feature combination is not supported for SPD");
    } else {
      py::object name = entry[py::int_(0)];
      if (!contains(accepted, name)) {
        err_message = py::str("Feature " + text(name) + " is not in protected_attributes " +
                              text(accepted.attr("keys")()));
      } else {
        to_evaluate.append(name);
      }
    }
    if (!err_message.is_none()) break;
  }
  return err_message;
}

// One attribute's difference, NaN (after an error line) when the toolkit fails.
py::object attribute_value(py::handle logger, py::handle marked, py::handle name,
                           py::handle label) {
  py::dict unprivileged, privileged;
  unprivileged[name] = py::str("0");
  privileged[name] = py::str("1");
  try {
    py::dict kw;
    kw["sample_weights_name"] = py::none();
    py::object compute = global("spd_metric").attr("statistical_parity_difference");
    py::list names, unprivileged_group, privileged_group;
    names.append(name);
    unprivileged_group.append(unprivileged);
    privileged_group.append(privileged);
    return vmp::call(
        compute, py::make_tuple(marked, names, label, 1, unprivileged_group, privileged_group), kw);
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    vmp::HandledException handled(e);
    logger.attr("log_error")(
        fmt("Compute Statistical parity differential fairness for {} failed since {}", name,
            e.value()));
    return global("np").attr("nan");
  }
}

py::list compute(py::object self, py::handle logger, py::object spark, py::object configuration,
                 py::object data_frame) {
  py::list spd_values;
  py::object err_message = check_arguments(spark, configuration, data_frame);
  if (!err_message.is_none()) vmp::raise_value_error(text(err_message));

  py::object inner = configuration.attr("get")("configuration");
  Settings s;
  s.problem_type = inner.attr("get")("problem_type");
  s.label_column = inner.attr("get")("label_column");
  py::object fairness = inner.attr("get")(self.attr("get_metric_family_type")());
  s.features =
      self.attr("_get_features_to_evaluate")(fairness.attr("get")("metrics_configuration"));
  s.favourable = fairness.attr("get")("favourable_label");
  s.protected_attributes = fairness.attr("get")("protected_attributes");

  py::dict accepted;
  py::list to_evaluate;
  err_message = check_configuration(s, data_frame, accepted, to_evaluate);
  if (!err_message.is_none()) vmp::raise_value_error(text(err_message));

  logger.attr("log_debug")(fmt("parsed protected_attributes: {}", accepted));
  logger.attr("log_debug")(fmt("parsed features_to_evaluate: {}", to_evaluate));

  py::list useful_columns;
  for (auto item : accepted) useful_columns.append(item.first);
  useful_columns.append(s.label_column);
  py::dict subset;
  subset["subset"] = useful_columns;
  py::object working = vmp::call(data_frame.attr("na").attr("drop"), py::tuple(), subset);
  working = global("FairnessMetricUtils")
                .attr("process_favorable")(working, s.label_column, s.favourable);

  for (py::handle name : to_evaluate) {
    py::object marked = self.attr("_process_data")(working, name, accepted[name]);
    py::object value = attribute_value(logger, marked, name, s.label_column);
    // A difference of exactly zero is a result like any other and is reported.
    PyObject* as_float = PyNumber_Float(value.ptr());
    if (!as_float) throw py::error_already_set();
    py::dict entry;
    entry[name] = py::reinterpret_steal<py::object>(as_float);
    spd_values.append(entry);
    logger.attr("log_info")(
        fmt("Statistical parity differential fairness for {} is {}", name, value));
  }
  return spd_values;
}

py::object evaluate(py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object evaluation_request, py::object sources,
                    py::kwargs) {
  vmp::check_arg(configuration, "configuration", "dict");
  vmp::check_arg(evaluation_request, "evaluation_request", "dict");
  vmp::check_arg(sources, "sources", "list");

  py::object logger = global("MetricLogger")(py::str(kModule));
  logger.attr("log_info")("Statistical parity difference evaluation started");
  py::list spd_values;
  try {
    spd_values = compute(self, logger, spark, configuration, data_frame);
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    vmp::HandledException handled(e);
    py::str message(e.value());
    logger.attr("log_error")(message);
    if (e.matches(PyExc_AttributeError) || e.matches(PyExc_ValueError)) throw;
    vmp::raise(PyExc_Exception, message);
  }
  logger.attr("log_info")("Statistical parity differential fairness evaluation finished");
  py::dict result;
  result[self.attr("get_metric_type")()] = spd_values;
  return std::move(result);
}

void define_metric(py::module_& m) {
  // The module's imports, bound as globals so callers can replace them.
  m.attr("MetricLogger") =
      vmp::import_attr("vantel_metrics_plugin.common.utils.metric_journal", "MetricLogger");
  m.attr("MetricFamilyType") =
      vmp::import_attr("vantel_metrics_plugin.common.utils.constants", "MetricFamilyType");
  m.attr("FairnessMetricType") =
      vmp::import_attr("vantel_metrics_plugin.common.utils.constants", "FairnessMetricType");
  m.attr("Metric") = vmp::import_attr("vantel_metrics_plugin.core.metric", "Metric");
  m.attr("SparkSession") = vmp::import_attr("pyspark.sql.session", "SparkSession");
  m.attr("DataFrame") = vmp::import_attr("pyspark.sql.session", "DataFrame");
  m.attr("service_provider") = vmp::import_attr("servicelocator.lookup", "service_provider");
  m.attr("spd_metric") = vmp::import("brevic_spark_toolkit.fairness.metrics.metrics");
  m.attr("f") = vmp::import("pyspark.sql.functions");
  m.attr("FairnessMetricUtils") = vmp::import_attr(
      "vantel_metrics_plugin.metrics.fairness.impl.fairness_measure_utils", "FairnessMetricUtils");
  m.attr("np") = vmp::import("numpy");

  // Default map and list: one object each, shared by every call that omits them.
  py::object cls =
      vmp::ClassBuilder(m, "StatisticalParityEvaluator", py::make_tuple(m.attr("Metric")))
          .attr("__doc__", py::str("Statistical parity difference per protected attribute: the "
                                   "favourable-label rate outside the reference group minus the "
                                   "rate inside it."))
          .method("get_metric_family_type", &get_metric_family_type)
          .method("get_metric_type", &get_metric_type)
          .static_method("_process_data", &process_data, py::arg("df"), py::arg("attribute"),
                         py::arg("maj"))
          .method("_get_features_to_evaluate", &get_features_to_evaluate,
                  py::arg("metrics_to_evaluate"))
          .method("evaluate", &evaluate, py::arg("spark"), py::arg("configuration"),
                  py::arg("data_frame"), py::arg("evaluation_request") = py::dict(),
                  py::arg("sources") = py::list())
          .build();
  m.attr("StatisticalParityEvaluator") = m.attr("service_provider")(m.attr("Metric"))(cls);
}

}  // namespace

PYBIND11_MODULE(parity_gap_metric, m) { define_metric(m); }
