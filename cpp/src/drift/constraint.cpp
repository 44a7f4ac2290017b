// Shared pieces of the drift constraint kinds (see vmp/drift/constraint.hpp).
#include "vmp/drift/constraint.hpp"

#include <string>

#include "vmp/py.hpp"

namespace vmp {
namespace drift {

const char* const kConstantsModule = "vantel_metrics_plugin.metrics.drift.impl.util.constants";
const char* const kUtilsModule = "vantel_metrics_plugin.metrics.drift.impl.util.constraint_utils";
const char* const kBaseModule = "vantel_metrics_plugin.metrics.drift.impl.constraints.table_constraint";
const char* const kRangeModule = "vantel_metrics_plugin.metrics.drift.impl.constraints.user_range";
// Name of the column in which grouped_counts gives each group's size.
const char* const kCountColumn = "__drift_group_count__";

py::object base_class() { return vmp::import_attr(kBaseModule, "TableConstraint"); }

// Members are looked up by name on ConstraintName and ConstraintKind, so an unknown name raises
// AttributeError before TableConstraint.__init__ runs.
void init_constraint(py::handle self, const char* name_member, const char* kind_member) {
  py::object name = vmp::import_attr(kConstantsModule, "ConstraintName").attr(name_member);
  py::object kind = vmp::import_attr(kConstantsModule, "ConstraintKind").attr(kind_member);
  base_class().attr("__init__")(self, name, kind);
}

// name and kind are stored as their enum values, so the record holds plain values.
py::dict constraint_record(py::handle self, py::object columns) {
  py::dict out;
  out["name"] = self.attr("name").attr("value");
  out["id"] = self.attr("id");
  out["kind"] = self.attr("kind").attr("value");
  out["columns"] = columns;
  out["content"] = self.attr("content");
  return out;
}

// An existing dict is emptied in place, so any holder of it sees the change; only a missing
// content gets a fresh dict.
py::dict cleared_content(py::handle self) {
  py::object content = self.attr("content");
  if (content.is_none()) {
    py::dict fresh;
    py::setattr(self, "content", fresh);
    return fresh;
  }
  content.attr("clear")();
  return py::reinterpret_borrow<py::dict>(content);
}

// The keys are passed to groupBy as separate arguments; each group yields one row with its row
// count.
py::object grouped_counts(py::handle frame, py::list keys) {
  py::object F = vmp::import("pyspark.sql.functions");
  py::object count = F.attr("count")(F.attr("lit")(1)).attr("alias")(kCountColumn);
  return frame.attr("groupBy")(*keys).attr("agg")(count);
}

// Only double and float columns can hold NaN, so any other type, or a column missing from the
// frame, returns the frame unchanged.
py::object without_nan(py::handle frame, py::handle column) {
  py::dict types(py::dict(frame.attr("dtypes")));
  py::object frame_obj = py::reinterpret_borrow<py::object>(frame);
  if (!types.contains(column)) return frame_obj;
  std::string type_name = py::str(types[column]).cast<std::string>();
  if (type_name != "double" && type_name != "float") return frame_obj;
  py::object F = vmp::import("pyspark.sql.functions");
  py::object nan = F.attr("isnan")(F.attr("col")(column));
  return frame.attr("where")(nan.attr("__invert__")());
}

// Turns ascending edges into adjacent pairs: [0, 5, 10] gives [(0, 5), (5, 10)]. A NumPy array is
// made a list first, and fewer than two edges give no pairs.
py::list bucket_pairs(py::handle splits) {
  py::list edges = py::hasattr(splits, "tolist") ? py::list(splits.attr("tolist")()) : py::list(py::reinterpret_borrow<py::object>(splits));
  py::list out;
  for (std::size_t i = 0; i + 1 < py::len(edges); ++i) out.append(py::make_tuple(edges[i], edges[i + 1]));
  return out;
}

}  // namespace drift
}  // namespace vmp
