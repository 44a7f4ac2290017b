// Ridge regression with a free intercept whose coefficients may be held to a non-negative sum:
// the local surrogate that LIME fits to its weighted perturbation rows.
#pragma once

#include <Eigen/Dense>

namespace vmp::lime {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// What the fit needs of the rows: their count, the column means of X and the mean of y, and
// the Gram matrix and products of the centred rows. Centring first keeps large column means
// from cancelling in the Gram matrix.
struct RidgeMoments {
  Eigen::Index rows = 0;
  Eigen::VectorXd column_means;
  double target_mean = 0.0;
  Eigen::MatrixXd gram;      // sum_i (x_i - m)(x_i - m)'
  Eigen::VectorXd products;  // sum_i (x_i - m)(y_i - t)
};

// Of the rows of [X y], each first multiplied by its entry of `row_scales` when that holds one
// per row (empty: unscaled). Requires one entry of y per row of X.
RidgeMoments ridge_moments(const Eigen::Ref<const RowMatrix>& X,
                           const Eigen::Ref<const Eigen::VectorXd>& y,
                           const Eigen::Ref<const Eigen::VectorXd>& row_scales);

struct RidgeFit {
  Eigen::VectorXd coef;
  double intercept = 0.0;
};

// argmin over w and b of sum_i (x_i w - y_i + b)^2 + alpha |w|^2, with sum(w) >= 0 when
// `constrained`; alpha > 0. Exact: the free minimum, or, when its coefficients sum below
// zero, the minimum on sum(w) = 0.
RidgeFit positive_dominant_ridge(const RidgeMoments& moments, double alpha, bool constrained);

}  // namespace vmp::lime
