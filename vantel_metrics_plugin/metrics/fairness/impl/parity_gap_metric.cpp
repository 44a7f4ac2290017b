// The statistical parity difference metric of the fairness family: per protected attribute, the
// favourable-label rate outside its reference group minus the rate inside it.
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/bind/fairness/metric_common.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

namespace fc = vmp::fairness;
using vmp::contains;
using vmp::length;

const char* const kModule = "vantel_metrics_plugin.metrics.fairness.impl.parity_gap_metric";
const char* const kMark = "_fixed_majorities";

// The module's own globals, read at call time so callers can replace them.
vmp::ModuleGlobals globals;

const fc::MetricSpec kSpec{&globals,
                           kModule,
                           "SPD",
                           "Statistical parity difference evaluation started",
                           "Statistical parity differential fairness evaluation finished",
                           "protected_attributes_body",
                           "Features for computing metrics is missing in configuration"};

py::object sql(const char* name) { return globals("f").attr(name); }

// ---------------------------------------------------------------------------------------
// Class operations

// The reference group as a 1/0 mark replacing the attribute's column: ranges [lo, hi] and
// single values, any of which marks a row.
py::object process_data(py::object df, py::object attribute, py::object maj) {
  auto col = [](py::handle name) { return vmp::spark_col(name); };
  df = df.attr("withColumn")(kMark, sql("lit")(0));
  for (py::handle member : maj) {
    py::object test;
    if (py::isinstance<py::list>(member)) {
      if (length(member) != 2) vmp::raise(PyExc_Exception, "attribution in wrong type.");
      test = col(attribute).attr("between")(member[py::int_(0)], member[py::int_(1)]);
    } else {
      test = col(attribute).attr("__eq__")(member);
    }
    df = df.attr("withColumn")(kMark, sql("when")(test, 1).attr("otherwise")(col(py::str(kMark))));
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

// Accepts the protected attributes into `accepted` (feature -> reference group); the first
// failure, or none.
py::object walk_protected_attributes(const fc::Settings& s, py::handle data_frame,
                                     py::dict& accepted) {
  for (py::handle entry : s.protected_attributes) {
    const std::string e = vmp::str(entry);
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
    if (!fc::has_column(kSpec, data_frame, feature)) {
      return py::str("feature in protected attribute " + e + " is not exist in dataframe");
    }
    accepted[feature] = group;
  }
  return py::none();
}

// The first failure of this metric's own configuration checks, or none; fills the accepted
// attributes and the names to evaluate.
py::object check_configuration(const fc::Settings& s, py::handle data_frame, py::dict& accepted,
                               py::list& to_evaluate) {
  py::object err_message = walk_protected_attributes(s, data_frame, accepted);
  // The features walk runs even after a protected-attribute failure; its own failure on an
  // entry takes precedence over that one.
  for (py::handle entry : s.features) {
    if (length(entry) > 1) {
      err_message = py::str("Feature combination is not supported for SPD");
    } else {
      py::object name = entry[py::int_(0)];
      if (!contains(accepted, name)) {
        err_message = py::str("Feature " + vmp::str(name) + " is not in protected_attributes " +
                              vmp::str(accepted.attr("keys")()));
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
    py::object compute = globals("spd_metric").attr("statistical_parity_difference");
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
        vmp::format("Compute Statistical parity differential fairness for {} failed since {}", name,
                    e.value()));
    return globals("np").attr("nan");
  }
}

py::object compute(py::object self, py::handle logger, const fc::Settings& s,
                   py::object data_frame) {
  py::dict accepted;
  py::list to_evaluate;
  py::object err_message = check_configuration(s, data_frame, accepted, to_evaluate);
  if (!err_message.is_none()) fc::fail(err_message);

  logger.attr("log_debug")(vmp::format("parsed protected_attributes: {}", accepted));
  logger.attr("log_debug")(vmp::format("parsed features_to_evaluate: {}", to_evaluate));

  py::list useful_columns;
  for (auto item : accepted) useful_columns.append(item.first);
  py::object working = fc::prepare_frame(kSpec, data_frame, useful_columns, s);

  py::list spd_values;
  for (py::handle name : to_evaluate) {
    py::object marked = self.attr("_process_data")(working, name, accepted[name]);
    py::object value = attribute_value(logger, marked, name, s.label_column);
    // A difference of exactly zero is a result like any other and is reported.
    py::dict entry;
    entry[name] = fc::as_float(value);
    spd_values.append(entry);
    logger.attr("log_info")(
        vmp::format("Statistical parity differential fairness for {} is {}", name, value));
  }
  return std::move(spd_values);
}

void bind_imports(py::module_& m) {
  fc::bind_imports(m);
  vmp::bind_module(m, "spd_metric", "brevic_spark_toolkit.fairness.metrics.metrics");
  vmp::bind_module(m, "f", "pyspark.sql.functions");
}

void define_metric(py::module_& m) {
  vmp::ClassBuilder builder = fc::begin_class(
      m, kSpec, "StatisticalParityEvaluator",
      "Statistical parity difference per protected attribute: the favourable-label rate outside "
      "the reference group minus the rate inside it.");
  builder
      .static_method("_process_data", &process_data, py::arg("df"), py::arg("attribute"),
                     py::arg("maj"))
      .method("_get_features_to_evaluate", &get_features_to_evaluate,
              py::arg("metrics_to_evaluate"));
  fc::finish_class(m, builder, kSpec, "StatisticalParityEvaluator", &compute);
}

}  // namespace

PYBIND11_MODULE(parity_gap_metric, m) {
  globals.bind(m);
  bind_imports(m);
  define_metric(m);
}
