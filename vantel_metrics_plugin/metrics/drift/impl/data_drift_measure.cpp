// The data drift measure: counts scoring records that break the constraints of a learned set.
#include <pybind11/pybind11.h>

#include "vmp/frames.hpp"
#include "vmp/metrics.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Name under which the evaluation logger reports.
const char* const kModule = "vantel_metrics_plugin.metrics.drift.impl.data_drift_measure";

vmp::ModuleGlobals globals;

py::str family_type(py::object) { return py::str("drift"); }
py::str metric_type(py::object) { return py::str("data_drift"); }

// The kwargs must carry data_drift_constraints, and the check raises before any Spark work starts.
// The result is the accumulator's value after every violation has been counted.
py::object evaluate(py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object evaluation_request, py::object sources,
                    py::kwargs kwargs) {
  // Arguments are checked before kwargs or Spark are touched.
  vmp::check_metric_args(configuration, evaluation_request, sources);
  py::object logger = globals("MetricLogger")(kModule);
  if (!kwargs.contains("data_drift_constraints"))
    vmp::raise(PyExc_Exception, "data_drift_constraints not found in kwargs");

  // A fresh set is filled in place by from_json; the return value of from_json is not used.
  py::object constraint_set = globals("TableConstraintSet")();
  constraint_set.attr("from_json")(kwargs["data_drift_constraints"]);

  // The three column helpers take the configuration as a keyword argument.
  py::dict by_name;
  by_name["configuration"] = configuration;
  py::object feature_columns = vmp::call(globals("get_feature_columns"), py::tuple(), by_name);
  py::object record_id_column = vmp::call(globals("get_record_id_column"), py::tuple(), by_name);
  py::object record_timestamp_column =
      vmp::call(globals("get_record_timestamp_column"), py::tuple(), by_name);

  // A Spark accumulator that starts from an empty dict and is combined through DictParam.
  // check_violations adds to it, and the total is read on the driver afterwards.
  py::object violations_counter =
      spark.attr("sparkContext").attr("accumulator")(py::dict(), globals("DictParam")());
  py::dict check_args;
  // The whole Spark frame is converted to pandas before the check.
  check_args["payload_df"] = vmp::spark_to_pandas(data_frame);
  check_args["violations_counter"] = violations_counter;
  check_args["feature_columns"] = feature_columns;
  check_args["record_id_column"] = record_id_column;
  check_args["record_timestamp_column"] = record_timestamp_column;
  // Called on the class with the constraint set as the only positional argument; the other inputs
  // go by keyword.
  vmp::call(globals("TableConstraintMgr").attr("check_violations"), py::make_tuple(constraint_set),
            check_args);

  // Read only after check_violations returns, so it holds every count added during the check.
  py::object value = violations_counter.attr("value");
  logger.attr("log_info")(py::str("Data Drift evaluated: {}").format(value));
  return value;
}

void bind_imports(py::module_& m) {
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.map_accumulator", {"DictParam"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.config_helpers",
                  {"get_feature_columns", "get_record_id_column", "get_record_timestamp_column"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.drift.impl.constraints.entity",
                  {"TableConstraintSet"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.drift.impl.constraints.manager",
                  {"TableConstraintMgr"});
  vmp::bind_names(m, "vantel_metrics_plugin.core.metric", {"Metric"});
  vmp::bind_names(m, "servicelocator.lookup", {"service_provider"});
}

// DataDriftEvaluator subclasses the bound Metric class. data_frame, evaluation_request and sources
// have defaults, so only spark and configuration are required.
void define_measure(py::module_& m) {
  py::object metric = m.attr("Metric");
  py::object cls =
      vmp::ClassBuilder(m, "DataDriftEvaluator", py::make_tuple(metric))
          .attr("__doc__",
                py::str("Counts drifted scoring records against a learned constraint set."))
          .method("get_metric_family_type", &family_type)
          .method("get_metric_type", &metric_type)
          .method("evaluate", &evaluate, py::arg("spark"), py::arg("configuration"),
                  py::arg("data_frame") = py::none(), py::arg("evaluation_request") = py::dict(),
                  py::arg("sources") = py::list())
          .build();
  // The class built above is passed through service_provider(Metric) and stored under its name on
  // the module.
  vmp::decorate(m, "DataDriftEvaluator", m.attr("service_provider")(metric), cls);
}

}  // namespace

// globals is bound before the imports and the class that use it.
PYBIND11_MODULE(data_drift_measure, m) {
  globals.bind(m);
  bind_imports(m);
  define_measure(m);
}
