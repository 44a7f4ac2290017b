// The constraint manager: learns constraint sets, generates the drifted-transactions schema and
// checks scoring records against a set, counting the drifted records.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sys/mman.h>

#include <string>
#include <utility>
#include <vector>

#include "vmp/bind/drift/payload.hpp"
#include "vmp/drift/counts.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Module that bind_imports copies the default learning thresholds and the ConstraintName
// enumeration from.
const char* const kConstants = "vantel_metrics_plugin.metrics.drift.impl.util.constants";

// Shared by every function below; the lookups such as globals("pd") and
// globals("TableConstraintLearner") rely on globals.bind(m) running first at module init, before
// bind_imports places those names on the module.
vmp::ModuleGlobals globals;

// The four data-describing arguments build the learner positionally, while the tuning arguments
// reach its learn_constraints call as keywords; whatever that call returns is handed back
// unchanged.
py::object learn_constraints(py::object training_data, py::object feature_columns,
                             py::object categorical_columns, py::object callback,
                             py::object enable_two_col_learner,
                             py::object categorical_unique_threshold,
                             py::object max_distinct_categories, py::object user_overrides) {
  // Values are forwarded as given; their defaults come from the argument list in define_manager,
  // not from here.
  py::dict learning_params;
  learning_params["enable_two_col_learner"] = enable_two_col_learner;
  learning_params["categorical_unique_threshold"] = categorical_unique_threshold;
  learning_params["max_distinct_categories"] = max_distinct_categories;
  learning_params["user_overrides"] = user_overrides;
  py::object learner = globals("TableConstraintLearner")(training_data, feature_columns,
                                                         categorical_columns, callback);
  return vmp::call(learner.attr("learn_constraints"), py::tuple(), learning_params);
}

// At least one drift kind must be enabled, and a constraint set is required only with data drift:
// with model drift alone a None constraint_set is passed through to generate.
py::object generate_schema(py::object record_id_column, py::object record_timestamp_column,
                           py::object model_drift_enabled, py::object data_drift_enabled,
                           py::object max_constraints_per_column, py::object constraint_set) {
  vmp::check_arg(record_id_column, "record_id_column", "str");
  vmp::check_arg(record_timestamp_column, "record_timestamp_column", "str");
  bool model_drift = vmp::truthy(model_drift_enabled);
  bool data_drift = vmp::truthy(data_drift_enabled);
  // Example: model_drift_enabled=False and data_drift_enabled=False raise here; True and True with
  // constraint_set=None pass this test but raise just below.
  if (!model_drift && !data_drift)
    vmp::raise(PyExc_Exception,
               "Need either model drift or data drift enabled to generate schema.");
  if (data_drift && constraint_set.is_none())
    vmp::raise(PyExc_Exception,
               "Table Constraint Set needs to be provided if Data Drift is enabled.");
  py::dict limit;
  limit["max_constraints_per_column"] = max_constraints_per_column;
  // The limit goes to the schema's constructor as a keyword, and generate fills the schema in
  // place: its return value is dropped and the schema object itself is returned.
  py::object schema = vmp::call(globals("DriftedTransactionsSchema"), py::tuple(), limit);
  schema.attr("generate")(record_id_column, record_timestamp_column, constraint_set);
  return schema;
}

// Positions of the given constraint ids among the result frame's constraint columns.
std::vector<int64_t> positions(py::handle constraints, const py::dict& index) {
  std::vector<int64_t> out;
  // An id that is not among the result frame's constraint keys raises KeyError from the dict
  // lookup; a repeated id yields a repeated position.
  for (py::handle id : constraints) out.push_back(index[id].cast<int64_t>());
  return out;
}

void require_payload_column(py::handle payload_df, py::handle name, const char* setting) {
  // Checked before any frame is built, so a missing record column fails before the constraints
  // run.
  if (vmp::contains(payload_df.attr("columns"), name)) return;
  // KeyError, as the frame's own lookup raised, with a message that says what to do.
  vmp::raise(PyExc_KeyError,
             "The payload has no column " + vmp::str(py::repr(name)) + ", which the setting \"" +
                 setting +
                 "\" names: add that column to the scoring data or name an existing "
                 "one in \"" +
                 setting + "\"");
}

// Rows are matched by position: a payload labelled other than 0 .. n - 1 is seen under those
// labels, through a shallow copy (the caller's frame keeps its own).
py::object positional(py::object payload_df, py::ssize_t n) {
  py::object labels = globals("pd").attr("RangeIndex")(n);
  // Already labelled 0 .. n - 1 means no copy is made and the caller's own frame is used.
  if (payload_df.attr("index").attr("equals")(labels).cast<bool>()) return payload_df;
  py::dict kw;
  kw["deep"] = false;
  // deep=False shares the column data but gives the view its own index, so replacing the index
  // leaves the caller's frame unchanged.
  py::object view = vmp::call(payload_df.attr("copy"), py::tuple(), kw);
  py::setattr(view, "index", labels);
  return view;
}

// An m-by-n int64 buffer of zeros whose pages are mapped up front (in huge pages where the
// system allows): every kind writes its whole column, and taking those pages one fault at a
// time costs more than the checks themselves.
py::object mapped_zeros(py::ssize_t m, py::ssize_t n) {
  py::object np = globals("np");
  const std::size_t bytes =
      static_cast<std::size_t>(m) * static_cast<std::size_t>(n) * sizeof(int64_t);
#if defined(MADV_HUGEPAGE) && defined(MADV_POPULATE_WRITE)
  // Only buffers of at least 4 MiB take the mapped path: for example 10 constraints over 100000
  // rows is 8000000 bytes and is mapped, while an empty set or zero rows gives 0 bytes and falls
  // to np.zeros.
  if (bytes >= (std::size_t{1} << 22)) {
    // An anonymous private mapping comes back zero-filled, which is what lets it stand in for
    // np.zeros.
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) {
      madvise(memory, bytes, MADV_HUGEPAGE);  // a hint: without it the pages are small
      // If pre-faulting is refused, one byte in every 4096 is written instead; volatile keeps
      // those stores from being dropped.
      if (madvise(memory, bytes, MADV_POPULATE_WRITE) != 0) {
        volatile char* page = static_cast<char*>(memory);
        for (std::size_t at = 0; at < bytes; at += 4096) page[at] = 0;
      }
      auto* mapping = new std::pair<void*, std::size_t>(memory, bytes);
      // The capsule owns the mapping and unmaps it when the array and everything viewing it are
      // released.
      py::capsule owner(mapping, [](void* p) {
        auto* held = static_cast<std::pair<void*, std::size_t>*>(p);
        munmap(held->first, held->second);
        delete held;
      });
      // Row-major shape (m, n): each constraint's n verdicts lie contiguously in one row of the
      // buffer.
      return py::array_t<int64_t>({m, n}, static_cast<int64_t*>(memory), owner);
    }
  }
#endif
  return np.attr("zeros")(py::make_tuple(m, n), np.attr("int64"));
}

// The n-by-m frame of int64 zeros, one contiguous buffer per column, so that the kinds write
// their verdicts in place.
py::object zero_results(py::list constraint_keys, py::ssize_t n) {
  // The buffer is built constraint-major and transposed below, so each constraint column of the
  // n-by-m frame is one contiguous row of the buffer.
  py::object zeros = mapped_zeros(py::len(constraint_keys), n);
  py::dict frame_args;
  frame_args["columns"] = constraint_keys;
  py::object pd = globals("pd");
  frame_args["index"] = pd.attr("RangeIndex")(n);
  return vmp::call(pd.attr("DataFrame"), py::make_tuple(zeros.attr("T")), frame_args);
}

// While the constraints run, the result frame carries a cache that lets constraints on the
// same payload column share their reading of it; it is gone once the check returns or fails.
class CheckCacheScope {
 public:
  // Generic setattr stores the cache in the instance dictionary, bypassing the frame's own
  // attribute assignment; a failure surfaces as the pending Python error.
  explicit CheckCacheScope(py::object frame) : frame_(std::move(frame)) {
    py::dict cache;
    if (PyObject_GenericSetAttr(frame_.ptr(), py::str(vmp::drift::kCheckCacheAttr).ptr(),
                                cache.ptr()) != 0)
      throw py::error_already_set();
  }
  // Can run while an exception unwinds, so any pending Python error is saved around the deletion
  // and restored; a failed deletion is cleared rather than replacing it.
  ~CheckCacheScope() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (PyObject_GenericSetAttr(frame_.ptr(), py::str(vmp::drift::kCheckCacheAttr).ptr(),
                                nullptr) != 0)
      PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }
  // Not copyable, so the cache is removed exactly once, by the one scope that set it.
  CheckCacheScope(const CheckCacheScope&) = delete;
  CheckCacheScope& operator=(const CheckCacheScope&) = delete;

 private:
  py::object frame_;
};

// The violation columns as they stand after the checks, read by position over the rows the
// frame holds then (a user's hook may have changed it).
std::vector<py::array_t<int64_t>> violation_columns(py::object results_df,
                                                    py::list constraint_keys) {
  py::object series_type = globals("pd").attr("Series");
  const py::ssize_t rows = py::len(results_df);
  std::vector<py::array_t<int64_t>> out;
  for (py::handle key : constraint_keys) {
    py::object column = results_df[key];
    // Selecting a label that appears more than once returns a frame rather than a Series, which is
    // rejected here.
    if (!py::isinstance(column, series_type))
      vmp::raise_value_error("The result frame holds more than one column labelled " +
                             vmp::str(py::repr(key)));
    // ensure converts to a C-ordered int64 array and yields an empty handle when conversion fails,
    // which the next test rejects.
    auto values = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
        column.attr("to_numpy")(globals("np").attr("int64")));
    if (!values || values.ndim() != 1 || values.shape(0) != rows)
      vmp::raise_value_error("The violation column " + vmp::str(py::repr(key)) +
                             " does not match the result frame's rows");
    // The arrays are kept alive in the returned vector, since raw pointers into them are read
    // later without the GIL.
    out.push_back(values);
  }
  return out;
}

py::object check_violations(py::object constraints_set, py::object payload_df,
                            py::object violations_counter, py::object record_id_column,
                            py::object record_timestamp_column, py::object feature_columns) {
  vmp::check_arg(record_id_column, "record_id_column", "str");
  vmp::check_arg(record_timestamp_column, "record_timestamp_column", "str");
  vmp::check_arg(feature_columns, "feature_columns", "list");

  // A None or empty timestamp name leaves the timestamp out of both the check and the result.
  bool with_timestamp = !record_timestamp_column.is_none() && py::len(record_timestamp_column) > 0;
  // The record columns are copied into the result: a missing one is named with its setting.
  require_payload_column(payload_df, record_id_column, "record_id_column");
  if (with_timestamp) {
    require_payload_column(payload_df, record_timestamp_column, "record_timestamp_column");
  }
  py::ssize_t n = py::len(payload_df);
  // Column assignment aligns on the index, so the positional view makes payload row i land in
  // result row i.
  py::object payload = positional(payload_df, n);
  // This key order fixes both the result columns and the positions used by every count group.
  py::list constraint_keys(constraints_set.attr("constraints").attr("keys")());
  py::object results_df = zero_results(constraint_keys, n);
  results_df[record_id_column] = payload[record_id_column];
  if (with_timestamp) results_df[record_timestamp_column] = payload[record_timestamp_column];

  {
    // The scope ends at the close of this block, so the cache is dropped before counting,
    // including when a constraint raises.
    CheckCacheScope scope(results_df);
    // Single-column constraints all run before any two-column constraint.
    for (const char* group : {"single_column_constraints", "two_column_constraints"}) {
      py::object constraints = constraints_set.attr(group)();
      for (py::handle constraint : constraints.attr("values")())
        constraint.attr("check_violations")(payload, results_df);
    }
  }

  // Every count is one group of violation columns; the columns are read once for all of them.
  const py::ssize_t m = py::len(constraint_keys);
  py::dict index;
  for (py::ssize_t i = 0; i < m; ++i) index[constraint_keys[i]] = py::int_(i);
  // groups[0] holds every column and gives the total, then come one group per ConstraintName
  // member and one per feature column; the counts are read back in exactly this order.
  std::vector<std::vector<int64_t>> groups;
  std::vector<int64_t> all(m);
  for (py::ssize_t i = 0; i < m; ++i) all[i] = i;
  groups.push_back(all);
  py::list names;
  for (py::handle name : globals("ConstraintName")) {
    py::object of_name = constraints_set.attr("get_constraints_for_name")(name);
    names.append(name.attr("value"));
    // A name with no constraints gets an empty group, so its slot in the counts stays aligned.
    groups.push_back(of_name.is_none() ? std::vector<int64_t>() : positions(of_name, index));
  }
  py::list features;
  for (py::handle column : feature_columns) {
    features.append(column);
    groups.push_back(positions(constraints_set.attr("get_constraints_for_column")(column), index));
  }
  std::vector<py::array_t<int64_t>> columns = violation_columns(results_df, constraint_keys);
  std::vector<const int64_t*> data;
  for (const auto& c : columns) data.push_back(c.data());
  // Row count is taken from the result frame as it stands after the checks, matching the length
  // violation_columns enforced.
  const int64_t rows = static_cast<int64_t>(py::len(results_df));
  std::vector<int64_t> counts;
  {
    // Only the raw pointers and std vectors are touched here, with the arrays held alive by
    // columns, so the GIL can be released.
    py::gil_scoped_release release;
    counts = vmp::drift::count_rows_with_violation(data, rows, groups);
  }

  std::size_t g = 0;
  // Consumes the counts in the same order the groups were pushed: total, then names, then
  // features.
  int64_t total_drifted_txns = counts[g++];
  py::dict per_name;
  for (py::handle name : names) per_name[name] = counts[g++];
  py::dict per_column;
  for (py::handle column : features) per_column[column] = counts[g++];

  py::dict drift;
  drift["count"] = total_drifted_txns;
  drift["constraints"] = per_name;
  drift["features"] = per_column;
  py::dict counter_str;
  counter_str["data_drift"] = drift;
  // The counter receives a single nested dict under "data_drift" with the total, the per-name
  // counts and the per-feature counts.
  violations_counter.attr("add")(counter_str);
  return results_df;
}

// Must run before define_manager, whose defaults read CATEGORICAL_UNIQUE_THRESHOLD and
// MAX_DISTINCT_CATEGORIES from the module.
void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "pd", "pandas");
  const std::string pkg = "vantel_metrics_plugin.metrics.drift.impl.constraints.";
  vmp::bind_names(m, (pkg + "entity").c_str(), {"TableConstraintSet"});
  vmp::bind_names(m, (pkg + "learner").c_str(), {"TableConstraintLearner"});
  vmp::bind_names(m, (pkg + "schema").c_str(), {"DriftedTransactionsSchema"});
  vmp::bind_names(m, kConstants,
                  {"CATEGORICAL_UNIQUE_THRESHOLD", "MAX_DISTINCT_CATEGORIES", "ConstraintName"});
}

void define_manager(py::module_& m) {
  // Default values are evaluated once here at import, so the threshold defaults are fixed to the
  // constants' values at module init.
  vmp::ClassBuilder(m, "TableConstraintMgr")
      .attr(
          "__doc__",
          py::str(
              "Learns constraint sets, generates the drifted-transactions schema, checks records."))
      .static_method(
          "learn_constraints", &learn_constraints, py::arg("training_data"),
          py::arg("feature_columns"), py::arg("categorical_columns"), py::arg("callback"),
          py::arg("enable_two_col_learner") = true,
          py::arg("categorical_unique_threshold") = m.attr("CATEGORICAL_UNIQUE_THRESHOLD"),
          py::arg("max_distinct_categories") = m.attr("MAX_DISTINCT_CATEGORIES"),
          py::arg("user_overrides") = py::list())
      .static_method("generate_schema", &generate_schema, py::arg("record_id_column"),
                     py::arg("record_timestamp_column") = py::none(),
                     py::arg("model_drift_enabled") = true, py::arg("data_drift_enabled") = true,
                     py::arg("max_constraints_per_column") = 1000000,
                     py::arg("constraint_set") = py::none())
      .static_method("check_violations", &check_violations, py::arg("constraints_set"),
                     py::arg("payload_df"), py::arg("violations_counter"),
                     py::arg("record_id_column"), py::arg("record_timestamp_column") = py::none(),
                     py::arg("feature_columns") = py::list())
      .build();
}

}  // namespace

PYBIND11_MODULE(manager, m) {
  // Order matters: globals is bound first, then the imported names are placed on the module, and
  // the class is defined last.
  globals.bind(m);
  bind_imports(m);
  define_manager(m);
}
