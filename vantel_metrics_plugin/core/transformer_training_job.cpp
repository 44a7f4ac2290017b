// The training job: fits the configured fairness transformer on the training table and stores
// it pickled as "/transformer.pkl" below the output path.
#include <pybind11/pybind11.h>

#include "vmp/bind/jobs/common.hpp"
#include "vmp/bind/jobs/errors.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace jobs = vmp::jobs;

namespace {

const char* const kClass = "TransformerTrainingJob";

vmp::ModuleGlobals globals;

// Pickles into a new file beside `path` and renames it into place, so a failed write leaves
// the previous file as it was. The file is created like `open(path, "wb")` would (umask applies).
void write_pickle(py::object transformer, py::object path) {
  py::object os = globals("os");
  // Loaded here, not with the module: only a finished fit needs the pickling module.
  py::object pickle_dump = vmp::import_attr("pickle", "dump");
  py::object directory = os.attr("path").attr("dirname")(path);
  if (!vmp::truthy(directory)) directory = py::str(".");
  py::object name =
      vmp::format(".transformer.pkl.{}.tmp", globals("uuid").attr("uuid4")().attr("hex"));
  py::object tmp = os.attr("path").attr("join")(directory, name);
  int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() |
              os.attr("O_EXCL").cast<int>();
  py::object fd = os.attr("open")(tmp, flags, 0666);
  try {
    py::object file = os.attr("fdopen")(fd, "wb");
    try {
      pickle_dump(transformer, file);
      file.attr("flush")();
      os.attr("fsync")(file.attr("fileno")());
    } catch (py::error_already_set&) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    os.attr("replace")(tmp, path);
  } catch (py::error_already_set& e) {
    try {
      os.attr("unlink")(tmp);
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

void run_job(py::object self) {
  py::object logger = self.attr("logger");
  logger.attr("info")("Start running transformer training job");
  py::object arguments = self.attr("arguments");
  py::object metric_configuration = arguments.attr("get")("metric_configuration");
  if (!vmp::truthy(metric_configuration)) {
    vmp::raise(PyExc_Exception,
               "The metric configuration for computing metrics is missing in the argument");
  }
  py::dict configuration;
  configuration["configuration"] = metric_configuration;
  logger.attr("info")(
      "####################### Transformer Training Job - Start "
      "########################################");
  py::object tables = globals("get")(arguments, "tables");
  py::object data_frame = vmp::private_op(self, kClass, "get_data")(tables, metric_configuration);

  py::object transformer = py::none();
  try {
    // The factory finds only loaded transformer classes: load the system's fair-score wrapper
    // here, or a job started by the runner could never fit it.
    vmp::import("vantel_metrics_plugin.metrics.fairness.transformers.postprocessing.rescorer");
    py::object manager = globals("MetricManager")();
    py::object checkpoint_dir =
        arguments.attr("get")("output_file_path") + py::str("/sparkCheckpoints");
    py::dict kwargs;
    kwargs["checkpoint_dir"] = checkpoint_dir;
    transformer = vmp::call(manager.attr("fit_transformer"),
                            py::make_tuple(self.attr("spark"), configuration, data_frame), kwargs);
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    logger.attr("info")(vmp::format("Exception {} ", e.value()));
    self.attr("save_exception_trace")(py::str(jobs::root_cause(e.value())));
    throw;
  }

  if (transformer.is_none()) {
    // A fit without a transformer is a failure: nothing to store, and the runner must know.
    logger.attr("info")("Fail to fit transformer");
    self.attr("save_exception_trace")("Fail to fit transformer");
    vmp::raise(PyExc_Exception, "Fail to fit transformer");
  }
  py::object path = arguments.attr("get")("output_file_path") + py::str("/transformer.pkl");
  logger.attr("info")(vmp::format("Saving fitted transformer as {}", path));
  write_pickle(transformer, path);
  logger.attr("info")(
      "####################### Fit Evaluation Job - End ########################################");
}

py::object get_data(py::object self, py::object tables, py::object metric_configuration) {
  static const jobs::TrainingRead how{&globals, kClass,
                                      "Found Training data connection info to fit transformer",
                                      /*filter_prediction=*/false, /*pass_bounds=*/true};
  return jobs::read_training_table(self, tables, metric_configuration, how);
}

py::object get_num_partitions(py::object self, py::object training_table) {
  return jobs::training_partitions(self, training_table);
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "os", "os");
  vmp::bind_module(m, "uuid", "uuid");
  vmp::bind_names(m, "vantel_metrics_plugin.common.entity.config", {"DataTable"});
  vmp::bind_names(m, "vantel_kep_utils.joblib.jobs.zuna_spark_job", {"ZUNABaseJob"});
  vmp::bind_names(m, "vantel_kep_utils.joblib.utils.db_utils", {"DbUtils"});
  vmp::bind_all(m, "vantel_kep_utils.joblib.utils.constants");
  vmp::bind_names(m, "vantel_kep_utils.joblib.utils.param_utils", {"get"});
  vmp::bind_names(m, "vantel_metrics_plugin.core.metric_orchestrator", {"MetricManager"});
}

void define_job(py::module_& m) {
  vmp::ClassBuilder(m, kClass, py::make_tuple(m.attr("ZUNABaseJob")))
      .method("run_job", &run_job)
      .private_method("get_data", &get_data, py::arg("tables"), py::arg("metric_configuration"))
      .private_method("get_num_partitions", &get_num_partitions, py::arg("training_table"))
      .build();
}

}  // namespace

PYBIND11_MODULE(transformer_training_job, m) {
  globals.bind(m);
  bind_imports(m);
  define_job(m);
}
