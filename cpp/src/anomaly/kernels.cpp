// Kernels of anomaly attribution (see vmp/anomaly/kernels.hpp).
#include "vmp/anomaly/kernels.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace vmp::anomaly {
namespace {

// NumPy's pairwise summation of doubles (blocks of 128 with eight partial sums).
double pairwise_sum(const double* a, Index n, Index stride) {
  // Under eight values the sum is a plain left-to-right loop, with no partial sums.
  if (n < 8) {
    double res = 0.;
    for (Index i = 0; i < n; ++i) res += a[i * stride];
    return res;
  }
  // Up to 128 values, eight running sums start from the first eight values and advance eight at a
  // time, are combined as a tree, and the leftover values are added in order. For n = 13, the sums
  // take values 0..7, the strided loop stops at once (13 - 5 = 8), and values 8..12 are added
  // after the tree.
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j * stride];
    Index i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i * stride];
    return res;
  }
  // Larger inputs split near the middle at a multiple of eight, so every block but the last keeps
  // whole groups of eight. For n = 300, n2 = 150 becomes 144, giving halves of 144 and 156.
  Index n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

// A length of 1 broadcasts: index 0 is read for every i, as NumPy stretches a one-element array.
inline double at(const double* a, Index n, Index i) { return a[n == 1 ? 0 : i]; }

}  // namespace

// Adding 0. turns a -0.0 result into +0.0.
double numpy_sum(const double* a, Index n, Index stride) { return 0. + pairwise_sum(a, n, stride); }

// Lengths of 1 are skipped, and the first other length becomes the result. A later different
// length returns -1. For example, {1, 5, 5} gives 5 and {3, 5} gives -1, while an all-ones or
// empty list gives 1.
Index broadcast_length(std::initializer_list<Index> lengths) {
  Index out = 1;
  for (Index n : lengths) {
    if (n == 1) continue;
    if (out != 1 && out != n) return -1;
    out = n;
  }
  return out;
}

// grad_j is the mean over the n rows of h_ij times (f_i minus the mean of f), divided by eta2_j.
// Here h is n x m row-major, and f and eta2 may have length 1.
void local_gradient(const double* h, Index n, Index m, const double* f, Index nf,
                    const double* eta2, Index neta, double* grad) {
  const double mean = numpy_sum(f, nf) / static_cast<double>(nf);
  if (m == 1) {
    // A single column is contiguous: NumPy sums it pairwise.
    std::vector<double> terms(n);
    for (Index i = 0; i < n; ++i) terms[i] = h[i] * (at(f, nf, i) - mean) / eta2[0];
    grad[0] = numpy_sum(terms.data(), n) / static_cast<double>(n);
    return;
  }
  // Column sums run row after row, as NumPy reduces axis 0 of a C-ordered matrix.
  for (Index j = 0; j < m; ++j) grad[j] = 0.;
  for (Index i = 0; i < n; ++i) {
    const double t = at(f, nf, i) - mean;
    const double* row = h + i * m;
    for (Index j = 0; j < m; ++j) grad[j] += row[j] * t / at(eta2, neta, j);
  }
  for (Index j = 0; j < m; ++j) grad[j] /= static_cast<double>(n);
}

// For example, with mu = 1, the value 0.5 becomes 0, 3 becomes 2 and -3 becomes -2.
void soft_threshold(double* phi, Index n, double mu) {
  // The three masks come from the input values; a negative mu moves values twice.
  for (Index i = 0; i < n; ++i) {
    const double v = phi[i];
    const bool zero = std::fabs(v) <= mu;
    const bool raise = v < -1. * mu;
    const bool lower = v > mu;
    double out = v;
    if (zero) out = 0.;
    if (raise) out = out + mu;
    if (lower) out = out - mu;
    phi[i] = out;
  }
}

// ldy_n = lam_n (y_n - f_n), each broadcasting from length 1. Each phi_j is the ridge-shrunk
// delta_j less lr times dpsi_j, where dpsi_j = -(sum_n g_jn ldy_n) / ntest. The sum over g's row j
// (g is m x ntest, row-major) runs in order from the first term, not pairwise.
void lc_gradient_step(const LcProblem& p, const double* f, Index nf, const double* g, double lr,
                      const double* delta, double* phi) {
  std::vector<double> ldy(p.ntest);
  for (Index n = 0; n < p.ntest; ++n)
    ldy[n] = at(p.lam, p.nlam, n) * (at(p.ytest, p.ny, n) - at(f, nf, n));
  const double shrink = 1. - lr * p.l2;
  const double divisor = -1.0 * static_cast<double>(p.ntest);
  for (Index j = 0; j < p.m; ++j) {
    const double* row = g + j * p.ntest;
    double acc = p.ntest > 0 ? row[0] * ldy[0] : 0.;
    for (Index n = 1; n < p.ntest; ++n) acc += row[n] * ldy[n];
    const double dpsi = acc / divisor;
    phi[j] = delta[j] * shrink - lr * dpsi;
  }
}

// The data term is the pairwise sum of lam (y - f)^2 over the broadcast length, divided by 2
// ntest. The ridge term 0.5 l2 |delta|^2 and the lasso term l2 l1_ratio |delta|_1 are added, then
// half_log_2pi is subtracted.
double lc_objective(const LcProblem& p, const double* f, Index nf, const double* delta,
                    double half_log_2pi) {
  const Index nres = broadcast_length({p.ny, nf});
  const Index nall = broadcast_length({p.nlam, nres});
  std::vector<double> terms(nall);
  for (Index n = 0; n < nall; ++n) {
    const double dy = at(p.ytest, p.ny, n) - at(f, nf, n);
    terms[n] = at(p.lam, p.nlam, n) * (dy * dy);
  }
  const double data = numpy_sum(terms.data(), nall) / static_cast<double>(2 * p.ntest);
  std::vector<double> squares(p.m), magnitudes(p.m);
  for (Index j = 0; j < p.m; ++j) {
    squares[j] = delta[j] * delta[j];
    magnitudes[j] = std::fabs(delta[j]);
  }
  const double ridge = 0.5 * p.l2 * numpy_sum(squares.data(), p.m);
  const double lasso = p.l2 * p.l1_ratio * numpy_sum(magnitudes.data(), p.m);
  return data + ridge + lasso - half_log_2pi;
}

// The relative change is |delta + delta0 - delta_old| / |delta + delta0|, with both norms taken
// from pairwise sums.
double lc_change(const double* delta, const double* delta0, const double* delta_old, Index m) {
  std::vector<double> moved(m), size(m);
  for (Index j = 0; j < m; ++j) {
    const double ddd = delta[j] + delta0[j];
    const double step = ddd - delta_old[j];
    moved[j] = step * step;
    size[j] = ddd * ddd;
  }
  return std::sqrt(numpy_sum(moved.data(), m) / numpy_sum(size.data(), m));
}

// Rows are points. Entry (i, j) is |x_i|^2 + |y_j|^2 - 2 x_i . y_j, so the result has x.rows() x
// y.rows() entries.
Eigen::MatrixXd squared_distances(const Eigen::Ref<const Eigen::MatrixXd>& x,
                                  const Eigen::Ref<const Eigen::MatrixXd>& y) {
  Eigen::MatrixXd d2 = -2.0 * (x * y.transpose());
  d2.colwise() += x.rowwise().squaredNorm();
  d2.rowwise() += y.rowwise().squaredNorm().transpose();
  return d2;
}

// The kernel is applied in place to squared distances d. StudentT gives (1 + d / (eta^2 nu))^(-(nu
// + 1) / 2); with nu = 1, eta = 1 and d = 1, that is 0.5. Gauss gives exp(-d / (2 eta^2)), and
// Uniform sets every entry to 1.
void apply_kernel(Eigen::MatrixXd& d2, Kernel kernel, double eta, double deg_freedom) {
  switch (kernel) {
    case Kernel::StudentT: {
      const double scale = eta * eta * deg_freedom;
      const double power = -0.5 * (deg_freedom + 1);
      d2 = d2.unaryExpr([&](double d) { return std::pow(1. + d / scale, power); });
      break;
    }
    case Kernel::Gauss:
      d2 = d2.unaryExpr([&](double d) { return std::exp(-0.5 * d / (eta * eta)); });
      break;
    case Kernel::Uniform:
      d2.setOnes();
      break;
  }
}

// Each row is divided by its own sum, so the rows sum to 1.
void normalize_rows(Eigen::MatrixXd& g) {
  Eigen::VectorXd sums = g.rowwise().sum();
  for (Index i = 0; i < g.rows(); ++i) g.row(i) /= sums(i);
}

// The score is the negative Gaussian log-density, 0.5 log(2 pi s^2) + r^2 / (2 s^2), where a sigma
// of length 1 applies to every residual. For example, r = 0 and s = 1 give 0.5 log(2 pi).
Eigen::VectorXd gaussian_scores(const Eigen::Ref<const Eigen::VectorXd>& residuals,
                                const Eigen::Ref<const Eigen::VectorXd>& sigma) {
  Eigen::VectorXd out(residuals.size());
  for (Index i = 0; i < residuals.size(); ++i) {
    const double s = sigma.size() == 1 ? sigma(0) : sigma(i);
    const double var = s * s;
    const double a1 = -0.5 * std::log(2. * M_PI) - 0.5 * std::log(var);
    const double r = residuals(i);
    out(i) = -1. * (a1 + (-(r * r) / (2. * var)));
  }
  return out;
}

// The standard deviation divides by n, not n - 1: {1, 3} gives 1. An empty input returns NaN.
double population_std(const Eigen::Ref<const Eigen::VectorXd>& values) {
  if (values.size() == 0) return std::numeric_limits<double>::quiet_NaN();
  const double mean = values.mean();
  return std::sqrt((values.array() - mean).square().mean());
}

// Each entry is sqrt((bb0 + 0.5 (1 + bb1) (w r^2)_i) / (a - 1)), where row i of w weights the
// squared residuals.
Eigen::VectorXd predictive_deviation(const Eigen::Ref<const Eigen::MatrixXd>& w,
                                     const Eigen::Ref<const Eigen::VectorXd>& squared_residuals,
                                     double bb0, double bb1, double a) {
  Eigen::VectorXd b = (w * squared_residuals).array() * (0.5 * (1 + bb1)) + bb0;
  return (b.array() / (a - 1)).sqrt();
}

// Row i is shifted and scaled by its own mean and std, or by the single value when either has
// length 1.
Eigen::MatrixXd standardize(const Eigen::MatrixXd& x, const Eigen::VectorXd& mean,
                            const Eigen::VectorXd& std) {
  Eigen::MatrixXd out(x.rows(), x.cols());
  for (Index i = 0; i < x.rows(); ++i) {
    const double m = mean.size() == 1 ? mean(0) : mean(i);
    const double s = std.size() == 1 ? std(0) : std(i);
    out.row(i) = (x.row(i).array() - m) / s;
  }
  return out;
}

// Only the NaN cells of x change: they take the imputed value mapped back by s and m, the inverse
// of standardize. Every other cell keeps x's value.
Eigen::MatrixXd restore_missing(const Eigen::MatrixXd& x, const Eigen::MatrixXd& imputed,
                                const Eigen::VectorXd& mean, const Eigen::VectorXd& std) {
  Eigen::MatrixXd out = x;
  for (Index i = 0; i < x.rows(); ++i) {
    const double m = mean.size() == 1 ? mean(0) : mean(i);
    const double s = std.size() == 1 ? std(0) : std(i);
    for (Index j = 0; j < x.cols(); ++j)
      if (std::isnan(x(i, j))) out(i, j) = imputed(i, j) * s + m;
  }
  return out;
}

}  // namespace vmp::anomaly
