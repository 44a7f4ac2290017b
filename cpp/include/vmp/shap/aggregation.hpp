// Python-free kernels of the Shapley explanations: per-feature aggregation of a batch's SHAP
// values and the exact merge of two batches' aggregates.
#pragma once

#include <Eigen/Dense>

namespace vmp::shap {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

enum class Aggregation { MeanAbs, MaxAbs, MeanSq };

// One value per column of `values` (rows are records): the mean of absolute values, their
// maximum, or the mean of squares. NaN propagates. Sums follow NumPy's order (pairwise along a
// single column, row by row otherwise), so the result equals NumPy's `mean(axis=0)` bit for bit.
// MaxAbs over zero rows throws std::invalid_argument; the means over zero rows are NaN.
Eigen::RowVectorXd aggregate_rows(const Eigen::Ref<const RowMatrix>& values, Aggregation method);

// Record-weighted mean of two aggregates of equal shape: (a1 r1 + a2 r2) / total.
RowMatrix merge_weighted_mean(const Eigen::Ref<const RowMatrix>& a1, double r1,
                              const Eigen::Ref<const RowMatrix>& a2, double r2, double total);
// Element-wise maximum of two aggregates of equal shape; NaN on either side gives NaN.
RowMatrix merge_max(const Eigen::Ref<const RowMatrix>& a1, const Eigen::Ref<const RowMatrix>& a2);

}  // namespace vmp::shap
