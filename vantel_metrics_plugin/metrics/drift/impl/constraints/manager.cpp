// The constraint manager: learns constraint sets, generates the drifted-transactions schema and
// checks scoring records against a set, counting the drifted records.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "vmp/drift/counts.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
using vmp::import_attr;

namespace {

const char* const kConstants = "vantel_metrics_plugin.metrics.drift.impl.util.constants";

vmp::ModuleGlobals globals;

py::object learn_constraints(py::object training_data, py::object feature_columns, py::object categorical_columns,
                             py::object callback, py::object enable_two_col_learner,
                             py::object categorical_unique_threshold, py::object max_distinct_categories,
                             py::object user_overrides) {
  py::dict learning_params;
  learning_params["enable_two_col_learner"] = enable_two_col_learner;
  learning_params["categorical_unique_threshold"] = categorical_unique_threshold;
  learning_params["max_distinct_categories"] = max_distinct_categories;
  learning_params["user_overrides"] = user_overrides;
  py::object learner =
      globals("TableConstraintLearner")(training_data, feature_columns, categorical_columns, callback);
  return vmp::call(learner.attr("learn_constraints"), py::tuple(), learning_params);
}

py::object generate_schema(py::object record_id_column, py::object record_timestamp_column,
                           py::object model_drift_enabled, py::object data_drift_enabled,
                           py::object max_constraints_per_column, py::object constraint_set) {
  vmp::check_arg(record_id_column, "record_id_column", "str");
  vmp::check_arg(record_timestamp_column, "record_timestamp_column", "str");
  bool model_drift = vmp::truthy(model_drift_enabled);
  bool data_drift = vmp::truthy(data_drift_enabled);
  if (!model_drift && !data_drift)
    vmp::raise(PyExc_Exception, "Need either model drift or data drift enabled to generate schema.");
  if (data_drift && constraint_set.is_none())
    vmp::raise(PyExc_Exception, "Table Constraint Set needs to be provided if Data Drift is enabled.");
  py::dict limit;
  limit["max_constraints_per_column"] = max_constraints_per_column;
  py::object schema = vmp::call(globals("DriftedTransactionsSchema"), py::tuple(), limit);
  schema.attr("generate")(record_id_column, record_timestamp_column, constraint_set);
  return schema;
}

// Positions of the given constraint ids among the result frame's constraint columns.
std::vector<int64_t> positions(py::handle constraints, const py::dict& index) {
  std::vector<int64_t> out;
  for (py::handle id : constraints) out.push_back(index[id].cast<int64_t>());
  return out;
}

py::object check_violations(py::object constraints_set, py::object payload_df, py::object violations_counter,
                            py::object record_id_column, py::object record_timestamp_column,
                            py::object feature_columns) {
  vmp::check_arg(record_id_column, "record_id_column", "str");
  vmp::check_arg(record_timestamp_column, "record_timestamp_column", "str");
  vmp::check_arg(feature_columns, "feature_columns", "list");
  py::object np = vmp::import("numpy");
  py::object pd = vmp::import("pandas");

  py::ssize_t n = py::len(payload_df);
  py::list constraint_keys(constraints_set.attr("constraints").attr("keys")());
  py::ssize_t m = py::len(constraint_keys);
  py::dict frame_args;
  frame_args["columns"] = constraint_keys;
  frame_args["index"] = import_attr("builtins", "range")(n);
  py::object results_df =
      vmp::call(pd.attr("DataFrame"), py::make_tuple(np.attr("zeros")(py::make_tuple(n, m), np.attr("int64"))),
                frame_args);
  results_df[record_id_column] = payload_df[record_id_column];
  bool with_timestamp = !record_timestamp_column.is_none() && py::len(record_timestamp_column) > 0;
  if (with_timestamp) results_df[record_timestamp_column] = payload_df[record_timestamp_column];

  for (const char* group : {"single_column_constraints", "two_column_constraints"}) {
    py::object constraints = constraints_set.attr(group)();
    for (py::handle constraint : constraints.attr("values")()) constraint.attr("check_violations")(payload_df, results_df);
  }

  // One matrix of flags, then every count is a pass over some of its columns.
  py::array_t<int64_t, py::array::c_style | py::array::forcecast> flags(
      results_df[constraint_keys].attr("to_numpy")(np.attr("int64")));
  const int64_t* data = flags.data();
  py::dict index;
  for (py::ssize_t i = 0; i < m; ++i) index[constraint_keys[i]] = py::int_(i);
  auto count = [&](const std::vector<int64_t>& cols) {
    return vmp::drift::count_rows_with_violation(data, n, m, cols);
  };

  std::vector<int64_t> all(m);
  for (py::ssize_t i = 0; i < m; ++i) all[i] = i;
  int64_t total_drifted_txns = count(all);

  py::dict per_name;
  for (py::handle name : import_attr(kConstants, "ConstraintName")) {
    py::object of_name = constraints_set.attr("get_constraints_for_name")(name);
    per_name[name.attr("value")] = count(of_name.is_none() ? std::vector<int64_t>() : positions(of_name, index));
  }
  py::dict per_column;
  for (py::handle column : feature_columns) {
    per_column[column] = count(positions(constraints_set.attr("get_constraints_for_column")(column), index));
  }

  py::dict drift;
  drift["count"] = total_drifted_txns;
  drift["constraints"] = per_name;
  drift["features"] = per_column;
  py::dict counter_str;
  counter_str["data_drift"] = drift;
  violations_counter.attr("add")(counter_str);
  return results_df;
}

void define_manager(py::module_& m) {
  const char* pkg = "vantel_metrics_plugin.metrics.drift.impl.constraints.";
  vmp::bind_names(m, (std::string(pkg) + "entity").c_str(), {"TableConstraintSet"});
  vmp::bind_names(m, (std::string(pkg) + "learner").c_str(), {"TableConstraintLearner"});
  vmp::bind_names(m, (std::string(pkg) + "schema").c_str(), {"DriftedTransactionsSchema"});
  for (const char* name : {"CATEGORICAL_UNIQUE_THRESHOLD", "MAX_DISTINCT_CATEGORIES", "ConstraintName"})
    m.attr(name) = import_attr(kConstants, name);

  vmp::ClassBuilder(m, "TableConstraintMgr")
      .attr("__doc__", py::str("Learns constraint sets, generates the drifted-transactions schema, checks records."))
      .static_method("learn_constraints", &learn_constraints, py::arg("training_data"), py::arg("feature_columns"),
                     py::arg("categorical_columns"), py::arg("callback"), py::arg("enable_two_col_learner") = true,
                     py::arg("categorical_unique_threshold") = m.attr("CATEGORICAL_UNIQUE_THRESHOLD"),
                     py::arg("max_distinct_categories") = m.attr("MAX_DISTINCT_CATEGORIES"),
                     py::arg("user_overrides") = py::list())
      .static_method("generate_schema", &generate_schema, py::arg("record_id_column"),
                     py::arg("record_timestamp_column") = py::none(), py::arg("model_drift_enabled") = true,
                     py::arg("data_drift_enabled") = true, py::arg("max_constraints_per_column") = 1000000,
                     py::arg("constraint_set") = py::none())
      .static_method("check_violations", &check_violations, py::arg("constraints_set"), py::arg("payload_df"),
                     py::arg("violations_counter"), py::arg("record_id_column"),
                     py::arg("record_timestamp_column") = py::none(), py::arg("feature_columns") = py::list())
      .build();
}

}  // namespace

PYBIND11_MODULE(manager, m) {
  globals.bind(m);
  define_manager(m);
}
