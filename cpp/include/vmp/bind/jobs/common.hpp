// Helpers shared by the family evaluators and the Spark jobs: copies of named arguments, class
// names for log lines, and the jobs' training-table read.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "vmp/py.hpp"

namespace vmp {
namespace jobs {

// A new shallow copy of a map (each metric gets its own named arguments).
py::dict copy_dict(py::handle mapping);

// The class names of `objects`, for log lines that list evaluators or metrics (never reprs).
py::list class_names(py::handle objects);

// Which job reads its training table: the two differ in one log text, in reading "prediction"
// and in handing on the partition bounds.
struct TrainingRead {
  const ModuleGlobals* globals;  // the job module's: DataTable, DbUtils, get
  const char* cls;               // the job's class name, for the private partition-count operation
  const char* found_text;        // first log line
  bool filter_prediction;        // metrics job: rows need a prediction
  bool pass_bounds;              // training job: lower/upper bound of the partition column
};
// The job's training table as a Spark DataFrame, read through the runner's table reader.
py::object read_training_table(py::object self, py::object tables, py::object metric_configuration,
                               const TrainingRead& how);
// Partition count of the read: the table's own, else executors x cores, else 1.
py::object training_partitions(py::object self, py::object training_table);

}  // namespace jobs
}  // namespace vmp
