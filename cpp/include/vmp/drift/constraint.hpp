// Shared pieces of the drift constraint kinds: the base constructor call, the constraint
// record, Spark grouped counts under a reserved name, and the NaN filter of training columns.
#pragma once

#include <pybind11/pybind11.h>

namespace vmp {
namespace drift {
namespace py = pybind11;

extern const char* const kConstantsModule;
extern const char* const kUtilsModule;
extern const char* const kBaseModule;
extern const char* const kRangeModule;
// Column of grouped counts: a name of its own, so feature columns may be called "count".
extern const char* const kCountColumn;

// `TableConstraint`, the base class of the kinds.
py::object base_class();
// Runs the base constructor with the `ConstraintName` and `ConstraintKind` members named.
void init_constraint(py::handle self, const char* name_member, const char* kind_member);
// The constraint record: name and kind values, id, `columns` and the own `content` map.
py::dict constraint_record(py::handle self, py::object columns);
// `content` emptied in place (a new map when it is none), for a fresh learning run.
py::dict cleared_content(py::handle self);
// `frame.groupBy(*keys).agg(count(*) as kCountColumn)`.
py::object grouped_counts(py::handle frame, py::list keys);
// `frame` without rows whose value in `column` is NaN, for floating columns; NaN is left out
// of statistics and buckets like a missing value.
py::object without_nan(py::handle frame, py::handle column);
// Consecutive pairs of the histogram edges: [(splits[i], splits[i + 1]), ...].
py::list bucket_pairs(py::handle splits);

}  // namespace drift
}  // namespace vmp
