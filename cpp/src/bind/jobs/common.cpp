// Helpers shared by the family evaluators and the Spark jobs (see vmp/bind/jobs/common.hpp).
#include "vmp/bind/jobs/common.hpp"

#include <string>

namespace vmp {
namespace jobs {

// PyDict_Copy makes a shallow copy: the values are shared. It returns a new reference, hence the
// steal, or NULL with an error set, for example when mapping is not a dict.
py::dict copy_dict(py::handle mapping) {
  PyObject* copy = PyDict_Copy(mapping.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(copy);
}

py::list class_names(py::handle objects) {
  py::list names;
  // Each name is the object's type __qualname__, so a nested class gives "Outer.Inner".
  for (py::handle item : objects) names.append(py::type::handle_of(item).attr("__qualname__"));
  return names;
}

py::object read_training_table(py::object self, py::object tables, py::object metric_configuration,
                               const TrainingRead& how) {
  py::dict table_args;
  table_args["tables"] = tables;
  table_args["table_type"] = "training";
  py::object table = vmp::call((*how.globals)("DataTable"), py::tuple(), table_args);
  // A DataTable without a db or table name stops the read before anything is logged or read.
  if (!truthy(table.attr("db")) || !truthy(table.attr("table"))) {
    vmp::raise(PyExc_Exception, "The database and/or table for reading training data is missing.");
  }
  py::object logger = self.attr("logger");
  logger.attr("info")(how.found_text);
  logger.attr("info")(format("DB {} - Table.schema {}.{}", table.attr("db"), table.attr("schema"),
                             table.attr("table")));
  py::object get = (*how.globals)("get");
  py::list columns_to_filter;
  // The prediction column is passed for filtering only when the caller asks for it and the
  // configuration names a non-empty prediction.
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
  // The partition count comes from how.cls's private get_num_partitions, given the DataTable.
  kwargs["num_partitions"] = vmp::private_op(self, how.cls, "get_num_partitions")(table);
  kwargs["partition_column"] = table.attr("partition_column");
  // Without pass_bounds no lower_bound or upper_bound keyword is passed at all.
  if (how.pass_bounds) {
    kwargs["lower_bound"] = table.attr("lower_bound");
    kwargs["upper_bound"] = table.attr("upper_bound");
  }
  kwargs["record_timestamp_column"] =
      get(metric_configuration, "record_timestamp_column", py::none());
  return vmp::call(reader, args, kwargs);
}

// The table's own count wins when it is truthy, so 0 falls through. Next comes max_num_executors
// times executor_cores: "4" and 2 give 8. Otherwise the count is 1.
py::object training_partitions(py::object self, py::object training_table) {
  py::object to_int = vmp::builtin("int");
  py::object count = training_table.attr("num_partitions");
  if (truthy(count)) return to_int(count);
  py::object settings = self.attr("arguments").attr("get")("spark_settings");
  if (truthy(settings)) {
    // A spark_settings map without either key passes None to int, which raises TypeError.
    py::object executors = to_int(settings.attr("get")("max_num_executors"));
    py::object cores = to_int(settings.attr("get")("executor_cores"));
    return executors * cores;
  }
  return py::int_(1);
}

}  // namespace jobs
}  // namespace vmp
