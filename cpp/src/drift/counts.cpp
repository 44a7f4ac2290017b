// Drift counts over a matrix of violation flags (see vmp/drift/counts.hpp).
#include "vmp/drift/counts.hpp"

#include <Eigen/Core>

namespace vmp::drift {

int64_t count_rows_with_violation(const int64_t* flags, int64_t rows, int64_t cols,
                                  const std::vector<int64_t>& columns) {
  if (columns.empty() || rows == 0) return 0;
  using Matrix = Eigen::Matrix<int64_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<const Matrix> m(flags, rows, cols);
  Eigen::Matrix<int64_t, Eigen::Dynamic, 1> sums = Eigen::Matrix<int64_t, Eigen::Dynamic, 1>::Zero(rows);
  for (int64_t c : columns) sums += m.col(c);
  return (sums.array() > 0).count();
}

}  // namespace vmp::drift
