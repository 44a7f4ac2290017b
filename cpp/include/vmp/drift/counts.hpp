// Drift counts over a records-by-constraints matrix of 0/1 violation flags.
#pragma once

#include <cstdint>
#include <vector>

namespace vmp::drift {

// Number of rows of the row-major `flags` (rows x cols) whose sum over `columns` is above 0.
// No columns gives 0.
int64_t count_rows_with_violation(const int64_t* flags, int64_t rows, int64_t cols,
                                  const std::vector<int64_t>& columns);

}  // namespace vmp::drift
