// Numeric kernels of the fair-score solver: the Lasso step on sufficient statistics, the
// multiplier transforms of both criteria and the residual norms of one ADMM step.
#pragma once

#include <Eigen/Dense>

#include <functional>
#include <vector>

namespace vmp {
namespace solver {

// Minimises (1/(2n)) * (c'c - 2 l'b + l'Gl) + lambda * |l|_1 over l, without intercept, by
// cyclic coordinate descent from `start`, where G = F'F and b = F'c over n rows. A component
// whose column is all zero (G_jj == 0) stays 0.
Eigen::VectorXd lasso_gram(const Eigen::MatrixXd& gram, const Eigen::VectorXd& b, double n,
                           double lambda, const Eigen::VectorXd& start, double tol = 1e-13,
                           long max_sweeps = 1000000);

// l / pA - sum(l): the multipliers that map the group indicators to mu.
Eigen::VectorXd lambdat_msp(const Eigen::VectorXd& l, const Eigen::VectorXd& pA);

// l / pAY, less sum(l[:k]) / (1 - pY) on the first k entries and sum(l[k:]) / pY on the last k.
Eigen::VectorXd lambdat_meo(const Eigen::VectorXd& l, const Eigen::VectorXd& pAY, double pY);

// Constraint rows that are one linear map of a few per-row quantities, F_i = M z_i: F'F = M Z'Z M'
// and F'mu = M Z'mu follow from the moments of z, so the pass that learns M (the group shares)
// also gives the first step its sums.
struct RowSums {
  Eigen::MatrixXd gram;  // F'F
  Eigen::VectorXd f_mu;  // F'mu
};
RowSums sums_through(const Eigen::MatrixXd& map, const Eigen::MatrixXd& zz,
                     const Eigen::VectorXd& z_mu);

// M of "MSP" over z = (A_0, ..., A_{k-1}, 1): F_a = A_a / pA_a - 1.
Eigen::MatrixXd msp_map(const Eigen::VectorXd& pA);

// M of "MEO" over z = ((1 - r) A_0, ..., (1 - r) A_{k-1}, r A_k, ..., r A_{2k-1}, 1 - r, r):
// F_j = W_j / pAY_j - (1 - r) / (1 - pY) for the first k pairs, W_j / pAY_j - r / pY for the rest.
Eigen::MatrixXd meo_map(const Eigen::VectorXd& pAY, double pY);

// Sums over the rows that one ADMM pass gathers, with mu computed from the current multipliers.
struct PassSums {
  double rows = 0;       // rows whose mu is not null
  Eigen::VectorXd f_mu;  // sum F_i * mu
  Eigen::VectorXd f_u;   // sum F_i * u
  double mu2 = 0;        // sum mu^2
  double u2 = 0;         // sum u^2
  double mu_u = 0;       // sum mu * u
};
// PassSums from their flat layout [rows with mu, F'mu, F'u, mu^2, u^2, mu u] (2 dim + 4 values).
PassSums pass_sums(const std::vector<double>& v, long dim);

// Whether every row gave a mu and every sum is finite: a null or NaN mu would otherwise vanish
// from the sums, or turn them into NaN, and the solve would end as if it had converged.
bool complete(const PassSums& s, double n);

// The four norms of the stopping test, from the sums and the Gram matrix: the new residual
// u' = u + mu - F l_new is never materialised to measure it.
struct Norms {
  double res_prim = 0;  // |mu - F l_new|
  double mu = 0;        // |mu|
  double res_dual = 0;  // (rho / n) |F (l_new - l_prev)|
  double u_new = 0;     // |u + mu - F l_new|
};
Norms step_norms(const PassSums& s, const Eigen::MatrixXd& gram, const Eigen::VectorXd& l_new,
                 const Eigen::VectorXd& l_prev, double rho, double n);

// What the first pass of a solve learns, from its sums laid out as [rows, rows with mu, rows whose
// protected entries are all numbers, (pY for "MEO"), the shares, z_a z_b for a <= b, z_a mu,
// mu^2] (z as for msp_map and meo_map): the row count, the shares, F'F and the first step's sums.
struct Setup {
  enum class Fault { none, bad_entries, empty_group, rate_zero, rate_one, outcome_rate, no_mu };
  Fault fault = Fault::none;
  long group = -1;  // the group a group fault names
  double n = 0;
  Eigen::VectorXd shares;  // pA ("MSP") or pAY ("MEO")
  double pY = 0;
  Eigen::MatrixXd gram;
  PassSums sums;
};
// The first group without weight, or without both outcomes, for "MEO"; then an outcome rate
// outside (0, 1). Fault::none when the weights allow a solve.
Setup::Fault meo_weights_fault(const Eigen::VectorXd& pAY, double pY, long k, long* group);
// Number of first-pass sums for `dim` constraint components.
size_t setup_sum_count(bool msp, long dim);
Setup setup_from_sums(const std::vector<double>& v, bool msp, long k);

// The ADMM loop on sums: a Lasso step on the latest sums, the stopping test, and while it calls
// for another step and `may_continue(it)` holds, `step(l, it)` (the next pass's sums) with it
// counting the passes after the first. Returns the final multipliers.
struct AdmmResult {
  Eigen::VectorXd l;
  long it = 0;
};
AdmmResult admm(const Setup& setup, double lambda, double rho, double tol_rel, double tol_abs,
                const std::function<bool(long)>& may_continue,
                const std::function<PassSums(const Eigen::VectorXd&, long)>& step);

}  // namespace solver
}  // namespace vmp
