// Python-free kernels of anomaly attribution: likelihood-compensation steps, local gradient
// estimates, soft thresholding, kernel similarity weights and the imputation round trip.
// Sums follow NumPy's add.reduce order so results equal a NumPy run bit for bit.
#pragma once

#include <Eigen/Dense>
#include <cstddef>

namespace vmp::anomaly {

using Index = std::ptrdiff_t;
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// np.sum of a strided run of doubles (identity 0 plus NumPy's pairwise summation).
double numpy_sum(const double* a, Index n, Index stride = 1);

// Length of the broadcast of 1-D operands of the given lengths, or -1 when they do not
// combine (each must be 1 or the common length).
Index broadcast_length(std::initializer_list<Index> lengths);

// Gradient of a black box from one batch of perturbations: `h` is N x M (row-major), `f` the
// N predictions (or one), `eta2` the M squared scales (or one). Writes M values to `grad`:
// grad[m] = sum_n h[n,m] * (f[n] - mean f) / eta2[m] / N.
void local_gradient(const double* h, Index n, Index m, const double* f, Index nf,
                    const double* eta2, Index neta, double* grad);

// Soft thresholding in place: entries with |phi| <= mu become 0, the others move toward 0 by mu.
void soft_threshold(double* phi, Index n, double mu);

// One likelihood-compensation iteration over Ntest rows and M features.
struct LcProblem {
  const double* ytest;  // ny values (1 or Ntest)
  Index ny;
  const double* lam;  // nlam values (1 or Ntest): 1 / sigma_yf^2
  Index nlam;
  Index ntest;
  Index m;
  double l2;
  double l1_ratio;
};

// phi = delta * (1 - lr*l2) - lr * dPsi, with dPsi = -(1/Ntest) G . (lam * (y - f)); `g` is
// M x Ntest row-major, `f` holds nf predictions (1 or Ntest).
void lc_gradient_step(const LcProblem& p, const double* f, Index nf, const double* g, double lr,
                      const double* delta, double* phi);
// L1 + L2 + L3 - half_log_2pi at `delta`, from the predictions `f` at the shifted inputs.
double lc_objective(const LcProblem& p, const double* f, Index nf, const double* delta,
                    double half_log_2pi);
// sqrt(sum((delta + delta0 - delta_old)^2) / sum((delta + delta0)^2)).
double lc_change(const double* delta, const double* delta0, const double* delta_old, Index m);

// Squared Euclidean distances ||x_i||^2 + ||y_j||^2 - 2 x_i . y_j, not clipped at 0.
Eigen::MatrixXd squared_distances(const Eigen::Ref<const Eigen::MatrixXd>& x,
                                  const Eigen::Ref<const Eigen::MatrixXd>& y);
enum class Kernel { StudentT, Gauss, Uniform };
// Kernel weights of squared distances, in place.
void apply_kernel(Eigen::MatrixXd& d2, Kernel kernel, double eta, double deg_freedom);
// Divides every row by its sum (a row summing to 0 becomes NaN).
void normalize_rows(Eigen::MatrixXd& g);

// Per-record anomaly scores 0.5 ln(2 pi s^2) + r^2 / (2 s^2) from the residuals r; `sigma`
// holds one deviation for all records or one per record.
Eigen::VectorXd gaussian_scores(const Eigen::Ref<const Eigen::VectorXd>& residuals,
                                const Eigen::Ref<const Eigen::VectorXd>& sigma);
// Population standard deviation (divisor n).
double population_std(const Eigen::Ref<const Eigen::VectorXd>& values);
// sqrt((bb0 + 0.5 (1 + bb1) W r^2) / (a - 1)).
Eigen::VectorXd predictive_deviation(const Eigen::Ref<const Eigen::MatrixXd>& w,
                                     const Eigen::Ref<const Eigen::VectorXd>& squared_residuals,
                                     double bb0, double bb1, double a);

// Standardises `x` (variables by records) with per-variable `mean` and `std`: each of length
// 1 (all variables alike) or x.rows().
Eigen::MatrixXd standardize(const Eigen::MatrixXd& x, const Eigen::VectorXd& mean,
                            const Eigen::VectorXd& std);
// Brings the imputed standardised matrix back to the units of `x`; cells present in `x` keep
// their input value, missing (NaN) cells take the restored imputation.
Eigen::MatrixXd restore_missing(const Eigen::MatrixXd& x, const Eigen::MatrixXd& imputed,
                                const Eigen::VectorXd& mean, const Eigen::VectorXd& std);

}  // namespace vmp::anomaly
