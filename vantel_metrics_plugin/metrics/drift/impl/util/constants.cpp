// Drift vocabulary: column types, constraint kinds and names, drift-table column types, and the
// learning thresholds. Values are stored in constraint documents and name table columns, so
// they never change and carry no blanks.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

using vmp::text_members;

void define_enums(py::module_& m) {
  vmp::make_enum(m, "ColumnType",
                 text_members({{"CATEGORICAL", "categorical"},
                               {"NUMERIC_DISCRETE", "numeric_discrete"},
                               {"NUMERIC_CONTINUOUS", "numeric_continuous"}}));
  vmp::make_enum(m, "ConstraintKind",
                 text_members({{"SINGLE_COLUMN", "single_column"}, {"TWO_COLUMN", "two_column"}}));
  vmp::make_enum(
      m, "ConstraintName",
      text_members({{"NUMERIC_BOUNDS_CONSTRAINT", "numeric_bounds_constraint"},
                    {"CATEGORICAL_FREQUENCY_CONSTRAINT", "categorical_frequency_constraint"},
                    {"CAT_CAT_FREQUENCY_CONSTRAINT", "cat_cat_frequency_constraint"},
                    {"CAT_NUM_BOUNDS_CONSTRAINT", "cat_num_bounds_constraint"}}));
  vmp::make_enum(m, "DriftTableColumnType",
                 text_members({{"STRING", "string"},
                               {"TIMESTAMP", "timestamp"},
                               {"BOOLEAN", "boolean"},
                               {"FLOAT", "float"}}));
}

void define_thresholds(py::module_& m) {
  // A categorical column whose distinct values exceed this share of the rows behaves like an
  // identifier and is not learned.
  m.attr("CATEGORICAL_UNIQUE_THRESHOLD") = py::float_(0.8);
  // Most distinct values of a learned categorical column, and most value combinations of a
  // learned category pair.
  m.attr("MAX_DISTINCT_CATEGORIES") = py::int_(10000);
  // A category pair is rare when it occurs less often than this share of the count that
  // independent columns would give.
  m.attr("CATEGORY_PROPORTION_THRESHOLD") = py::float_(0.1);
}

}  // namespace

PYBIND11_MODULE(constants, m) {
  define_enums(m);
  define_thresholds(m);
}
