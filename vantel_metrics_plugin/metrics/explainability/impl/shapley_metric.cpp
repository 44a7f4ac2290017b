// The Shapley metric of the explainability family: kernel or tree SHAP explanations in-process,
// or in job mode per Spark partition with the global explanation merged by an accumulator.
// Sections: the job files (checks, shipping, loading the model), the metric, the accumulator.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cctype>
#include <stdexcept>
#include <string>

#include "vmp/frames.hpp"
#include "vmp/metrics.hpp"
#include "vmp/py.hpp"
#include "vmp/shap/aggregation.hpp"

namespace py = pybind11;

namespace {

// Bound in the module init; every bound name below, including the module-level logger, is fetched
// through it.
vmp::ModuleGlobals globals;
const char* const kModule = "vantel_metrics_plugin.metrics.explainability.impl.shapley_metric";
const char* const kClass = "ShapleyMetric";
const char* const kAccumulator = "ShapleyMetricAccumulator";
// A Spark background is collected only up to the rows the kernel explainer keeps.
const int kBackgroundRows = 100;

using vmp::truthy;

// ---------------------------------------------------------------------------------------
// Job files: the background rows and the model a job ships from its data directory. Only this
// metric reads them (the metrics job hands `data_file_path` on as it is), so they live here.

// A job file is a plain name of a file inside the job directory once links are resolved.
void check_job_file(py::handle directory, py::handle name) {
  // A name passes only if it is text, is not "." or "..", and equals its own basename; for example
  // "sub/x.csv" fails because its basename is "x.csv".
  py::object path = globals("os").attr("path");
  bool inside = false;
  if (PyUnicode_Check(name.ptr()) && !name.equal(py::str(".")) && !name.equal(py::str("..")) &&
      path.attr("basename")(name).equal(name)) {
    py::object root = path.attr("realpath")(directory);
    py::object resolved = path.attr("realpath")(path.attr("join")(directory, name));
    // Both paths are resolved with links followed, and the resolved file must lie under the root
    // without being the root. So a link that points outside the directory is refused, even though
    // its name is plain.
    inside = !resolved.equal(root) &&
             path.attr("commonpath")(py::make_tuple(root, resolved)).equal(root);
  }
  if (!inside)
    vmp::raise_value_error(
        vmp::str(vmp::format("The file {0} is not inside data_file_path", name)));
}

// Accepts a plain ASCII Python module file name: "model.py" and "_m2.py" pass, while "2model.py",
// "my-model.py", "mödel.py" and "model.txt" fail.
bool is_module_file_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  std::string text = name.cast<std::string>();
  const std::string suffix = ".py";
  // Exactly ".py" is refused by the size test, so the stem always has at least one character for
  // the stem[0] check below.
  if (text.size() <= suffix.size() || text.compare(text.size() - 3, 3, suffix) != 0) return false;
  std::string stem = text.substr(0, text.size() - 3);
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (std::isdigit(static_cast<unsigned char>(stem[0]))) return false;
  for (char c : stem)
    if (!word(c) || static_cast<unsigned char>(c) > 127) return false;
  return true;
}

// The job files the parameters name: the background table, and the model's module and artefact.
struct JobFiles {
  // The three names exactly as the parameters give them, each possibly None or empty.
  py::object background, model_class, model_file;
  bool ships_model = false;
};

// Every named file checked before anything is shipped.
JobFiles checked_job_files(py::handle parameters, py::handle data_file_path) {
  // The order is fixed: a data_file_path is required even when no file is named, then model_class
  // must be a module file name, then each named file must lie inside the directory.
  JobFiles files;
  files.background = parameters.attr("get")("background_samples");
  files.model_class = parameters.attr("get")("model_class");
  files.model_file = parameters.attr("get")("model_file");
  if (!truthy(data_file_path)) vmp::raise_value_error("data_file_path is required in job mode");
  if (truthy(files.model_class) && !is_module_file_name(files.model_class))
    vmp::raise_value_error(vmp::str(vmp::format(
        "The model_class value {0} is invalid. It must be a Python file name such as model.py",
        files.model_class)));
  for (py::handle name : {files.background, files.model_class, files.model_file})
    if (truthy(name)) check_job_file(data_file_path, name);
  // Only a class together with an artefact ships a model; either one alone is checked but never
  // shipped or loaded.
  files.ships_model = truthy(files.model_class) && truthy(files.model_file);
  return files;
}

// One run's shipping: each file is copied into a staging folder under a name unique to the run
// (Spark refuses a second file of one name with other contents) and added to the context.
class Shipment {
 public:
  // One token and one staging folder serve every file of the run; the folder is created under
  // SparkFiles' root directory with the prefix "shap_job_".
  Shipment(py::object spark, py::object directory) : spark_(spark), directory_(directory) {
    token_ = globals("uuid4")().attr("hex");
    py::dict staging_args;
    staging_args["prefix"] = "shap_job_";
    staging_args["dir"] = globals("SparkFiles").attr("getRootDirectory")();
    staging_ = vmp::call(globals("mkdtemp"), py::tuple(), staging_args);
  }

  // Ships `name` through the context's `add` ("addFile", "addPyFile") and returns its unique name.
  py::str ship(py::handle name, const char* add) const {
    // The token goes between stem and extension: "model.py" with token t becomes "model_t.py". The
    // copy is read from directory/name and registered with the context by `add`; the unique name
    // is returned, not its path.
    py::object path = globals("os").attr("path");
    py::tuple parts = path.attr("splitext")(name);
    py::str unique = vmp::format("{0}_{1}{2}", parts[0], token_, parts[1]);
    py::object target = path.attr("join")(staging_, unique);
    globals("copyfile")(vmp::format("{0}/{1}", directory_, name), target);
    spark_.attr("sparkContext").attr(add)(target);
    return unique;
  }

  // Where the driver reads a shipped file.
  static py::object local_path(py::handle unique) {
    // SparkFiles resolves a shipped name to its local copy, so the driver reads the same file the
    // workers receive.
    return globals("SparkFiles").attr("get")(unique);
  }

 private:
  py::object spark_, directory_, token_, staging_;
};

// The background must be a CSV file that pandas can read; the file is closed whether read_csv
// succeeds or raises, and any error is raised again after closing.
py::object read_background(const Shipment& shipment, py::handle background) {
  py::str shipped = shipment.ship(background, "addFile");
  py::object file = vmp::builtin("open")(Shipment::local_path(shipped));
  py::object training_data;
  try {
    training_data = globals("pd").attr("read_csv")(file);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return training_data;
}

// The model: the shipped module's `Model` made from the shipped artefact. The module is imported
// by location under its run-unique name, which the workers import it by.
py::object load_model(const Shipment& shipment, py::handle model_class, py::handle model_file) {
  // The module goes with addPyFile so the workers can import it, and the artefact goes with
  // addFile.
  py::str module_file = shipment.ship(model_class, "addPyFile");
  py::str artefact = shipment.ship(model_file, "addFile");
  std::string module_name = module_file.cast<std::string>();
  // Drops ".py", which is_module_file_name guaranteed, so the import name is the unique stem, such
  // as "model_t".
  module_name.resize(module_name.size() - 3);
  py::object spec =
      globals("spec_from_file_location")(module_name, Shipment::local_path(module_file));
  py::object module = globals("module_from_spec")(spec);
  py::dict modules = globals("sys").attr("modules");
  // The module is in sys.modules before its code runs, and it is removed again if that code
  // raises, so no half-run module stays registered.
  modules[py::str(module_name)] = module;
  try {
    spec.attr("loader").attr("exec_module")(module);
  } catch (...) {
    modules.attr("pop")(py::str(module_name), py::none());
    throw;
  }
  // The shipped module must define Model, which is built from the local path of the artefact.
  return module.attr("Model")(Shipment::local_path(artefact));
}

py::tuple get_training_data_and_model(py::object, py::object spark, py::object parameters,
                                      py::object data_file_path) {
  // The checks run before the early return, so a job without any file still needs a
  // data_file_path.
  const JobFiles files = checked_job_files(parameters, data_file_path);
  py::object training_data = py::none();
  py::object model = py::none();
  // Nothing is staged or shipped when there is neither a background nor a complete model; both
  // results are then None.
  if (!truthy(files.background) && !files.ships_model) return py::make_tuple(training_data, model);
  const Shipment shipment(spark, data_file_path);
  if (truthy(files.background)) training_data = read_background(shipment, files.background);
  if (files.ships_model) model = load_model(shipment, files.model_class, files.model_file);
  return py::make_tuple(training_data, model);
}

// ---------------------------------------------------------------------------------------
// The metric

py::object get_metric_family_type(py::object) {
  return globals("MetricFamilyType").attr("EXPLAINABILITY").attr("value");
}

py::object get_metric_type(py::object) {
  return globals("ExplainabilityMetricType").attr("SHAP").attr("value");
}

// The valid values are read from the enum members, so the error lists them all; a valid value is
// turned into its member by calling the enum.
py::object get_shap_algo(py::object, py::object parameters) {
  py::object algorithm = parameters.attr("get")("algorithm");
  py::object algorithms = globals("ShapAlgorithm");
  py::list valid;
  for (py::handle member : algorithms) valid.append(member.attr("value"));
  if (!vmp::contains(valid, algorithm))
    vmp::raise_value_error(vmp::str(vmp::format(
        "The shap algorithm value {0} is invalid. Valid values are {1}", algorithm, valid)));
  return algorithms(algorithm);
}

py::object get_explanations_response(py::object, py::object shap_algo, py::object config,
                                     py::object data, py::object kwargs) {
  py::object algorithms = globals("ShapAlgorithm");
  py::dict explainer_args;
  explainer_args["explain_config"] = config;
  py::dict explain_args;
  explain_args["data"] = data;
  py::object explainer;
  // Kernel SHAP gets the caller's scoring function and every other algorithm gets the tree
  // explainer with the caller's model; a missing keyword becomes None.
  if (shap_algo.is(algorithms.attr("KERNEL"))) {
    explainer = vmp::call(globals("KernelShapExplainer"), py::tuple(), explainer_args);
    explain_args["scoring_fn"] = kwargs.attr("get")("scoring_fn");
  } else {
    explainer = vmp::call(globals("TreeShapExplainer"), py::tuple(), explainer_args);
    explain_args["model"] = kwargs.attr("get")("model");
  }
  return vmp::call(explainer.attr("explain"), py::tuple(), explain_args);
}

void check_chunk_size(py::handle chunk_size) {
  if (chunk_size.is_none()) return;
  // Booleans are refused even though they count as Integral, so True is not read as 1; 0, -5 and
  // 2.0 are refused too. A chunk size of None is left to the explainer.
  bool valid = !PyBool_Check(chunk_size.ptr()) && py::isinstance(chunk_size, globals("Integral")) &&
               truthy(chunk_size.attr("__ge__")(1));
  if (!valid)
    vmp::raise_value_error(vmp::str(vmp::format(
        "The data_chunk_size value {0} is invalid. It must be a positive integer.", chunk_size)));
}

py::object get_compute_explanation(py::object, py::object spark, py::object shap_algo,
                                   py::object config, py::object df_columns,
                                   py::object training_data, py::object model) {
  // The background is set on the configuration before either explainer is built from it.
  py::setattr(config, "training_data", training_data);
  py::object parameters =
      config.attr("parameters")
          .attr("get")(globals("ExplainabilityMetricType").attr("SHAP").attr("value"));
  // SHAP parameters that are missing or empty become an empty dict, so the lookups below yield
  // None.
  if (!truthy(parameters)) parameters = py::dict();
  py::object methods = parameters.attr("get")("aggregation_methods");
  vmp::refuse_text_for_list(methods, "aggregation_methods");
  // Without any configured aggregation, only the mean of absolute values is merged.
  if (!truthy(methods)) {
    py::list default_methods;
    default_methods.append(globals("ShapAggregationMethod").attr("MEAN_ABS").attr("value"));
    methods = default_methods;
  }
  py::object chunk_size = parameters.attr("get")("data_chunk_size");
  check_chunk_size(chunk_size);

  // The accumulator's starting value has total_records at 0 and one empty list per method, such as
  // {"total_records": 0, "<mean_abs value>": []}. A method that is not text is refused with the
  // message dict(**kwargs) would give.
  py::dict initial;
  initial["total_records"] = 0;
  for (py::handle method : methods) {
    if (!PyUnicode_Check(method.ptr())) vmp::raise_type_error("keywords must be strings");
    initial[method] = py::list();
  }
  // The accumulator is created on the driver, and Spark merges each partition's added maps with
  // ShapleyMetricAccumulator's addInPlace.
  py::object accumulator =
      spark.attr("sparkContext").attr("accumulator")(initial, globals(kAccumulator)());

  py::dict explainer_args;
  explainer_args["explain_config"] = config;
  py::dict builder_args;
  builder_args["config"] = config;
  builder_args["columns"] = df_columns;
  builder_args["accumulator"] = accumulator;
  py::object algorithms = globals("ShapAlgorithm");
  // Only the kernel path passes the checked chunk size, even when it is None; the tree path omits
  // it, so the builder's default applies. scoring_fn or model become extra builder keywords, which
  // the builder forwards to every explain call.
  if (shap_algo.is(algorithms.attr("KERNEL"))) {
    builder_args["explainer"] =
        vmp::call(globals("KernelShapExplainer"), py::tuple(), explainer_args);
    builder_args["data_chunk_size"] = chunk_size;
    builder_args["scoring_fn"] = model.attr("scoring_fn");
  } else if (shap_algo.is(algorithms.attr("TREE"))) {
    builder_args["explainer"] =
        vmp::call(globals("TreeShapExplainer"), py::tuple(), explainer_args);
    builder_args["model"] = model.attr("model");
  } else {
    // Any algorithm other than kernel or tree is refused by name.
    vmp::raise_value_error("There is no explainer for the shap algorithm " + vmp::str(shap_algo));
  }
  return vmp::call(globals("ExplanationBuilder"), py::tuple(), builder_args);
}

// The background rows of an in-process run: a Spark frame is collected on the driver, cut to
// the features and to at most the rows the explainer keeps (a random choice of them when it
// holds more).
py::object background_rows(py::object config, py::object training_data) {
  // Anything that is not a Spark frame, such as a pandas frame or None, is used as given.
  if (!py::isinstance(training_data, globals("DataFrame"))) return training_data;
  vmp::require_unicode(config.attr("features"), "feature_columns");
  py::object features = training_data.attr("select")(*vmp::column_refs(config.attr("features")));
  // Collecting one row past the limit tells whether the source holds more than 100 rows without
  // collecting all of them.
  py::object head = vmp::spark_to_pandas(features.attr("limit")(kBackgroundRows + 1));
  if (vmp::length(head) <= kBackgroundRows) return head;
  py::dict seed;
  seed["seed"] = 13;
  // With more rows, a seeded random order picks 100 of them, so reruns on the same data choose the
  // same background. For example, 250 rows give a head of 101, and then 100 shuffled rows are
  // kept.
  py::object shuffled =
      features.attr("orderBy")(vmp::call(globals("F").attr("rand"), py::tuple(), seed));
  return vmp::spark_to_pandas(shuffled.attr("limit")(kBackgroundRows));
}

// Counts the records of each partition (one aggregation on Spark, no record is explained) so
// that the executors log each chunk's progress against its partition's total.
void announce_progress(py::object builder, py::object data_frame) {
  // One grouped count yields rows of (partition, count); for example {0: 40, 1: 60} gives a total
  // of 100 records in 2 partitions.
  py::object partition_id = globals("F").attr("spark_partition_id")().attr("alias")("partition");
  py::object counted = data_frame.attr("groupBy")(partition_id).attr("count")().attr("collect")();
  py::dict record_counts;
  py::int_ total(0);
  for (py::handle row : counted) {
    record_counts[row[py::int_(0)]] = row[py::int_(1)];
    total = py::int_(total + row[py::int_(1)]);
  }
  // The counts are handed to the builder before its compute is shipped, so each partition can log
  // its progress against its own total.
  builder.attr("track_progress")(record_counts);
  py::object chunk_size = builder.attr("data_chunk_size");
  py::str chunks = chunk_size.is_none() ? py::str("one chunk per partition")
                                        : vmp::format("chunks of {} rows", chunk_size);
  globals("logger").attr("log_info")(
      vmp::format("Explaining {} records in {} partitions, {}; each executor logs its progress "
                  "per chunk",
                  total, py::len(record_counts), chunks));
}

// The configuration's metric types are narrowed to SHAP, and the algorithm is validated before
// either mode runs.
py::dict evaluate(py::object self, py::object spark, py::object configuration,
                  py::object data_frame, py::object evaluation_request, py::object sources,
                  py::kwargs kwargs) {
  vmp::check_metric_args(configuration, evaluation_request, sources);
  globals("logger").attr("log_info")("Evaluating shapley metric");
  py::object config = globals("ExplainConfig").attr("load")(configuration);
  py::list metric_types;
  metric_types.append(self.attr("get_metric_type")());
  py::setattr(config, "metric_types", metric_types);
  py::object parameters =
      config.attr("parameters")
          .attr("get")(globals("ExplainabilityMetricType").attr("SHAP").attr("value"));
  py::object shap_algo = vmp::private_op(self, kClass, "get_shap_algo")(parameters);
  py::dict result;
  // Job mode: the files are shipped, then the builder explains each Spark partition, and the rows
  // become a Spark frame with the explanations schema.
  if (truthy(kwargs.attr("get")("is_job"))) {
    py::dict file_args;
    file_args["spark"] = spark;
    file_args["parameters"] = parameters;
    file_args["data_file_path"] = kwargs.attr("get")("data_file_path");
    py::tuple pair = vmp::call(vmp::private_op(self, kClass, "get_training_data_and_model"),
                               py::tuple(), file_args);
    py::dict builder_args;
    builder_args["spark"] = spark;
    builder_args["shap_algo"] = shap_algo;
    builder_args["config"] = config;
    builder_args["df_columns"] = data_frame.attr("columns");
    builder_args["training_data"] = pair[0];
    builder_args["model"] = pair[1];
    py::object builder = vmp::call(vmp::private_op(self, kClass, "get_compute_explanation"),
                                   py::tuple(), builder_args);
    // The counting job runs before mapPartitions is set up, because the builder must carry the
    // counts when compute is shipped.
    announce_progress(builder, data_frame);
    py::object rows = data_frame.attr("rdd").attr("mapPartitions")(builder.attr("compute"));
    // An empty record id name means none is configured, in the schema as in the rows.
    py::object record_id_column = config.attr("record_id_column");
    py::dict schema_args;
    schema_args["include_record_id"] = py::bool_(truthy(record_id_column));
    // The record id's Spark type is taken only when the column exists in the frame; otherwise the
    // schema helper receives no type.
    if (truthy(record_id_column) && vmp::contains(data_frame.attr("columns"), record_id_column))
      schema_args["record_id_type"] = data_frame.attr("schema")[record_id_column].attr("dataType");
    py::object schema = vmp::call(globals("ExplanationsStore").attr("get_explanations_schema"),
                                  py::tuple(), schema_args);
    py::dict entry;
    entry["explanations"] = spark.attr("createDataFrame")(rows, schema);
    // The entry holds the accumulator object itself, and its merged value is read from it later.
    entry["global_explanation"] = builder.attr("accumulator");
    result[self.attr("get_metric_type")()] = entry;
    return result;
  }
  // In-process: a Spark background is collected on the driver as described above, and any other
  // value is used as given.
  py::setattr(config, "training_data",
              background_rows(config, kwargs.attr("get")("training_data")));
  // A pandas frame passes through unchanged, and a Spark frame is collected to pandas on the
  // driver.
  py::object data = py::isinstance(data_frame, globals("pd").attr("DataFrame"))
                        ? data_frame
                        : vmp::spark_to_pandas(data_frame);
  py::dict response_args;
  response_args["shap_algo"] = shap_algo;
  response_args["config"] = config;
  response_args["data"] = data;
  response_args["kwargs"] = kwargs;
  result[self.attr("get_metric_type")()] = vmp::call(
      vmp::private_op(self, kClass, "get_explanations_response"), py::tuple(), response_args);
  return result;
}

// ---------------------------------------------------------------------------------------
// The accumulator: global explanation maps merged exactly

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

DoubleArray aggregate_array(py::handle values) {
  // Any nested list or array becomes a C-ordered float64 array, so Eigen can read its buffer
  // directly.
  DoubleArray array = DoubleArray::ensure(globals("np").attr("asarray")(values, "float64"));
  if (!array) throw py::error_already_set();
  // Shape (3,) means one number per feature and (2, 3) means one list per class; a scalar or a
  // 3-dimensional array is refused.
  if (array.ndim() < 1 || array.ndim() > 2)
    vmp::raise_value_error(
        "An aggregate must hold one number per feature, or one list of them "
        "per class; got " +
        std::to_string(array.ndim()) + " dimensions");
  return array;
}

// A 1-D array is read as a single row, so (3,) becomes 1×3. The map is a view over the array's own
// buffer, so the array must outlive it.
Eigen::Map<const vmp::shap::RowMatrix> as_matrix(const DoubleArray& array) {
  const Eigen::Index rows = array.ndim() == 1 ? 1 : array.shape(0);
  const Eigen::Index cols = array.ndim() == 1 ? array.shape(0) : array.shape(1);
  return Eigen::Map<const vmp::shap::RowMatrix>(array.data(), rows, cols);
}

// The merged matrix is turned back into Python lists; a 1-D input returns its single row flat, so
// 1×3 gives [a, b, c], not [[a, b, c]].
py::list as_lists(const vmp::shap::RowMatrix& merged, bool one_dimension) {
  py::list out;
  for (Eigen::Index i = 0; i < merged.rows(); ++i) {
    py::list row;
    for (Eigen::Index j = 0; j < merged.cols(); ++j) row.append(merged(i, j));
    if (one_dimension) return row;
    out.append(row);
  }
  return out;
}

py::object merge_aggregates(py::handle method, py::handle first, double r1, py::handle second,
                            double r2, double total) {
  DoubleArray a1 = aggregate_array(first);
  DoubleArray a2 = aggregate_array(second);
  // A per-feature aggregate cannot be merged with a per-class one; mismatched sizes with the same
  // number of dimensions surface from the merge helpers as std::invalid_argument.
  if (a1.ndim() != a2.ndim())
    vmp::raise_value_error("Aggregates of " + vmp::str(method) + " have different shapes");
  py::object methods = globals("ShapAggregationMethod");
  vmp::shap::RowMatrix merged;
  try {
    // MAX_ABS merges element-wise maxima; every other method is merged as a record-weighted mean.
    // For example, [0.2] over 10 records and [0.5] over 30 records, with 40 in total, give (2 +
    // 15) / 40 = 0.425.
    if (method.equal(methods.attr("MAX_ABS").attr("value"))) {
      merged = vmp::shap::merge_max(as_matrix(a1), as_matrix(a2));
    } else {
      merged = vmp::shap::merge_weighted_mean(as_matrix(a1), r1, as_matrix(a2), r2, total);
    }
  } catch (const std::invalid_argument&) {
    vmp::raise_value_error("Aggregates of " + vmp::str(method) + " have different shapes");
  }
  return as_lists(merged, a1.ndim() == 1);
}

// The zero value is the value Spark passes, or the empty dict when it passes nothing.
py::object zero(py::object, py::object value) { return value; }

py::dict add_in_place(py::object, py::object dict1, py::object dict2) {
  // The result starts as a copy of dict1, so entries for methods that are not aggregation methods
  // come only from dict1.
  py::dict result = vmp::builtin("dict")(dict1);
  py::object r1 = dict1["total_records"];
  py::object r2 = dict2["total_records"];
  // The counts are summed before merging, so each side's weight is its own record count against
  // the combined total.
  py::object total = r1 + r2;
  result["total_records"] = total;
  py::object float_type = vmp::builtin("float");
  for (py::handle method : globals("ShapAggregationMethod").attr("values")()) {
    py::object first = dict1.attr("get")(method);
    py::object second = dict2.attr("get")(method);
    // None and an empty list both count as absent, so the empty list in the starting value never
    // dilutes a merge; for example dict2 = {"total_records": 0, m: []} keeps dict1's aggregate for
    // m.
    const bool has_first = !first.is_none() && truthy(first);
    const bool has_second = !second.is_none() && truthy(second);
    if (has_first && !has_second) {
      result[method] = first;
    } else if (!has_first && has_second) {
      result[method] = second;
    } else if (has_first && has_second) {
      // Counts go through Python float before the cast, so integer counts of any size reach the
      // merge as doubles.
      result[method] =
          merge_aggregates(method, first, float_type(r1).cast<double>(), second,
                           float_type(r2).cast<double>(), float_type(total).cast<double>());
    }
  }
  return result;
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_module(m, "F", "pyspark.sql.functions");
  vmp::bind_module(m, "os", "os");
  vmp::bind_module(m, "sys", "sys");
  vmp::bind_names(m, "importlib.util", {"module_from_spec", "spec_from_file_location"});
  vmp::bind_names(m, "numbers", {"Integral"});
  vmp::bind_names(m, "shutil", {"copyfile"});
  vmp::bind_names(m, "tempfile", {"mkdtemp"});
  vmp::bind_names(m, "uuid", {"uuid4"});
  vmp::bind_names(m, "pyspark", {"SparkFiles"});
  vmp::bind_names(m, "pyspark.accumulators", {"AccumulatorParam"});
  vmp::bind_names(m, "pyspark.sql", {"DataFrame"});
  vmp::bind_metric_names(m);
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.constants",
                  {"ShapAlgorithm", "ShapAggregationMethod"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.explain_config",
                  {"ExplainConfig"});
  vmp::bind_names(
      m, "vantel_metrics_plugin.metrics.explainability.explainers.shap.kernel_shap_explainer",
      {"KernelShapExplainer"});
  vmp::bind_names(
      m, "vantel_metrics_plugin.metrics.explainability.explainers.shap.tree_shap_explainer",
      {"TreeShapExplainer"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.impl.explanation_builder",
                  {"ExplanationBuilder"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.store.explanations_store",
                  {"ExplanationsStore"});
}

// evaluate and announce_progress fetch this module-level logger through globals.
void define_metric(py::module_& m) {
  m.attr("logger") = globals("MetricLogger")(kModule);
  vmp::ClassBuilder builder(m, kClass, py::make_tuple(m.attr("Metric")));
  builder
      .attr("__doc__", py::str("Shapley explanations of a model's predictions on structured "
                               "records, in-process or per Spark partition."))
      .method("get_metric_family_type", &get_metric_family_type)
      .method("get_metric_type", &get_metric_type);
  // These private methods are the ones evaluate reaches through private_op under this class's
  // name.
  vmp::register_metric(m, kClass, builder, &evaluate, [](vmp::ClassBuilder& b) {
    b.private_method("get_explanations_response", &get_explanations_response, py::arg("shap_algo"),
                     py::arg("config"), py::arg("data"), py::arg("kwargs"))
        .private_method("get_compute_explanation", &get_compute_explanation, py::arg("spark"),
                        py::arg("shap_algo"), py::arg("config"), py::arg("df_columns"),
                        py::arg("training_data"), py::arg("model"))
        .private_method("get_training_data_and_model", &get_training_data_and_model,
                        py::arg("spark"), py::arg("parameters"), py::arg("data_file_path"))
        .private_method("get_shap_algo", &get_shap_algo, py::arg("parameters"));
  });
}

// Spark uses this class as the accumulator's parameter: zero supplies the starting value and
// addInPlace merges two maps.
void define_accumulator(py::module_& m) {
  py::dict empty_value;  // what `zero` gives without an argument, shared by every call
  vmp::ClassBuilder(m, kAccumulator, py::make_tuple(m.attr("AccumulatorParam")))
      .attr("__doc__", py::str("Merges global explanation maps exactly: record-weighted means "
                               "and element-wise maxima."))
      .method("zero", &zero, py::arg("value") = empty_value)
      .method("addInPlace", &add_in_place, py::arg("dict1"), py::arg("dict2"))
      .build();
}

}  // namespace

// The order matters: names are bound before the metric and accumulator classes, which derive from
// the bound Metric and AccumulatorParam.
PYBIND11_MODULE(shapley_metric, m) {
  globals.bind(m);
  bind_imports(m);
  define_metric(m);
  define_accumulator(m);
}
