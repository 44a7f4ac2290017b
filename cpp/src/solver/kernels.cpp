// Numeric kernels of the fair-score solver (see vmp/solver/kernels.hpp).
#include "vmp/solver/kernels.hpp"

#include <algorithm>
#include <cmath>

namespace vmp {
namespace solver {

namespace {
double soft_threshold(double z, double t) {
  if (z > t) return z - t;
  if (z < -t) return z + t;
  return 0.0;
}
// Squared norms by expansion can come out a hair below zero.
double safe_sqrt(double x) { return std::sqrt(std::max(x, 0.0)); }
}  // namespace

Eigen::VectorXd lasso_gram(const Eigen::MatrixXd& gram, const Eigen::VectorXd& b, double n,
                           double lambda, const Eigen::VectorXd& start, double tol,
                           long max_sweeps) {
  const Eigen::Index k = b.size();
  Eigen::VectorXd l = start.size() == k ? start : Eigen::VectorXd::Zero(k);
  const double penalty = n * lambda;
  // Gl is kept current so a coordinate update costs O(k).
  Eigen::VectorXd gl = gram * l;
  for (long sweep = 0; sweep < max_sweeps; ++sweep) {
    double max_change = 0.0, max_abs = 0.0;
    for (Eigen::Index j = 0; j < k; ++j) {
      const double gjj = gram(j, j);
      double updated = 0.0;
      if (gjj > 0.0) {
        const double z = b(j) - (gl(j) - gjj * l(j));
        updated = soft_threshold(z, penalty) / gjj;
      }
      const double delta = updated - l(j);
      if (delta != 0.0) {
        gl += gram.col(j) * delta;
        l(j) = updated;
      }
      max_change = std::max(max_change, std::abs(delta) * std::sqrt(std::max(gjj, 0.0)));
      max_abs = std::max(max_abs, std::abs(updated) * std::sqrt(std::max(gjj, 0.0)));
    }
    if (max_change <= tol * std::max(1.0, max_abs)) break;
  }
  return l;
}

Eigen::VectorXd lambdat_msp(const Eigen::VectorXd& l, const Eigen::VectorXd& pA) {
  return (l.array() / pA.array() - l.sum()).matrix();
}

Eigen::VectorXd lambdat_meo(const Eigen::VectorXd& l, const Eigen::VectorXd& pAY, double pY) {
  const Eigen::Index k = l.size() / 2;
  Eigen::VectorXd out = (l.array() / pAY.array()).matrix();
  const double s0 = l.head(k).sum() / (1.0 - pY);
  const double s1 = l.tail(l.size() - k).sum() / pY;
  out.head(k).array() -= s0;
  out.tail(l.size() - k).array() -= s1;
  return out;
}

RowSums sums_through(const Eigen::MatrixXd& map, const Eigen::MatrixXd& zz,
                     const Eigen::VectorXd& z_mu) {
  RowSums out;
  out.gram = map * zz.selfadjointView<Eigen::Upper>() * map.transpose();
  // Symmetric by construction; rounding would otherwise leave it a hair off.
  out.gram = (0.5 * (out.gram + out.gram.transpose())).eval();
  out.f_mu = map * z_mu;
  return out;
}

Eigen::MatrixXd msp_map(const Eigen::VectorXd& pA) {
  const Eigen::Index k = pA.size();
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(k, k + 1);
  for (Eigen::Index a = 0; a < k; ++a) {
    m(a, a) = 1.0 / pA(a);
    m(a, k) = -1.0;
  }
  return m;
}

Eigen::MatrixXd meo_map(const Eigen::VectorXd& pAY, double pY) {
  const Eigen::Index d = pAY.size(), k = d / 2;
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(d, d + 2);
  for (Eigen::Index j = 0; j < d; ++j) {
    m(j, j) = 1.0 / pAY(j);
    if (j < k) {
      m(j, d) = -1.0 / (1.0 - pY);
    } else {
      m(j, d + 1) = -1.0 / pY;
    }
  }
  return m;
}

Norms step_norms(const PassSums& s, const Eigen::MatrixXd& gram, const Eigen::VectorXd& l_new,
                 const Eigen::VectorXd& l_prev, double rho, double n) {
  Norms out;
  const double lgl = l_new.dot(gram * l_new);
  out.res_prim = safe_sqrt(s.mu2 - 2.0 * l_new.dot(s.f_mu) + lgl);
  out.mu = safe_sqrt(s.mu2);
  const Eigen::VectorXd dl = l_new - l_prev;
  out.res_dual = (rho / n) * safe_sqrt(dl.dot(gram * dl));
  const double upmu2 = s.u2 + 2.0 * s.mu_u + s.mu2;
  out.u_new = safe_sqrt(upmu2 - 2.0 * l_new.dot(s.f_mu + s.f_u) + lgl);
  return out;
}

}  // namespace solver
}  // namespace vmp
