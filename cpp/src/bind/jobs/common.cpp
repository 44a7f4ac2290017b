// Helpers shared by the family evaluators and the Spark jobs (see vmp/bind/jobs/common.hpp).
#include "vmp/bind/jobs/common.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>

namespace vmp {
namespace jobs {

py::dict copy_dict(py::handle mapping) {
  PyObject* copy = PyDict_Copy(mapping.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(copy);
}

py::list class_names(py::handle objects) {
  py::list names;
  for (py::handle item : objects) names.append(py::type::handle_of(item).attr("__qualname__"));
  return names;
}

py::object read_training_table(py::object self, py::object tables, py::object metric_configuration,
                               const TrainingRead& how) {
  py::dict table_args;
  table_args["tables"] = tables;
  table_args["table_type"] = "training";
  py::object table = vmp::call((*how.globals)("DataTable"), py::tuple(), table_args);
  if (!truthy(table.attr("db")) || !truthy(table.attr("table"))) {
    vmp::raise(PyExc_Exception, "The database and/or table for reading training data is missing.");
  }
  py::object logger = self.attr("logger");
  logger.attr("info")(how.found_text);
  logger.attr("info")(format("DB {} - Table.schema {}.{}", table.attr("db"), table.attr("schema"),
                             table.attr("table")));
  py::object get = (*how.globals)("get");
  py::list columns_to_filter;
  if (how.filter_prediction) {
    py::object prediction = get(metric_configuration, "prediction", py::none());
    if (truthy(prediction)) columns_to_filter.append(prediction);
  }
  py::object reader = (*how.globals)("DbUtils").attr("get_table_as_dataframe");
  py::tuple args = py::make_tuple(self.attr("spark"), self.attr("location_type"), table.attr("db"),
                                  table.attr("table"));
  py::dict kwargs;
  kwargs["schema_name"] = table.attr("schema");
  kwargs["connection_properties"] = self.attr("jdbc_connection_properties");
  kwargs["columns_to_map"] = py::list();
  kwargs["columns_to_filter"] = columns_to_filter;
  kwargs["probability_column"] = get(metric_configuration, "probability", py::none());
  kwargs["num_partitions"] = self.attr(vmp::mangled(how.cls, "get_num_partitions").c_str())(table);
  kwargs["partition_column"] = table.attr("partition_column");
  if (how.pass_bounds) {
    kwargs["lower_bound"] = table.attr("lower_bound");
    kwargs["upper_bound"] = table.attr("upper_bound");
  }
  kwargs["record_timestamp_column"] =
      get(metric_configuration, "record_timestamp_column", py::none());
  return vmp::call(reader, args, kwargs);
}

py::object training_partitions(py::object self, py::object training_table) {
  py::object to_int = vmp::builtin("int");
  py::object count = training_table.attr("num_partitions");
  if (truthy(count)) return to_int(count);
  py::object settings = self.attr("arguments").attr("get")("spark_settings");
  if (truthy(settings)) {
    py::object executors = to_int(settings.attr("get")("max_num_executors"));
    py::object cores = to_int(settings.attr("get")("executor_cores"));
    return executors * cores;
  }
  return py::int_(1);
}

py::str staging_path(py::handle path) {
  std::string text = vmp::str(path);
  std::size_t slash = text.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  std::string unique = vmp::str(vmp::import_attr("uuid", "uuid4")().attr("hex"));
  return py::str(folder + "." + name + "." + unique + ".tmp");
}

namespace {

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

}  // namespace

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

void remove_quietly(py::handle spark, py::handle path) {
  try {
    HadoopPaths paths = hadoop_paths(spark, path, path);
    paths.fs.attr("delete")(paths.target, true);
  } catch (py::error_already_set& e) {
    // Leftovers are hidden and harmless; the result itself is in place.
    if (!vmp::is_exception(e)) throw;
  }
}

}  // namespace jobs
}  // namespace vmp
