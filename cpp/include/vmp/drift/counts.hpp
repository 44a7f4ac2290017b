// Drift counts over the 0/1 violation columns of a result frame.
#pragma once

#include <cstdint>
#include <vector>

namespace vmp::drift {

// For each group of column positions: the number of rows (0 .. rows - 1) with a nonzero flag
// in at least one of the group's columns. `columns[c]` points at `rows` flags; an empty group
// counts 0.
std::vector<int64_t> count_rows_with_violation(const std::vector<const int64_t*>& columns,
                                               int64_t rows,
                                               const std::vector<std::vector<int64_t>>& groups);

}  // namespace vmp::drift
