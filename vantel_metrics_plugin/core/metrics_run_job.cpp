// The metrics job: evaluates the configured metrics on the training table in job mode, stores
// job-mode explanations and writes the result as "/output.json" below the output path.
#include <fcntl.h>
#include <pybind11/pybind11.h>
#include <stdio.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vmp/bind/jobs/common.hpp"
#include "vmp/bind/jobs/configuration.hpp"
#include "vmp/bind/jobs/errors.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace jobs = vmp::jobs;

namespace {

const char* const kClass = "MetricsRunJob";
const int kDefaultSampleSize = 1000;

vmp::ModuleGlobals globals;

// The evaluation's errors are also logged, in full; errors outside it only reach the runner's
// records. The records hold the root cause: a Spark failure's own text is mostly its wrapper.
void report_failure(py::handle self, const py::error_already_set& e, bool log) {
  self.attr("save_status")("FAILED");
  if (log) self.attr("logger").attr("info")(vmp::format("Exception {} ", e.value()));
  self.attr("save_exception_trace")(py::str(jobs::root_cause(e.value())));
}

[[noreturn]] void refuse_missing_column(py::handle name, const char* setting, py::handle columns) {
  vmp::raise_value_error(
      "The SHAP explanations need the column \"" + vmp::str(name) + "\" that \"" + setting +
      "\" names, but the training table has no such column." + jobs::did_you_mean(name, columns));
}

// Job-mode SHAP reads its columns on the executors, after the families before it have run: a
// column the table lacks is refused here, before any family runs.
void check_shap_columns(py::handle metric_configuration, py::handle data_frame) {
  if (!PyDict_Check(metric_configuration.ptr())) return;
  py::object explainability = vmp::get(metric_configuration, "explainability");
  if (!PyDict_Check(explainability.ptr())) return;
  py::object metrics = vmp::get(explainability, "metrics_configuration");
  if (!PyDict_Check(metrics.ptr()) || !vmp::contains(metrics, py::str("shap"))) return;
  py::object parameters = vmp::get(metrics, "shap");
  bool tree =
      PyDict_Check(parameters.ptr()) && vmp::get(parameters, "algorithm").equal(py::str("tree"));
  py::list columns(data_frame.attr("columns"));
  std::vector<const char*> settings{"feature_columns"};
  if (tree) settings.push_back("categorical_columns");  // the tree explainer types them
  for (const char* setting : settings) {
    py::object names = vmp::get(metric_configuration, setting);
    if (!PyList_Check(names.ptr())) continue;
    for (py::handle name : names)
      if (!columns.contains(name)) refuse_missing_column(name, setting, columns);
  }
  py::object record_id = vmp::get(metric_configuration, "record_id_column");
  if (vmp::truthy(record_id) && !columns.contains(record_id))
    refuse_missing_column(record_id, "record_id_column", columns);
}

void run_job(py::object self) {
  py::object logger = self.attr("logger");
  logger.attr("info")("Start Executing Metric Evaluator Job for computing metrics");
  self.attr("save_status")("STARTED");
  // Once "STARTED" is out, every failure is reported once, as "FAILED" with its text, and the
  // run never ends on "FINISHED".
  bool reported = false;
  try {
    py::object arguments = self.attr("arguments");
    py::object metric_configuration = arguments.attr("get")("metric_configuration");
    if (!vmp::truthy(metric_configuration)) {
      vmp::raise(PyExc_Exception,
                 "The metric configuration for computing metrics is missing in the argument");
    }
    logger.attr("info")(
        "####################### Metrics Run Job - Start ########################################");
    py::object get = globals("get");
    py::dict configuration;
    configuration["configuration"] = metric_configuration;
    py::object tables = get(arguments, "tables");
    configuration["storage"] = get(arguments, "storage");
    configuration["jdbc_connection_properties"] = self.attr("jdbc_connection_properties");
    configuration["tables"] = tables;
    py::object spark_df = vmp::private_op(self, kClass, "get_data")(tables, metric_configuration);
    check_shap_columns(metric_configuration, spark_df);

    py::object metrics_result = py::none();
    try {
      py::object manager = globals("MetricManager")();
      py::dict kwargs;
      kwargs["metric_aggregator"] = py::none();
      kwargs["is_job"] = true;
      kwargs["data_file_path"] = arguments.attr("get")("data_file_path");
      metrics_result =
          vmp::call(manager.attr("evaluate"),
                    py::make_tuple(self.attr("spark"), configuration, spark_df), kwargs);
      // No family ran (misspelt family names, say): say so, rather than fail writing an empty
      // result.
      py::object families = vmp::get(metrics_result, "metrics_result");
      if (PyDict_Check(families.ptr()) && vmp::length(families) == 0)
        vmp::raise_value_error(vmp::str(jobs::no_family_message(configuration)));
      vmp::private_op(self, kClass, "store_update_explanations")(metrics_result, configuration);
      logger.attr("info")("Finished Executing Metric Evaluator Job for computing metrics.");
    } catch (py::error_already_set& e) {
      if (!vmp::is_exception(e)) throw;
      reported = true;
      report_failure(self, e, /*log=*/true);
    }

    if (reported) {
      // No result to write: Spark refuses the text null of a failed evaluation (a frame
      // without columns), and that error would hide the one already reported.
      logger.attr("info")(
          "####################### Metrics Run Job - End ########################################");
      return;
    }
    py::object path = arguments.attr("get")("output_file_path") + py::str("/output.json");
    logger.attr("info")(vmp::format("Saving metrics output data to file {}", path));
    py::object json_data = globals("json").attr("dumps")(metrics_result);
    vmp::private_op(self, kClass, "save_metric_data")(json_data, path);
    self.attr("save_status")("FINISHED");
    logger.attr("info")(
        "####################### Metrics Run Job - End ########################################");
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e) || reported) throw;
    reported = true;
    report_failure(self, e, /*log=*/false);
    throw;
  }
}

py::object get_data(py::object self, py::object tables, py::object metric_configuration) {
  static const jobs::TrainingRead how{&globals, kClass,
                                      "Found Training data connection info for computing metrics",
                                      /*filter_prediction=*/true, /*pass_bounds=*/false};
  return jobs::read_training_table(self, tables, metric_configuration, how);
}

py::object get_num_partitions(py::object self, py::object training_table) {
  return jobs::training_partitions(self, training_table);
}

py::object sample_size(py::handle configuration) {
  py::object inner = vmp::get(configuration, "configuration");
  py::object explainability = vmp::get(inner, "explainability");
  if (!vmp::truthy(explainability)) explainability = py::dict();
  py::object shap_parameters = vmp::get(vmp::get(explainability, "metrics_configuration"), "shap");
  if (!vmp::truthy(shap_parameters)) shap_parameters = py::dict();
  return shap_parameters.attr("get")("result_sample_size", kDefaultSampleSize);
}

// Stores the explanation frames of the explainability result in the explain table (or, without
// one, only runs the Shapley frame so its accumulator fills) and rewrites the "shap" entry to
// plain values; the other entries stay beside it.
void store_update_explanations(py::object self, py::object metrics_result,
                               py::object configuration) {
  py::object results = vmp::get(metrics_result, "metrics_result");
  py::object explain_metrics = results.is_none() ? py::none() : vmp::get(results, "explainability");
  py::dict explainability_response;
  if (explain_metrics.is_none() || !vmp::truthy(explain_metrics)) return;

  py::object shap = globals("ExplainabilityMetricType").attr("SHAP").attr("value");
  py::object frame_type = globals("DataFrame");
  py::dict table_args;
  table_args["tables"] = vmp::get(configuration, "tables");
  table_args["table_type"] = "explain";
  py::object explain_table = vmp::call(globals("DataTable"), py::tuple(), table_args);

  if (vmp::truthy(explain_table.attr("db")) && vmp::truthy(explain_table.attr("table"))) {
    py::dict source_args;
    source_args["data_source"] = vmp::get(configuration, "storage");
    source_args["jdbc_conn_props"] = vmp::get(configuration, "jdbc_connection_properties");
    py::object data_source = vmp::call(globals("DataSource"), py::tuple(), source_args);
    py::object store = py::none();
    for (auto item : py::reinterpret_borrow<py::dict>(explain_metrics)) {
      py::object metric_type = py::reinterpret_borrow<py::object>(item.first);
      py::object entry = py::reinterpret_borrow<py::object>(item.second);
      // An entry is what its metric answered: one that is no map fails here.
      py::object explanations = entry.attr("get")("explanations");
      bool stored = false;
      // A Spark frame always counts as present, whatever its number of rows.
      if (py::isinstance(explanations, frame_type)) {
        py::dict store_args;
        store_args["spark"] = self.attr("spark");
        store_args["data_source"] = data_source;
        store_args["data_table"] = explain_table;
        store = vmp::call(globals("ExplanationsStore"), py::tuple(), store_args);
        store.attr("store_explanations")(explanations);
        stored = true;
      }
      if (metric_type.equal(shap)) {
        py::object count = sample_size(configuration);
        py::dict rewritten;
        rewritten["global_explanation"] = entry.attr("get")("global_explanation").attr("value");
        // Nothing stored in this call: no sample of older runs is passed off as this one's.
        py::dict read_args;
        read_args["count"] = count;
        rewritten["explanations"] =
            store.is_none() ? py::object(py::list())
                            : vmp::call(store.attr("get_explanations"), py::tuple(), read_args);
        explainability_response[metric_type] = rewritten;
      } else if (stored) {
        // Its rows are in the explain table; the frame itself has no JSON form.
        py::dict kept = jobs::copy_dict(entry);
        kept.attr("pop")("explanations");
        explainability_response[metric_type] = kept;
      } else {
        explainability_response[metric_type] = entry;
      }
    }
  } else {
    for (auto item : py::reinterpret_borrow<py::dict>(explain_metrics)) {
      py::object metric_type = py::reinterpret_borrow<py::object>(item.first);
      py::object entry = py::reinterpret_borrow<py::object>(item.second);
      if (metric_type.equal(shap)) {
        entry.attr("get")("explanations").attr("count")();
        py::dict rewritten;
        rewritten["global_explanation"] = entry.attr("get")("global_explanation").attr("value");
        explainability_response[metric_type] = rewritten;
      } else {
        explainability_response[metric_type] = entry;
      }
    }
  }
  results["explainability"] = explainability_response;
}

// ---------------------------------------------------------------------------------------
// Writing the result

// A new name beside `path` for a result still being written: hidden (leading dot), so readers
// of the folder skip it, and unique to this write.
py::str staging_path(py::handle path) {
  std::string text = vmp::str(path);
  std::size_t slash = text.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  std::string unique = vmp::str(globals("uuid").attr("uuid4")().attr("hex"));
  return py::str(folder + "." + name + "." + unique + ".tmp");
}

struct HadoopPaths {
  py::object fs, staged, target;
};

HadoopPaths hadoop_paths(py::handle spark, py::handle staged, py::handle target) {
  py::object path_class =
      spark.attr("_jvm").attr("org").attr("apache").attr("hadoop").attr("fs").attr("Path");
  py::object conf = spark.attr("_jsc").attr("hadoopConfiguration")();
  py::object target_path = path_class(target);
  py::object fs = target_path.attr("getFileSystem")(conf);
  return {fs, path_class(staged), target_path};
}

std::string local_path(const HadoopPaths& paths, py::handle path) {
  return vmp::str(paths.fs.attr("makeQualified")(path).attr("toUri")().attr("getPath")());
}

[[noreturn]] void raise_move_error(const std::string& from, const std::string& to) {
  vmp::raise(PyExc_OSError, "Could not move the result written at " + from + " to " + to +
                                "; the previous result is left in place");
}

// Removes a file or folder through Spark's Hadoop file system, ignoring its errors.
void remove_quietly(py::handle spark, py::handle path) {
  try {
    HadoopPaths paths = hadoop_paths(spark, path, path);
    paths.fs.attr("delete")(paths.target, true);
  } catch (py::error_already_set& e) {
    // Leftovers are hidden and harmless; the result itself is in place.
    if (!vmp::is_exception(e)) throw;
  }
}

// Moves the complete result at `staged` to `target` so that a reader sees the previous result
// or the new one, never none: on a local file system one atomic exchange of the two folders,
// elsewhere two renames through Spark's Hadoop file system. The previous result is removed after.
void swap_into_place(py::handle spark, py::handle staged, py::handle target) {
  HadoopPaths paths = hadoop_paths(spark, staged, target);
  std::string from = vmp::str(staged), to = vmp::str(target);
  if (vmp::str(paths.fs.attr("getScheme")()) == "file") {
    std::string staged_local = local_path(paths, paths.staged);
    std::string target_local = local_path(paths, paths.target);
    if (renameat2(AT_FDCWD, staged_local.c_str(), AT_FDCWD, target_local.c_str(),
                  RENAME_EXCHANGE) == 0) {
      remove_quietly(spark, staged);  // now the previous result
      return;
    }
    if (errno == ENOENT) {
      // No previous result: a plain rename, which never replaces a folder that appeared since.
      if (renameat2(AT_FDCWD, staged_local.c_str(), AT_FDCWD, target_local.c_str(),
                    RENAME_NOREPLACE) == 0) {
        return;
      }
      raise_move_error(from, to);
    }
    // A file system without the exchange: the two renames below.
  }
  py::object fs = paths.fs;
  if (vmp::truthy(fs.attr("exists")(paths.target))) {
    py::str previous(from + ".previous");
    py::object previous_path = hadoop_paths(spark, previous, target).staged;
    if (!vmp::truthy(fs.attr("rename")(paths.target, previous_path))) raise_move_error(from, to);
    if (!vmp::truthy(fs.attr("rename")(paths.staged, paths.target))) {
      fs.attr("rename")(previous_path, paths.target);
      raise_move_error(from, to);
    }
    remove_quietly(spark, previous);
    return;
  }
  if (!vmp::truthy(fs.attr("rename")(paths.staged, paths.target))) raise_move_error(from, to);
}

// Writes the result beside "/output.json" and swaps it into place only when complete: a kill or
// a failed write leaves the previous result readable.
void save_metric_data(py::object self, py::object json_data, py::object path) {
  py::list items;
  items.append(json_data);
  py::object spark = self.attr("spark");
  py::object rdd = self.attr("sc").attr("parallelize")(items);
  py::dict read_args;
  read_args["multiLine"] = true;
  py::object frame = vmp::call(spark.attr("read").attr("json"), py::make_tuple(rdd), read_args);
  py::str staged = staging_path(path);
  try {
    frame.attr("coalesce")(1).attr("write").attr("json")(staged);
  } catch (py::error_already_set&) {
    remove_quietly(spark, staged);
    throw;
  }
  swap_into_place(spark, staged, path);
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "json", "json");
  vmp::bind_module(m, "uuid", "uuid");
  vmp::bind_names(m, "vantel_metrics_plugin.common.entity.config", {"DataTable", "DataSource"});
  vmp::bind_names(m, "vantel_kep_utils.joblib.jobs.zuna_spark_job", {"ZUNABaseJob"});
  vmp::bind_names(m, "vantel_kep_utils.joblib.utils.db_utils", {"DbUtils"});
  vmp::bind_names(m, "vantel_kep_utils.joblib.utils.param_utils", {"get"});
  vmp::bind_names(m, "vantel_metrics_plugin.core.metric_orchestrator", {"MetricManager"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.store.explanations_store",
                  {"ExplanationsStore"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.constants", {"ExplainabilityMetricType"});
  vmp::bind_names(m, "pyspark.sql.dataframe", {"DataFrame"});
}

void define_job(py::module_& m) {
  vmp::ClassBuilder(m, kClass, py::make_tuple(m.attr("ZUNABaseJob")))
      .method("run_job", &run_job)
      .private_method("get_data", &get_data, py::arg("tables"), py::arg("metric_configuration"))
      .private_method("get_num_partitions", &get_num_partitions, py::arg("training_table"))
      .private_method("store_update_explanations", &store_update_explanations,
                      py::arg("metrics_result"), py::arg("configuration"))
      .private_method("save_metric_data", &save_metric_data, py::arg("json_data"), py::arg("path"))
      .build();
}

}  // namespace

PYBIND11_MODULE(metrics_run_job, m) {
  globals.bind(m);
  bind_imports(m);
  define_job(m);
}
