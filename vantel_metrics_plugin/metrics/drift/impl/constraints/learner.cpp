// The drift constraint learner: numeric summary, column statistics, histogram bucket columns
// and single- and two-column constraint learning from a Spark training table.
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vmp/bind/drift/constraint.hpp"
#include "vmp/frames.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const char* const kModule = "vantel_metrics_plugin.metrics.drift.impl.constraints.learner";
const char* const kConstants = "vantel_metrics_plugin.metrics.drift.impl.util.constants";
const char* const kUtils = "vantel_metrics_plugin.metrics.drift.impl.util.constraint_utils";
// This class name is what private_op uses to reach the driver's private compute_summary_df.
const char* const kLearner = "TableConstraintLearner";

// Collaborators are the module's globals, looked up per call so tests can patch them.
vmp::ModuleGlobals globals;

using vmp::contains;
using vmp::truthy;

// A rich comparison that raises the pending Python error on failure instead of reading it as
// false.
bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

template <typename... Args>
void log(const char* fmt, Args&&... args) {
  // The message is formatted with str.format before logger.info sees it, so formatting runs even
  // when info logging is disabled.
  globals("logger").attr("info")(py::str(fmt).format(std::forward<Args>(args)...));
}

void report(py::handle callback, py::object status) {
  // The callback receives the status only as a keyword argument.
  py::dict kwargs;
  kwargs["status"] = status;
  vmp::call(callback, py::tuple(), kwargs);
}

// A float as the argument conversion of a float parameter gives it (TypeError otherwise).
py::float_ as_float(py::handle value) {
  // PyFloat_AsDouble also accepts ints and objects with __float__. Because -1.0 is a valid result,
  // the error indicator is what tells a failure apart.
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return py::float_(d);
}

double wall_ms() { return globals("time").attr("time")().cast<double>() * 1000.0; }

using vmp::drift::column_ref;

bool is_category_type(py::handle dtype) {
  py::object types = globals("ColumnType");
  // The test uses equality, not identity, so any value equal to either member counts.
  return compare(dtype, types.attr("CATEGORICAL"), Py_EQ) ||
         compare(dtype, types.attr("NUMERIC_DISCRETE"), Py_EQ);
}

void check_column_lists(py::handle feature_columns, py::handle categorical_columns) {
  vmp::check_arg(feature_columns, "feature_columns", "list");
  vmp::check_arg(categorical_columns, "categorical_columns", "list");
  vmp::require_unicode(feature_columns, "feature_columns");
  vmp::require_unicode(categorical_columns, "categorical_columns");
}

// The two truth values of an override check; any other count is refused.
py::list override_items(py::object result) {
  // Any iterable is accepted and consumed once into a list before its length is checked.
  py::list items = vmp::builtin("list")(result);
  if (py::len(items) != 2) {
    vmp::raise_value_error("check_user_override must give exactly two truth values, got " +
                           std::to_string(py::len(items)) + ".");
  }
  return items;
}

py::list override_check(py::list column_names, const char* kind, py::object user_overrides) {
  // The override helper receives the kind's value, not the member.
  py::object result = globals("check_user_override")(
      "column_names"_a = column_names,
      "constraint_kind"_a = globals("ConstraintKind").attr(kind).attr("value"),
      "user_overrides"_a = user_overrides);
  return override_items(result);
}

// Sends the loop's status at every fifth item; the final one is sent by the caller.
void loop_status(py::handle callback, const char* text, py::ssize_t position, py::ssize_t total) {
  // With 12 items, statuses go out at 5 and 10 and the caller sends the final one at 12. With 10
  // items, the status for position 10 is sent twice: once here and once by the caller.
  if (position % 5 == 0) report(callback, py::str(text).format(position, total));
}

// Without rows neither the discrete test (log2) nor the skip share (division) is defined.
void require_rows(py::handle total_rows) {
  // total_rows is compared as a Python object; zero or a negative count raises ValueError.
  if (!compare(total_rows, py::int_(0), Py_GT)) {
    vmp::raise_value_error("Training data has no rows; drift constraints cannot be learned.");
  }
}

// Learning reads its input in several passes; a frame whose rows differ from one Spark action
// to the next (a limit over a shuffle, a sample) would give passes that disagree, so learning
// reads one persisted snapshot, released when learning ends (or when a learner that never
// learns is dropped). A frame the caller already persisted stays as it is.
const char* const kPersisted = "_TableConstraintLearner__persisted";

void persist_snapshot(py::object self, py::object frame) {
  py::object level = frame.attr("storageLevel");
  // A storage level using memory, disk or off-heap means the caller already persisted the frame;
  // None is recorded so that release does nothing.
  bool stored = truthy(level.attr("useMemory")) || truthy(level.attr("useDisk")) ||
                truthy(level.attr("useOffHeap"));
  if (stored) {
    self.attr(kPersisted) = py::none();
    return;
  }
  frame.attr("persist")();
  // The finalizer unpersists the frame when the learner is collected, unless release_snapshot has
  // already run it.
  py::object release = globals("weakref").attr("finalize")(self, frame.attr("unpersist"));
  release.attr("atexit") = false;  // the Spark session may be gone by then
  self.attr(kPersisted) = release;
}

void release_snapshot(py::object self) {
  // getattr with a default covers a learner whose __init__ never reached persist_snapshot.
  py::object release = py::getattr(self, kPersisted, py::none());
  if (!release.is_none()) release();  // a finalizer runs its call once
}

// Counts prepared on a frame for the duration of a scope.
class PreparedCounts {
 public:
  PreparedCounts(py::object frame, py::list key_sets) : frame_(std::move(frame)) {
    // With no key sets, nothing is prepared and the destructor releases nothing.
    if (py::len(key_sets) == 0) return;
    active_ = true;
    vmp::drift::prepare_grouped_counts(frame_, key_sets);
  }
  ~PreparedCounts() {
    if (!active_) return;
    // Release errors are swallowed, and error_scope saves and restores any pending Python error,
    // so an exception already propagating is not replaced.
    py::error_scope keep_error;  // an error on its way out stays the one raised
    try {
      vmp::drift::release_grouped_counts(frame_);
    } catch (py::error_already_set&) {
    }
  }
  PreparedCounts(const PreparedCounts&) = delete;
  PreparedCounts& operator=(const PreparedCounts&) = delete;

 private:
  py::object frame_;
  bool active_ = false;
};

// The category and continuous columns that learning keeps, each sorted by name.
struct ColumnRoles {
  py::list categorical;
  py::list numerical;
};

ColumnRoles column_roles(py::object constraint_set) {
  // Skipped and sparse columns take no part. The rest are split by type, so discrete columns count
  // as categorical here.
  ColumnRoles roles;
  for (py::handle column : constraint_set.attr("columns").attr("values")()) {
    if (truthy(column.attr("skip_learning")) || truthy(column.attr("sparse"))) continue;
    if (is_category_type(column.attr("dtype"))) {
      roles.categorical.append(column.attr("name"));
    } else {
      roles.numerical.append(column.attr("name"));
    }
  }
  py::object sorted = vmp::builtin("sorted");
  roles.categorical = sorted(roles.categorical);
  roles.numerical = sorted(roles.numerical);
  return roles;
}

// Every two distinct category columns once, the name that sorts first as the source.
py::list category_pairs(py::list categorical_columns) {
  // For sorted input [a, b, c] this yields (a, b), (a, c), (b, c): (b, a) is refused because (a,
  // b) is already present, and a name is never paired with itself. The first name sorts first only
  // because callers pass a sorted list.
  py::list candidates;
  for (py::handle a : categorical_columns) {
    for (py::handle b : categorical_columns) {
      if (compare(a, b, Py_EQ)) continue;
      if (contains(candidates, py::make_tuple(b, a))) continue;
      candidates.append(py::make_tuple(a, b));
    }
  }
  return candidates;
}

// The product of the approximate distinct counts of a pair of columns (the skip rule).
py::object pair_distinct_product(py::object columns, py::handle pair) {
  py::object src_count = columns[pair[py::int_(0)]].attr("approx_count_distinct");
  py::object tgt_count = columns[pair[py::int_(1)]].attr("approx_count_distinct");
  // The two counts are multiplied in Python, and a pair is skipped when the product exceeds
  // max_distinct_categories. For example, 40 and 30 distinct values give 1200, which is over a
  // limit of 1000.
  return src_count * tgt_count;
}

py::str bucket_name(py::handle name) { return py::str("{}_buckets").format(name); }

// Key sets of every count the learning phases will ask for: the bucket counts of each
// continuous column and, with two-column learning, the category-bucket and category pairs.
py::list pair_key_sets(py::object constraint_set, bool two_column,
                       py::object max_distinct_categories) {
  // The key sets are '<name>_buckets' alone for each continuous column, (category,
  // '<name>_buckets') as the catnum constraint groups its rows, and category pairs chosen by the
  // same product rule two_learn applies.
  ColumnRoles roles = column_roles(constraint_set);
  py::list sets;
  for (py::handle n : roles.numerical) sets.append(py::make_tuple(bucket_name(n)));
  if (!two_column) return sets;
  for (py::handle c : roles.categorical) {
    for (py::handle n : roles.numerical) sets.append(py::make_tuple(c, bucket_name(n)));
  }
  py::object columns = constraint_set.attr("columns");
  for (py::handle pair : category_pairs(roles.categorical)) {
    if (!compare(pair_distinct_product(columns, pair), max_distinct_categories, Py_GT))
      sets.append(pair);
  }
  return sets;
}

// The Bucketizer reads a column by its name as text, which Spark reads as a path (a dot
// splits it): it reads a copy under a name of its own, with infinities made NaN (left out like
// missing values).
const char* const kBucketInput = "__drift_bucket_input__";

bool is_floating(py::object frame, py::handle name) {
  // The Spark schema's type name decides; only double and float columns can hold infinities that
  // need replacing.
  py::object type = frame.attr("schema")[name].attr("dataType").attr("typeName")();
  std::string text = vmp::str(type);
  return text == "double" || text == "float";
}

// ---------------------------------------------------------------------------------------
// Driver

void learner_init(py::object self, py::object training_data, py::object feature_columns,
                  py::object categorical_columns, py::object callback) {
  // Both lists are validated before the frame, and they are stored sorted so every later loop runs
  // in name order.
  check_column_lists(feature_columns, categorical_columns);
  vmp::require_spark_frame(training_data, "training_data");
  py::object sorted = vmp::builtin("sorted");
  self.attr("training_data") = training_data;
  self.attr("feature_columns") = sorted(feature_columns);
  self.attr("categorical_columns") = sorted(categorical_columns);
  self.attr("callback") = callback;
  py::list numerical;
  py::object categorical = self.attr("categorical_columns");
  for (py::handle name : self.attr("feature_columns")) {
    // Numerical columns are the feature columns not listed as categorical, kept in sorted order.
    if (!contains(categorical, name)) numerical.append(name);
  }
  self.attr("numerical_columns") = numerical;
  log("******** Numerical Columns [{}]: {} ********", py::len(numerical), numerical);
  // The snapshot is taken before the summary so that the summary reads the persisted frame. If the
  // summary fails, the snapshot is released before the error propagates.
  persist_snapshot(self, training_data);
  try {
    self.attr("summary_df") = vmp::private_op(self, kLearner, "compute_summary_df")();
  } catch (...) {
    release_snapshot(self);
    throw;
  }
  report(callback, py::str("Data Drift: Summary Stats Calculated"));
  py::object constraint_set = globals("TableConstraintSet")();
  constraint_set.attr("summary_stats") = self.attr("summary_df");
  self.attr("constraint_set") = constraint_set;
}

void log_table(py::handle tabulate, py::object frame) {
  py::object table = tabulate(frame, "headers"_a = py::list(frame.attr("columns")));
  log("\n{}", table);
}

py::object compute_summary_df(py::object self) {
  py::list numerical = self.attr("numerical_columns");
  // Without numerical columns, the summary is an empty pandas DataFrame and no Spark summary runs.
  if (py::len(numerical) == 0) return globals("pd").attr("DataFrame")();
  py::object tabulate = globals("tabulate");

  // Rows of the frame are statistic names and its columns are feature names, so loc[row] works on
  // one statistic across all columns.
  py::object frame = vmp::drift::numeric_summary(self.attr("training_data"), numerical, false);

  py::object loc = frame.attr("loc");
  auto row = [&](const char* name) -> py::object { return loc[py::str(name)]; };
  loc[py::str("width")] = row("max") - row("min");
  loc[py::str("iqr")] = row("75%") - row("25%");
  py::object cube_root = row("count").attr("pow")(0.3333333333333333);
  // bin_width is two thirds of the interquartile range divided by the cube root of count. For
  // example, count 1000 and iqr 30 give a cube root of 10; 2 * 30 / 10 = 6, and dividing by 3
  // gives 2.
  loc[py::str("bin_width")] = ((py::float_(2.0) * row("iqr")) / cube_root) / py::float_(3.0);
  log_table(tabulate, frame);

  // Continuing the example, a width of 100 gives 50 bins, and expected is round(1000 / (10 * 50))
  // = 2.
  loc[py::str("bins")] = row("width") / row("bin_width");
  // Series.round rounds halves to even.
  loc[py::str("expected")] = (row("count") / (py::float_(10.0) * row("bins"))).attr("round")();
  log_table(tabulate, frame);
  return frame;
}

void add_bucket_columns(py::object self) {
  log("Adding bucketed columns to training data");
  py::object bucketizer = globals("Bucketizer");
  py::object F = globals("F");
  py::list entries = py::list(self.attr("constraint_set").attr("columns").attr("items")());
  for (py::handle item : entries) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object name = kv[0];
    py::object column = kv[1];
    // Only continuous columns that are neither sparse nor skipped get a bucket column; this is the
    // same set column_roles calls numerical.
    if (is_category_type(column.attr("dtype"))) continue;
    if (truthy(column.attr("sparse")) || truthy(column.attr("skip_learning"))) continue;
    py::object frame = self.attr("training_data");
    py::object value = F.attr("col")(column_ref(name));
    if (is_floating(frame, name)) {
      // Comparing the absolute value with infinity catches both signs. Those values become NaN,
      // which handleInvalid 'keep' places in the Bucketizer's extra invalid bucket instead of
      // raising.
      py::object infinite = F.attr("abs")(value).attr("__eq__")(
          F.attr("lit")(std::numeric_limits<double>::infinity()));
      value = F.attr("when")(infinite, F.attr("lit")(std::numeric_limits<double>::quiet_NaN()))
                  .attr("otherwise")(value);
    }
    // The copy goes under the name unused_column gives and is dropped after the transform, so the
    // frame gains only '<name>_buckets'.
    py::str input = vmp::unused_column(frame, kBucketInput);
    frame = frame.attr("withColumn")(input, value);
    py::object transformer =
        bucketizer("splits"_a = column.attr("splits"), "inputCol"_a = input,
                   "outputCol"_a = bucket_name(name), "handleInvalid"_a = "keep");
    frame = transformer.attr("transform")(frame).attr("drop")(input);
    // training_data is replaced on each pass, so later phases see every bucket column.
    self.attr("training_data") = frame;
    log(" - Added column {} buckets transformation.", column.attr("name"));
  }
}

py::object learn_from_snapshot(py::object self, py::object enable_two_col_learner,
                               py::float_ threshold, py::object max_distinct_categories,
                               py::object user_overrides) {
  log("[SPARK-OP] Counting rows in training data.");
  py::object total_rows = self.attr("training_data").attr("count")();
  log("[SPARK-OP] {} rows in training data.", total_rows);
  require_rows(total_rows);

  py::object constraint_set = self.attr("constraint_set");
  py::object stats = globals("ColStatsComputer")(
      constraint_set, self.attr("training_data"), self.attr("summary_df"),
      self.attr("feature_columns"), self.attr("categorical_columns"), self.attr("callback"));
  // Column statistics come first because they create the columns, their types and the splits that
  // bucketing and the prepared counts depend on.
  stats.attr("compute_stats")(total_rows, threshold, max_distinct_categories);

  // Bucketing comes before the prepared counts, whose key sets name the '_buckets' columns.
  add_bucket_columns(self);

  bool two_column = truthy(enable_two_col_learner);
  // Every count both phases ask for, from one aggregation.
  PreparedCounts counts(self.attr("training_data"),
                        pair_key_sets(constraint_set, two_column, max_distinct_categories));

  py::object single = globals("SingleColCtrLearner")(
      constraint_set, self.attr("training_data"), self.attr("feature_columns"),
      self.attr("categorical_columns"), self.attr("callback"));
  single.attr("learn_constraints")("user_overrides"_a = user_overrides);

  if (two_column) {
    py::object two = globals("TwoColCtrLearner")(
        constraint_set, self.attr("training_data"), self.attr("feature_columns"),
        self.attr("categorical_columns"), self.attr("callback"));
    two.attr("learn_constraints")("total_rows"_a = total_rows,
                                  "max_distinct_categories"_a = max_distinct_categories,
                                  "user_overrides"_a = user_overrides);
  }
  return constraint_set;
}

py::object learner_learn(py::object self, py::object enable_two_col_learner,
                         py::object categorical_unique_threshold,
                         py::object max_distinct_categories, py::object user_overrides) {
  // The threshold is converted before the try, so a non-number raises TypeError before learning
  // starts, and the snapshot is then left to the finalizer.
  py::float_ threshold = as_float(categorical_unique_threshold);
  try {
    py::object result = learn_from_snapshot(self, enable_two_col_learner, threshold,
                                            max_distinct_categories, user_overrides);
    release_snapshot(self);
    return result;
  } catch (...) {
    try {
      // A failure of the release itself is dropped so that the original learning error propagates.
      release_snapshot(self);
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

// ---------------------------------------------------------------------------------------
// Phases

void phase_init(py::object self, py::object ctrset, py::object training_data,
                py::object feature_columns, py::object categorical_columns, py::object callback) {
  // Phase classes take the column lists as given; only the driver sorts them.
  check_column_lists(feature_columns, categorical_columns);
  self.attr("constraint_set") = ctrset;
  self.attr("training_data") = training_data;
  self.attr("feature_columns") = feature_columns;
  self.attr("categorical_columns") = categorical_columns;
  self.attr("callback") = callback;
}

void stats_init(py::object self, py::object ctrset, py::object training_data, py::object summary_df,
                py::object feature_columns, py::object categorical_columns, py::object callback) {
  check_column_lists(feature_columns, categorical_columns);
  self.attr("constraint_set") = ctrset;
  self.attr("training_data") = training_data;
  self.attr("summary_df") = summary_df;
  self.attr("feature_columns") = feature_columns;
  self.attr("categorical_columns") = categorical_columns;
  self.attr("callback") = callback;
}

// Approximate distinct non-null counts of every feature column, from one aggregation.
py::dict approx_distinct_counts(py::object training_data, py::object feature_columns) {
  py::dict counts;
  // With no feature columns, no Spark job runs and an empty dict is returned.
  if (py::len(feature_columns) == 0) return counts;
  py::object approx = globals("F").attr("approx_count_distinct");
  py::list exprs;
  for (py::handle name : feature_columns)
    exprs.append(approx(column_ref(name)).attr("alias")(name));
  // One select of aliased approx_count_distinct expressions yields one row. Its values are read
  // back by position, which matches the order of feature_columns.
  py::object row =
      vmp::call(training_data.attr("select"), py::tuple(exprs)).attr("collect")()[py::int_(0)];
  py::ssize_t i = 0;
  for (py::handle name : feature_columns) counts[name] = py::int_(row[py::int_(i++)]);
  return counts;
}

void compute_stats(py::object self, py::object total_rows, py::object categorical_unique_threshold,
                   py::object max_distinct_categories) {
  py::float_ threshold = as_float(categorical_unique_threshold);
  require_rows(total_rows);
  py::object training_data = self.attr("training_data");
  py::object feature_columns = self.attr("feature_columns");

  log("[SPARK-OP] Calculating approx distinct count in feature columns.");
  py::dict approx_count = approx_distinct_counts(training_data, feature_columns);
  log("[SPARK-OP] Calculated approx distinct count in feature columns. {}", approx_count);

  py::object types = globals("ColumnType");
  py::object constraint_set = self.attr("constraint_set");
  py::object categorical_columns = self.attr("categorical_columns");
  // total_rows is converted to a double only for the log2 below; the skip share divides the Python
  // objects.
  double rows = py::float_(total_rows).cast<double>();
  // Halves to even, as Python's round.
  py::int_ discrete_limit(static_cast<long long>(5 * std::nearbyint(std::log2(rows))));

  // Types and skip decisions first, so the value counts of every learned category column
  // come from one aggregation.
  struct Decision {
    py::object name, column_type, column_summary;
    bool category = false, skip = false;
  };
  std::vector<Decision> decisions;
  py::list value_count_sets;
  for (py::handle handle : feature_columns) {
    Decision d;
    d.name = py::reinterpret_borrow<py::object>(handle);
    d.column_summary = py::none();
    if (contains(categorical_columns, d.name)) {
      d.column_type = types.attr("CATEGORICAL");
    } else {
      // A non-categorical column with at most discrete_limit approximate distinct values is
      // discrete; at 1000 rows that means 50 or fewer.
      bool is_discrete = compare(approx_count[d.name], discrete_limit, Py_LE);
      d.column_type =
          is_discrete ? types.attr("NUMERIC_DISCRETE") : types.attr("NUMERIC_CONTINUOUS");
      // summary_df holds numerical columns only, so only non-categorical columns read it. Discrete
      // columns carry it too, although their stats come from value counts.
      d.column_summary = self.attr("summary_df")[d.name];
    }
    d.category = is_category_type(d.column_type);
    if (d.category) {
      py::object distinct = approx_count[d.name];
      // A category column is skipped when its distinct share exceeds the threshold or its distinct
      // count exceeds the limit. For example, 900 distinct values over 1000 rows give 0.9, which
      // exceeds a threshold of 0.5.
      d.skip = compare(distinct / total_rows, threshold, Py_GT) ||
               compare(distinct, max_distinct_categories, Py_GT);
      if (!d.skip) value_count_sets.append(py::make_tuple(d.name));
    }
    decisions.push_back(d);
  }
  // The prepared value counts stay until this function returns, so they cover every
  // DataColumn.compute_stats call below.
  PreparedCounts counts(training_data, value_count_sets);
  // A floating continuous column holding NaN or infinities gets its summary over its finite
  // values: all such columns from one more summary, not one each.
  py::list not_finite;
  py::dict spark_types;
  for (const Decision& d : decisions) {
    if (d.category) continue;
    // The Spark dtypes are fetched once, and only if some column is non-categorical.
    if (py::len(spark_types) == 0) spark_types = py::dict(training_data.attr("dtypes"));
    std::string type_name = vmp::str(spark_types[d.name]);
    if (type_name != "double" && type_name != "float") continue;
    const double low = py::float_(d.column_summary[py::str("min")]).cast<double>();
    const double high = py::float_(d.column_summary[py::str("max")]).cast<double>();
    // NaN fails isfinite just as an infinity does.
    if (!(std::isfinite(low) && std::isfinite(high))) not_finite.append(d.name);
  }
  if (py::len(not_finite) > 0) {
    py::object finite = vmp::drift::finite_summaries(training_data, not_finite);
    for (Decision& d : decisions) {
      if (contains(not_finite, d.name)) d.column_summary = finite[d.name];
    }
  }

  for (const Decision& d : decisions) {
    // Columns are created in feature order only after every summary is final, so
    // DataColumn.compute_stats sees the finite summaries chosen above.
    py::object column = globals("DataColumn")(d.name, d.column_type);
    column.attr("summary") = d.column_summary;
    column.attr("approx_count_distinct") = approx_count[column.attr("name")];
    if (d.category) {
      // skip_learning is set only for category columns; numeric columns keep the default of false.
      column.attr("skip_learning") = py::bool_(d.skip);
      if (d.skip) {
        log("Skipping column '{}' from constraint learning process as it has {} unique values.",
            d.name, column.attr("approx_count_distinct"));
      }
    }
    // For category columns that are not skipped, this call reads the value counts prepared above.
    column.attr("compute_stats")(training_data, total_rows);
    constraint_set.attr("add_cl")(column);
  }
  report(self.attr("callback"), py::str("Data Drift: Column Stats calculated."));
}

py::object single_helper(py::object self, py::object column, py::object constraint,
                         py::object is_learn_constraint) {
  // When the override check disallows learning, the fresh constraint is returned unlearned and is
  // not added to the set.
  if (truthy(is_learn_constraint)) {
    constraint.attr("learn_constraints")(column, self.attr("training_data"));
    self.attr("constraint_set").attr("add_ctr")(constraint);
  }
  return constraint;
}

// One single-column loop: the frequency loop decides by item 0, the bounds loop by item 1.
void single_loop(py::object self, py::list columns, const char* kind_class, int item,
                 py::object user_overrides) {
  const std::string status =
      std::string("Data Drift: ({}/{}) ") + kind_class + " columns processed";
  py::object callback = self.attr("callback");
  py::ssize_t total = py::len(columns);
  log("(#/total) : Column,Constraint,Time(ms)");
  py::ssize_t idx = 0;
  for (py::handle column : columns) {
    // The elapsed wall time in milliseconds covers both the override check and the learning.
    double start_time = wall_ms();
    py::list name_list;
    name_list.append(column.attr("name"));
    // allowed holds the two truth values from check_user_override; item picks the one that governs
    // this loop.
    py::list allowed = override_check(name_list, "SINGLE_COLUMN", user_overrides);
    // A new constraint object is made for each column from the class named by kind_class.
    py::object constraint = globals(kind_class)();
    // The helper is called through the attribute, so a subclass override applies.
    constraint = self.attr("_learn_constraints_helper")(
        "column"_a = column, "constraint"_a = constraint, "is_learn_constraint"_a = allowed[item]);
    double elapsed = wall_ms() - start_time;
    log("({}/{}) : {},{},{}", idx + 1, total, column.attr("name"),
        constraint.attr("name").attr("value"), py::float_(elapsed));
    loop_status(callback, status.c_str(), idx + 1, total);
    ++idx;
  }
  // The final status is sent even for an empty list, where it reports (0/0).
  report(callback, py::str(status).format(total, total));
}

void single_learn(py::object self, py::object user_overrides) {
  py::list cat_columns, num_range_columns;
  // Columns come in the set's insertion order, which is the sorted feature_columns order in which
  // ColStatsComputer added them.
  for (py::handle column : self.attr("constraint_set").attr("columns").attr("values")()) {
    if (truthy(column.attr("sparse")) || truthy(column.attr("skip_learning"))) continue;
    if (is_category_type(column.attr("dtype"))) {
      cat_columns.append(column);
    } else {
      num_range_columns.append(column);
    }
  }
  single_loop(self, cat_columns, "CategoricalFrequencyConstraint", 0, user_overrides);
  single_loop(self, num_range_columns, "NumericBoundsConstraint", 1, user_overrides);
}

py::object two_helper(py::object self, py::object src_col, py::object tgt_col,
                      py::object constraint, py::object total_rows,
                      py::object is_learn_constraint) {
  if (!truthy(is_learn_constraint)) return constraint;
  py::object columns = self.attr("constraint_set").attr("columns");
  // src_col and tgt_col are names; the constraint receives the DataColumn objects.
  py::object source = columns[src_col];
  py::object target = columns[tgt_col];
  constraint.attr("learn_constraints")("source_column"_a = source, "target_column"_a = target,
                                       "training_data"_a = self.attr("training_data"),
                                       "total_rows"_a = total_rows);
  self.attr("constraint_set").attr("add_ctr")(constraint);
  return constraint;
}

// One two-column loop over (source, target) pairs.
void pair_loop(py::object self, py::list pairs, const char* kind_class, int item,
               py::object total_rows, bool pass_total_rows, py::object user_overrides) {
  const std::string status =
      std::string("Data Drift: ({}/{}) ") + kind_class + " columns processed";
  py::object callback = self.attr("callback");
  py::ssize_t total = py::len(pairs);
  log("(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)");
  py::ssize_t idx = 0;
  for (py::handle pair : pairs) {
    py::object src_col = pair[py::int_(0)];
    py::object tgt_col = pair[py::int_(1)];
    double start_time = wall_ms();
    py::list names;
    names.append(src_col);
    names.append(tgt_col);
    py::list allowed = override_check(names, "TWO_COLUMN", user_overrides);
    py::object constraint = globals(kind_class)();
    py::dict kwargs;
    kwargs["src_col"] = src_col;
    kwargs["tgt_col"] = tgt_col;
    kwargs["constraint"] = constraint;
    // Only the catcat loop passes total_rows. The catnum constraint gets the helper's default of
    // None, which its learn_constraints ignores.
    if (pass_total_rows) kwargs["total_rows"] = total_rows;
    kwargs["is_learn_constraint"] = allowed[item];
    constraint = vmp::call(self.attr("_learn_constraints_helper"), py::tuple(), kwargs);
    double elapsed = wall_ms() - start_time;
    log("({}/{}) : {},{},{},{}", idx + 1, total, src_col, tgt_col,
        constraint.attr("name").attr("value"), py::float_(elapsed));
    loop_status(callback, status.c_str(), idx + 1, total);
    ++idx;
  }
  report(callback, py::str(status).format(total, total));
}

void two_learn(py::object self, py::object total_rows, py::object max_distinct_categories,
               py::object user_overrides) {
  py::object constraint_set = self.attr("constraint_set");
  py::object columns = constraint_set.attr("columns");
  ColumnRoles roles = column_roles(constraint_set);
  // Both lists are sorted by name, so the pairs come in a fixed order.
  py::list categorical_columns = roles.categorical, numerical_columns = roles.numerical;

  py::list catnum_range_columns;
  for (py::handle c : categorical_columns) {
    // Every category column is paired with every continuous column, so 3 and 4 such columns give
    // 12 catnum constraints.
    for (py::handle n : numerical_columns) catnum_range_columns.append(py::make_tuple(c, n));
  }
  log("******** CatNum Range Columns [{}]: {} ********", py::len(catnum_range_columns),
      catnum_range_columns);
  // Catnum constraints follow item 1 of the override pair; catcat constraints follow item 0.
  pair_loop(self, catnum_range_columns, "CategoricalNumericBoundsConstraint", 1, total_rows, false,
            user_overrides);

  py::list candidates = category_pairs(categorical_columns);
  log("******** CatCat Distribution Columns [{}]: {} ********", py::len(candidates), candidates);

  py::list catcat_distribution_columns;
  for (py::handle pair : candidates) {
    py::object product = pair_distinct_product(columns, pair);
    // This is the same product rule pair_key_sets applies, so the counts prepared there match the
    // pairs learned here.
    if (compare(product, max_distinct_categories, Py_GT)) {
      log("Skipping combination '{}' from constraint learning process as it has {} unique values.",
          pair, product);
    } else {
      catcat_distribution_columns.append(pair);
    }
  }
  log("******** CatCat Distribution Columns [{}]: {} ********",
      py::len(catcat_distribution_columns), catcat_distribution_columns);
  pair_loop(self, catcat_distribution_columns, "CatCatFrequencyConstraint", 0, total_rows, true,
            user_overrides);
}

// ---------------------------------------------------------------------------------------

void bind_imports(py::module_& m) {
  // logging, time and weakref are bound under their own names; log, wall_ms and persist_snapshot
  // read them through globals.
  for (const char* module : {"logging", "time", "weakref"}) vmp::bind_module(m, module, module);
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_module(m, "F", "pyspark.sql.functions");
  vmp::bind_names(m, "tabulate", {"tabulate"});
  vmp::drift::bind_kind_classes(m);
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.drift.impl.constraints.entity",
                  {"TableConstraintSet"});
  vmp::bind_names(m, kConstants, {"ColumnType", "ConstraintKind"});
  vmp::bind_names(m, kUtils, {"check_user_override"});
  vmp::bind_names(m, "pyspark.ml.feature", {"Bucketizer"});
}

void define_classes(py::module_& m) {
  // The logger is created here, after bind_imports has bound the logging module.
  m.attr("logger") = m.attr("logging").attr("getLogger")(kModule);
  // One default override list for the module, never changed.
  py::list no_overrides;
  m.attr("_NO_OVERRIDES") = no_overrides;

  py::object driver =
      vmp::ClassBuilder(m, kLearner)
          .attr("__doc__", py::str("Learns the drift constraint set of a training table."))
          .method("__init__", &learner_init, py::arg("training_data"), py::arg("feature_columns"),
                  py::arg("categorical_columns"), py::arg("callback"))
          .private_method("compute_summary_df", &compute_summary_df)
          .method("learn_constraints", &learner_learn, py::arg("enable_two_col_learner"),
                  py::arg("categorical_unique_threshold"), py::arg("max_distinct_categories"),
                  py::arg("user_overrides") = no_overrides)
          .build();

  // The three phase classes derive from the driver class and each defines its own __init__.
  vmp::ClassBuilder(m, "ColStatsComputer", py::make_tuple(driver))
      .attr("__doc__", py::str("Types every feature column and computes its statistics."))
      .method("__init__", &stats_init, py::arg("ctrset"), py::arg("training_data"),
              py::arg("summary_df"), py::arg("feature_columns"), py::arg("categorical_columns"),
              py::arg("callback"))
      .method("compute_stats", &compute_stats, py::arg("total_rows"),
              py::arg("categorical_unique_threshold"), py::arg("max_distinct_categories"))
      .build();

  vmp::ClassBuilder(m, "SingleColCtrLearner", py::make_tuple(driver))
      .attr("__doc__", py::str("Learns the single-column constraints."))
      .method("__init__", &phase_init, py::arg("ctrset"), py::arg("training_data"),
              py::arg("feature_columns"), py::arg("categorical_columns"), py::arg("callback"))
      .method("_learn_constraints_helper", &single_helper, py::arg("column"), py::arg("constraint"),
              py::arg("is_learn_constraint"))
      .method("learn_constraints", &single_learn, py::arg("user_overrides") = no_overrides)
      .build();

  vmp::ClassBuilder(m, "TwoColCtrLearner", py::make_tuple(driver))
      .attr("__doc__", py::str("Learns the two-column constraints."))
      .method("__init__", &phase_init, py::arg("ctrset"), py::arg("training_data"),
              py::arg("feature_columns"), py::arg("categorical_columns"), py::arg("callback"))
      .method("_learn_constraints_helper", &two_helper, py::arg("src_col"), py::arg("tgt_col"),
              py::arg("constraint"), py::arg("total_rows") = py::none(),
              py::arg("is_learn_constraint") = false)
      .method("learn_constraints", &two_learn, py::arg("total_rows"),
              py::arg("max_distinct_categories"), py::arg("user_overrides") = no_overrides)
      .build();
}

}  // namespace

PYBIND11_MODULE(learner, m) {
  globals.bind(m);
  bind_imports(m);
  define_classes(m);
}
