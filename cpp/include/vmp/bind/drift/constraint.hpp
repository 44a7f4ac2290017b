// Shared pieces of the drift constraint kinds: the base constructor call, the constraint
// record and its restoring, the start of learning, Spark grouped counts under a reserved name
// (also prepared for many key sets in one aggregation), and the class every kind defines.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "vmp/py.hpp"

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
// A column name as Spark takes it literally (dots, backquotes and blanks included).
using vmp::column_ref;
// The rows of `grouped_counts(frame, keys)` as tuples (key values..., count) of plain Python
// values, in no particular order: the counts prepared for the frame when it has them for these
// keys, else one Spark job.
py::list collect_grouped_counts(py::handle frame, py::list keys);
// Counts every key set of `key_sets` (lists of column names) of `frame` in one aggregation and
// keeps them on the frame for `collect_grouped_counts` until `release_grouped_counts`.
void prepare_grouped_counts(py::handle frame, py::list key_sets);
void release_grouped_counts(py::handle frame);
// Spark's `summary` of the columns `names` as a pandas frame indexed by statistic ("count",
// "mean", ..., "max"), one float64 column per name. Spark reads the names of the frame it
// summarises as paths (a dot splits a name), so the summary runs on plain aliases and the pandas
// frame gets the names back. With `finite_only`, NaN and infinities count as missing.
py::object numeric_summary(py::handle frame, py::list names, bool finite_only);
// The learner's numeric summary of the columns `names` over their finite values only (NaN and
// infinities count as missing), from one Spark summary: a pandas frame with one float64 column
// per name and the derived rows "width", "iqr", "bin_width", "bins" and "expected".
py::object finite_summaries(py::handle frame, py::list names);
// True for None and a float NaN: the values a grouped count leaves out as missing.
bool is_missing(py::handle value);
// Consecutive pairs of the histogram edges: [(splits[i], splits[i + 1]), ...].
py::list bucket_pairs(py::handle splits);
// The grouped count rows whose bucket index (item `bucket` of the row) is present and not
// the index of NaN values (`n_buckets`), sorted: NaN is left out of buckets like a missing value.
py::list bucket_rows(py::list rows, std::size_t bucket, std::size_t n_buckets);
// A grouped bucket index as a position among `n_buckets`; IndexError outside them.
std::size_t bucket_at(double index, std::size_t n_buckets);
// The values of a numeric payload column as a contiguous float64 array.
py::array_t<double, py::array::c_style | py::array::forcecast> float_array(py::handle series);

// `self.columns = columns` and the id generated for them.
void assign_columns(py::handle self, py::list columns);
// Starts a two-column kind's learning run: source and target names on the instance, the
// columns and id, not learned until the run finds something, and the content emptied down to
// the two names. Returns the content.
py::dict start_pair_learning(py::handle self, py::object source, py::object target);

// The four kinds' classes and `DataColumn` as globals of `m`, for modules that build them by
// name (so callers can replace them there).
void bind_kind_classes(py::module_ m);

// to_json of a kind whose record is the base one over its `columns`.
py::dict columns_record(py::object self);
// from_json of the base class.
void base_from_json(py::object self, py::object json_obj);
// `source_column` and `target_column` from the restored content (none without content).
void read_pair_columns(py::handle self);

// Stored constraints are outside input: a value of the wrong shape in a record fails the check
// with a ValueError that names the constraint ("Drift constraint '<id>' (<name>): <problem>").
[[noreturn]] void raise_bad_record(py::handle self, const std::string& problem);
// An entry of the constraint's `content` map; a missing entry raises KeyError naming the key.
py::object content_entry(py::handle self, const char* key);
// `value` as a map / list, else the ValueError above naming `what`.
py::dict require_map(py::handle self, py::handle value, const std::string& what);
py::list require_list(py::handle self, py::handle value, const std::string& what);
// A finite number (int or float, not a truth value), else the ValueError naming `what`.
double require_number(py::handle self, py::handle value, const std::string& what);
// The constraint's column names, which must be `count` texts.
py::list require_columns(py::handle self, std::size_t count);
// A short description of a value for messages: its type and, for scalars, its repr.
std::string describe(py::handle value);

// Builds a kind's class on `TableConstraint`, stored on the module: __init__,
// learn_constraints (its parameters after self named by `learn_args`), _check_violations,
// to_json and from_json.
template <typename Init, typename Learn, typename Check, typename ToJson, typename FromJson,
          typename... LearnArgs>
py::object define_kind(py::module_ m, const char* name, const char* doc, Init init, Learn learn,
                       Check check, ToJson to_json, FromJson from_json,
                       const LearnArgs&... learn_args) {
  return vmp::ClassBuilder(m, name, py::make_tuple(base_class()))
      .attr("__doc__", py::str(doc))
      .method("__init__", init)
      .method("learn_constraints", learn, learn_args...)
      .method("_check_violations", check, py::arg("payload"), py::arg("result_df"))
      .method("to_json", to_json)
      .method("from_json", from_json, py::arg("json_obj"))
      .build();
}

}  // namespace drift
}  // namespace vmp
