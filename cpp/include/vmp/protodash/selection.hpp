// Greedy prototype selection under a Gaussian kernel: the chosen rows of Y and
// their non-negative weights that best match the mean embedding of X.
#pragma once

#include <Eigen/Dense>
#include <vector>

namespace vmp {
namespace protodash {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct Selection {
  std::vector<double> weights;  // one per chosen row, in choice order
  std::vector<long> positions;  // row positions in Y, in choice order
  double objective = 0.0;       // w'mu_S - w'K_SS w / 2 at the final weights
};

// Up to min(m, rows of Y) greedy steps: the unchosen row with the largest
// gradient mu_j - sum_s k(Y_j, Y_s) w_s (lowest j on ties) joins while that
// gradient is positive, and the weights are re-solved as argmax_{w >= 0} w'mu_S
// - w'K_SS w / 2. However small the kernel means, the weights of a choice keep
// their positive optimum; when every mean is zero (or not a number) nothing is
// chosen. Requires X and Y with the same column count and X with at least one
// row.
Selection select_prototypes(const Matrix& X, const Matrix& Y, long m, double sigma);

// Per-feature closeness of each prototype row of Z to x: exp(-|x_j - Z_ij| /
// (s_j + 1e-10)), s_j the population deviation of column j over the prototypes,
// rounded to 2 decimals (half to even). x must hold at least Z's column count.
Matrix closeness_weights(const double* x, const Matrix& Z);

// argmax_{w >= 0} w'mu - w'K w / 2 for a symmetric positive semi-definite K
// (active-set method).
Eigen::VectorXd nonnegative_quadratic_max(const Eigen::MatrixXd& K, const Eigen::VectorXd& mu);

}  // namespace protodash
}  // namespace vmp
