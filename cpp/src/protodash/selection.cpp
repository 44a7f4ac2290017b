// Greedy prototype selection: kernel means, gradients and the non-negative
// weight solve.
#include "vmp/protodash/selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vmp {
namespace protodash {

namespace {

double kernel(const Matrix& A, long a, const Matrix& B, long b, double scale) {
  return std::exp(-(A.row(a) - B.row(b)).squaredNorm() * scale);
}

// Solves K_PP z = mu_P on the passive set; a singular block (repeated rows)
// takes the least squares solution.
Eigen::VectorXd solve_passive(const Eigen::MatrixXd& K, const Eigen::VectorXd& mu,
                              const std::vector<long>& passive) {
  const long n = static_cast<long>(passive.size());
  Eigen::MatrixXd block(n, n);
  Eigen::VectorXd rhs(n);
  for (long i = 0; i < n; ++i) {
    rhs(i) = mu(passive[i]);
    for (long j = 0; j < n; ++j) block(i, j) = K(passive[i], passive[j]);
  }
  return block.completeOrthogonalDecomposition().solve(rhs);
}

}  // namespace

Eigen::VectorXd nonnegative_quadratic_max(const Eigen::MatrixXd& K, const Eigen::VectorXd& mu) {
  const long n = mu.size();
  Eigen::VectorXd w = Eigen::VectorXd::Zero(n);
  std::vector<bool> in_passive(static_cast<std::size_t>(n), false);
  const double tol = 1e-12;
  // Each outer step adds one variable; the inner loop only removes, so the
  // loops end.
  for (long outer = 0; outer < 3 * n + 3; ++outer) {
    Eigen::VectorXd gradient = mu - K * w;
    long best = -1;
    for (long j = 0; j < n; ++j)
      if (!in_passive[j] && gradient(j) > tol && (best < 0 || gradient(j) > gradient(best)))
        best = j;
    if (best < 0) break;
    in_passive[best] = true;
    for (long inner = 0; inner < 3 * n + 3; ++inner) {
      std::vector<long> passive;
      for (long j = 0; j < n; ++j)
        if (in_passive[j]) passive.push_back(j);
      if (passive.empty()) break;
      Eigen::VectorXd z = solve_passive(K, mu, passive);
      bool feasible = true;
      for (long i = 0; i < z.size(); ++i)
        if (!(z(i) > 0.0)) feasible = false;
      if (feasible) {
        w.setZero();
        for (std::size_t i = 0; i < passive.size(); ++i) w(passive[i]) = z(static_cast<long>(i));
        break;
      }
      // Step towards z until the first passive weight reaches zero, then drop
      // the zeros.
      double alpha = 1.0;
      for (std::size_t i = 0; i < passive.size(); ++i) {
        const double zi = z(static_cast<long>(i)), wi = w(passive[i]);
        if (!(zi > 0.0) && wi - zi > 0.0) alpha = std::min(alpha, wi / (wi - zi));
      }
      for (std::size_t i = 0; i < passive.size(); ++i) {
        const long j = passive[i];
        w(j) += alpha * (z(static_cast<long>(i)) - w(j));
        if (!(w(j) > tol)) {
          w(j) = 0.0;
          in_passive[j] = false;
        }
      }
    }
  }
  return w;
}

Matrix closeness_weights(const double* x, const Matrix& Z) {
  const long n = Z.rows(), d = Z.cols();
  Matrix out(n, d);
  for (long j = 0; j < d; ++j) {
    double mean = 0.0;
    for (long i = 0; i < n; ++i) mean += Z(i, j);
    mean /= static_cast<double>(n);
    double spread = 0.0;
    for (long i = 0; i < n; ++i) spread += (Z(i, j) - mean) * (Z(i, j) - mean);
    const double deviation = std::sqrt(spread / static_cast<double>(n));
    for (long i = 0; i < n; ++i) {
      const double w = std::exp(-std::abs(x[j] - Z(i, j)) / (deviation + 1e-10));
      out(i, j) = std::nearbyint(w * 100.0) / 100.0;
    }
  }
  return out;
}

Selection select_prototypes(const Matrix& X, const Matrix& Y, long m, double sigma) {
  Selection out;
  const long rows = Y.rows();
  const long steps = std::min(m, rows);
  if (steps <= 0) return out;
  const double scale = 1.0 / (2.0 * sigma * sigma);
  // mu_j: mean over X's rows of k(x, Y_j).
  Eigen::VectorXd mu(rows);
  for (long j = 0; j < rows; ++j) {
    double total = 0.0;
    for (long i = 0; i < X.rows(); ++i) total += kernel(X, i, Y, j, scale);
    mu(j) = total / static_cast<double>(X.rows());
  }
  // Far from every candidate the kernel means are tiny and the solver's absolute tolerances
  // would zero every weight: solve on mu scaled by a power of two that brings its largest into
  // [0.5, 1). Binary scaling is exact, so choices and weights are those of the unscaled problem.
  double peak = 0.0;
  for (long j = 0; j < rows; ++j)
    if (mu(j) > peak && std::isfinite(mu(j))) peak = mu(j);
  if (!(peak > 0.0)) return out;  // every kernel value underflows (or is not a number)
  const int shift = std::max(0, -std::ilogb(peak) - 1);
  for (long j = 0; j < rows; ++j) mu(j) = std::ldexp(mu(j), shift);
  // kernel_columns[s](j) = k(Y_j, Y_s) for every chosen s.
  std::vector<Eigen::VectorXd> kernel_columns;
  std::vector<bool> chosen(static_cast<std::size_t>(rows), false);
  Eigen::VectorXd weights;
  for (long step = 0; step < steps; ++step) {
    Eigen::VectorXd gradient = mu;
    for (std::size_t s = 0; s < kernel_columns.size(); ++s)
      gradient -= kernel_columns[s] * weights(static_cast<long>(s));
    long best = -1;
    double best_value = -std::numeric_limits<double>::infinity();
    for (long j = 0; j < rows; ++j)
      if (!chosen[j] && gradient(j) > best_value) {
        best = j;
        best_value = gradient(j);
      }
    if (best < 0 || !(best_value > 0.0)) break;
    chosen[best] = true;
    out.positions.push_back(best);
    Eigen::VectorXd column(rows);
    for (long j = 0; j < rows; ++j) column(j) = kernel(Y, j, Y, best, scale);
    kernel_columns.push_back(std::move(column));
    const long k = static_cast<long>(out.positions.size());
    Eigen::MatrixXd block(k, k);
    Eigen::VectorXd mu_s(k);
    for (long a = 0; a < k; ++a) {
      mu_s(a) = mu(out.positions[a]);
      for (long b = 0; b < k; ++b) block(a, b) = kernel_columns[b](out.positions[a]);
    }
    weights = nonnegative_quadratic_max(block, mu_s);
    out.objective = std::ldexp(weights.dot(mu_s) - 0.5 * weights.dot(block * weights), -2 * shift);
  }
  for (long i = 0; i < weights.size(); ++i) out.weights.push_back(std::ldexp(weights(i), -shift));
  return out;
}

}  // namespace protodash
}  // namespace vmp
