// The fair-score post-processing transformer: maps column roles onto the toolkit transformer's
// positional column names, checks them against the frame and drops rows with nulls in them.
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/frames.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;

const char* const kToolkit =
    "brevic_spark_toolkit.fairness.algorithms.postprocessing.fair_score_transformer";
const char* const kErrors = "vantel_metrics_plugin.common.utils.request_errors";
const char* const kBase = "vantel_metrics_plugin.metrics.fairness.transformers.transformer";
const char* const kDefaultCheckpointDir = "/tmp/sparkCheckpoints";
const char* const kColumnsError = "\nColumns definition for [{}] is required.\n";
const char* const kDataError = "\nColumn {} not found in DataFrame.\n";
const char* const kRoles = "probabilities, protected";
const char* const kScoreRoles = "probabilities, protected, label";

// The default of `keep_cols`; replaced by a fresh list on each call so no call sees another's.
py::object* default_keep_cols = nullptr;

[[noreturn]] void raise_arguments_error(py::object msg) {
  vmp::raise_instance(vmp::import_attr(kErrors, "ArgumentsError")(msg));
}

py::object validate_dataframe_schema(py::object data_frame, py::object fields) {
  vmp::require_spark_frame(data_frame, "df");
  py::object names = data_frame.attr("schema").attr("fieldNames")();
  for (py::handle field : fields) {
    if (!names.contains(field)) raise_arguments_error(py::str(kDataError).attr("format")(field));
  }
  py::dict kwargs;
  kwargs["subset"] = vmp::column_refs(fields);
  return vmp::call(data_frame.attr("na").attr("drop"), py::tuple(), kwargs);
}

// Reads the role columns (a role mapped to None counts as absent), then checks them against
// the frame. Returns the column names in role order; `df` becomes the frame without null rows.
py::list checked_roles(py::object& df, py::object columns, bool with_label) {
  py::list names;
  names.append(columns.attr("get")("probabilities"));
  names.append(columns.attr("get")("protected"));
  if (with_label) names.append(columns.attr("get")("label"));
  for (py::handle name : names) {
    if (name.is_none()) {
      const char* roles = with_label ? kScoreRoles : kRoles;
      raise_arguments_error(py::str(kColumnsError).attr("format")(roles));
    }
  }
  df = validate_dataframe_schema(df, names);
  return names;
}

py::object real_arg(py::handle value, const char* name) {
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()) &&
      !py::isinstance(value, globals("Real"))) {
    std::string got = vmp::type_name(value);
    vmp::raise_type_error(std::string("Argument '") + name +
                          "' has incorrect type (expected float, got " + got + ")");
  }
  return py::reinterpret_steal<py::object>(PyNumber_Float(value.ptr()));
}

py::object keep_cols_arg(py::object keep_cols) {
  vmp::check_arg(keep_cols, "keep_cols", "list");
  return keep_cols.is(*default_keep_cols) ? py::list() : keep_cols;
}

// ---------------------------------------------------------------------------------------
// Checkpoint directory of a fit

// Serialises fits in this process: the checkpoint directory is one setting of the whole Spark
// context, so a fit running beside another would checkpoint into, and then remove, the
// other's directory. Fits of other applications get their own subdirectories from Spark.
class FitLock {
 public:
  FitLock() {
    // Never freed: it must outlive every module that could still fit at shutdown.
    static py::object* lock = new py::object(globals("threading").attr("RLock")());
    lock_ = *lock;
    lock_.attr("acquire")();
  }
  ~FitLock() {
    try {
      lock_.attr("release")();
    } catch (...) {
    }
  }

 private:
  py::object lock_;
};

// The Hadoop file system and path for `path`, resolved as Spark resolves its checkpoint paths.
std::pair<py::object, py::object> hadoop_path(py::object sc, py::object path) {
  py::object hadoop_fs = sc.attr("_jvm").attr("org").attr("apache").attr("hadoop").attr("fs");
  py::object jpath = hadoop_fs.attr("Path")(path);
  py::object fs = jpath.attr("getFileSystem")(sc.attr("_jsc").attr("hadoopConfiguration")());
  return {fs, jpath};
}

// When in doubt the directory counts as the caller's, so it is never removed.
bool directory_exists(py::object sc, const std::string& dir) {
  try {
    auto fp = hadoop_path(sc, py::str(dir));
    return fp.first.attr("exists")(fp.second).cast<bool>();
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    return true;
  }
}

// Removes the subdirectory this fit's `setCheckpointDir` made and, when the fit also made the
// directory above it, that directory once nothing else is left in it. Errors are ignored.
void remove_checkpoints(py::object sc, py::object subdir, const std::string& dir,
                        bool dir_existed) {
  try {
    if (!subdir.is_none()) {
      auto fp = hadoop_path(sc, subdir);
      fp.first.attr("delete")(fp.second, true);
    }
    if (!dir_existed) {
      auto fp = hadoop_path(sc, py::str(dir));
      // A non-recursive delete also refuses a directory that filled up since the listing.
      if (py::len(fp.first.attr("listStatus")(fp.second)) == 0) {
        fp.first.attr("delete")(fp.second, false);
      }
    }
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
  }
}

// ---------------------------------------------------------------------------------------
// KEPFairScoreTransformer

void init(py::object self, py::object epsilon, py::object criteria, py::object Aprobabilistic,
          py::object iterMax) {
  py::dict kwargs;
  kwargs["Aprobabilistic"] = Aprobabilistic;
  kwargs["iterMax"] = iterMax;
  py::object rescorer = vmp::call(vmp::import_attr(kToolkit, "FairScoreTransformer"),
                                  py::make_tuple(epsilon, criteria), kwargs);
  py::setattr(self, "rescorer", rescorer);
}

py::object fit(py::object self, py::object spark, py::object df, py::object columns,
               py::object checkpoint_dir) {
  vmp::check_arg(columns, "columns", "dict");
  vmp::check_arg(checkpoint_dir, "checkpoint_dir", "str");
  std::string dir = checkpoint_dir.is_none() ? "" : checkpoint_dir.cast<std::string>();
  if (dir.empty()) dir = kDefaultCheckpointDir;

  FitLock lock;
  py::object sc = spark.attr("sparkContext");
  bool dir_existed = directory_exists(sc, dir);
  sc.attr("setCheckpointDir")(dir);
  // Spark checkpoints into a new subdirectory of its own under `dir`: that is what this fit owns.
  py::object subdir = sc.attr("getCheckpointDir")();

  // A failed fit removes what it created too: setCheckpointDir made the folders already.
  try {
    py::list names = checked_roles(df, columns, false);
    self.attr("rescorer").attr("fit")(df, names[0], names[1]);
  } catch (...) {
    remove_checkpoints(sc, subdir, dir, dir_existed);
    throw;
  }
  remove_checkpoints(sc, subdir, dir, dir_existed);
  return self;
}

py::object predict(py::object self, py::object, py::object df, py::object columns,
                   py::object keep_cols, py::object cutoff) {
  vmp::check_arg(columns, "columns", "dict");
  keep_cols = keep_cols_arg(keep_cols);
  cutoff = real_arg(cutoff, "cutoff");
  py::list names = checked_roles(df, columns, false);
  return self.attr("rescorer").attr("predict")(df, names[0], names[1], keep_cols, cutoff);
}

py::object predict_proba(py::object self, py::object, py::object df, py::object columns,
                         py::object keep_cols) {
  vmp::check_arg(columns, "columns", "dict");
  keep_cols = keep_cols_arg(keep_cols);
  py::list names = checked_roles(df, columns, false);
  return self.attr("rescorer").attr("predict_proba")(df, names[0], names[1], keep_cols);
}

py::object score(py::object self, py::object, py::object df, py::object columns,
                 py::object cutoff) {
  vmp::check_arg(columns, "columns", "dict");
  cutoff = real_arg(cutoff, "cutoff");
  py::list names = checked_roles(df, columns, true);
  return self.attr("rescorer").attr("score")(df, names[0], names[1], names[2], cutoff);
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "threading", "threading");
  vmp::bind_names(m, "numbers", {"Real"});
  vmp::bind_names(m, kBase, {"KEPTransformer"});
}

void define_functions(py::module_& m) {
  m.attr("COLUMNS_ERROR") = py::str(kColumnsError);
  m.attr("DATA_ERROR") = py::str(kDataError);
  m.def("validate_dataframe_schema", &validate_dataframe_schema, py::arg("data_frame"),
        py::arg("fields"));
}

void define_rescorer(py::module_& m) {
  default_keep_cols = new py::object(py::list());  // lives as long as the module's functions
  vmp::ClassBuilder(m, "KEPFairScoreTransformer", py::make_tuple(m.attr("KEPTransformer")))
      .attr("__doc__", py::str("Post-processing transformer that rescores predicted probabilities "
                               "to meet mean statistical parity (\"MSP\") or mean equalized odds "
                               "(\"MEO\")."))
      .method("__init__", &init, py::arg("epsilon"), py::arg("criteria"),
              py::arg("Aprobabilistic") = false, py::arg("iterMax") = 1000.0)
      .method("fit", &fit, py::arg("spark"), py::arg("df"), py::arg("columns"),
              py::arg("checkpoint_dir") = py::none())
      .method("predict", &predict, py::arg("spark"), py::arg("df"), py::arg("columns"),
              py::arg("keep_cols") = *default_keep_cols, py::arg("cutoff") = 0.5)
      .method("predict_proba", &predict_proba, py::arg("spark"), py::arg("df"), py::arg("columns"),
              py::arg("keep_cols") = *default_keep_cols)
      .method("score", &score, py::arg("spark"), py::arg("df"), py::arg("columns"),
              py::arg("cutoff") = 0.5)
      .build();
}

}  // namespace

PYBIND11_MODULE(rescorer, m) {
  globals.bind(m);
  bind_imports(m);
  define_functions(m);
  define_rescorer(m);
}
