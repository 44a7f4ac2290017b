// Checks of the fair-score solver kernels: the Lasso step, the multiplier transforms and the
// stopping norms computed from sums.
#include <Eigen/Dense>

#include <cmath>

#include "check.hpp"
#include "vmp/solver/kernels.hpp"

namespace {

using vmp_check::near;

void solver_steps() {
  // Identity Gram over n rows: the Lasso solution is the soft-thresholded b / n.
  Eigen::MatrixXd gram = 4.0 * Eigen::MatrixXd::Identity(2, 2);
  Eigen::VectorXd b(2);
  b << 8.0, 0.4;
  Eigen::VectorXd l = vmp::solver::lasso_gram(gram, b, 4.0, 0.5, Eigen::VectorXd::Zero(2));
  CHECK(near(l(0), 1.5, 1e-9) && near(l(1), 0.0, 1e-12));
  // An all-zero column keeps its component at 0.
  gram(1, 1) = 0;
  l = vmp::solver::lasso_gram(gram, b, 4.0, 0.0, Eigen::VectorXd::Zero(2));
  CHECK(near(l(0), 2.0, 1e-9) && l(1) == 0.0);

  Eigen::VectorXd lv(2), pA(2);
  lv << 1.0, 2.0;
  pA << 0.5, 0.25;
  Eigen::VectorXd msp = vmp::solver::lambdat_msp(lv, pA);
  CHECK(near(msp(0), 2.0 - 3.0) && near(msp(1), 8.0 - 3.0));
}

void solver_meo_transform() {
  // Two groups by two labels: the first half less sum(l[:2]) / (1 - pY), the second half less
  // sum(l[2:]) / pY.
  Eigen::VectorXd l(4), pAY(4);
  l << 1.0, 2.0, 3.0, 4.0;
  pAY << 0.5, 0.25, 0.125, 0.125;
  Eigen::VectorXd meo = vmp::solver::lambdat_meo(l, pAY, 0.25);
  CHECK(near(meo(0), 2.0 - 4.0) && near(meo(1), 8.0 - 4.0));
  CHECK(near(meo(2), 24.0 - 28.0) && near(meo(3), 32.0 - 28.0));
}

void solver_norms_from_sums() {
  // The norms from the pass sums and the Gram matrix equal those of the materialised vectors.
  Eigen::MatrixXd F(5, 2);
  F << 1.0, 0.5,  //
      -2.0, 1.0,  //
      0.5, 3.0,   //
      1.5, -1.0,  //
      0.0, 2.0;
  Eigen::VectorXd mu(5), u(5), l_new(2), l_prev(2);
  mu << 0.3, -1.2, 2.0, 0.7, -0.4;
  u << 0.1, 0.2, -0.3, 0.0, 0.5;
  l_new << 0.4, -0.6;
  l_prev << 0.1, 0.2;
  const double rho = 2.0, n = 5.0;
  vmp::solver::PassSums sums;
  sums.rows = 5;
  sums.f_mu = F.transpose() * mu;
  sums.f_u = F.transpose() * u;
  sums.mu2 = mu.squaredNorm();
  sums.u2 = u.squaredNorm();
  sums.mu_u = mu.dot(u);
  const Eigen::MatrixXd gram = F.transpose() * F;
  auto norms = vmp::solver::step_norms(sums, gram, l_new, l_prev, rho, n);
  CHECK(near(norms.res_prim, (mu - F * l_new).norm(), 1e-12));
  CHECK(near(norms.mu, mu.norm(), 1e-12));
  CHECK(near(norms.res_dual, rho / n * (F * (l_new - l_prev)).norm(), 1e-12));
  CHECK(near(norms.u_new, (u + mu - F * l_new).norm(), 1e-12));
  // A residual that is zero by construction stays a number (no square root of -1e-17).
  sums.f_mu = gram * l_new;
  sums.mu2 = l_new.dot(gram * l_new);
  norms = vmp::solver::step_norms(sums, gram, l_new, l_new, rho, n);
  CHECK(norms.res_prim >= 0 && norms.res_prim < 1e-7 && norms.res_dual == 0.0);
}

// The first step's sums from the moments of z agree with sums over the constraint rows
// themselves, for group indicators and for probabilistic rows.
void solver_sums_through_moments() {
  const int n = 5, k = 2;
  const double r[n] = {0.2, 0.9, 0.5, 0.35, 0.7};
  const double a[n][2 * k] = {
      {1, 0, 1, 0}, {0, 1, 0, 1}, {1, 0, 1, 0}, {0.3, 0.7, 0.6, 0.4}, {0.8, 0.2, 0.1, 0.9}};
  const double mu[n] = {0.1, -0.4, 0.25, 0.0, 1.5};
  for (bool meo : {false, true}) {
    const int d = meo ? 2 * k : k, m = meo ? d + 2 : d + 1;
    Eigen::MatrixXd z(n, m);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < d; ++j) z(i, j) = meo ? (j < k ? 1 - r[i] : r[i]) * a[i][j] : a[i][j];
      if (meo) {
        z(i, d) = 1 - r[i];
        z(i, d + 1) = r[i];
      } else {
        z(i, d) = 1.0;
      }
    }
    const Eigen::VectorXd means = z.colwise().mean().head(d).transpose();
    const double pY = Eigen::Map<const Eigen::VectorXd>(r, n).mean();
    Eigen::MatrixXd f(n, d);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < d; ++j) {
        const double q = j < k ? (1 - r[i]) / (1 - pY) : r[i] / pY;
        f(i, j) = z(i, j) / means(j) - (meo ? q : 1.0);
      }
    }
    const Eigen::VectorXd muv = Eigen::Map<const Eigen::VectorXd>(mu, n);
    const Eigen::MatrixXd map = meo ? vmp::solver::meo_map(means, pY) : vmp::solver::msp_map(means);
    const Eigen::MatrixXd zz = z.transpose() * z;
    const vmp::solver::RowSums s = vmp::solver::sums_through(map, zz, z.transpose() * muv);
    CHECK((s.gram - f.transpose() * f).cwiseAbs().maxCoeff() < 1e-12);
    CHECK((s.f_mu - f.transpose() * muv).cwiseAbs().maxCoeff() < 1e-12);
    CHECK(s.gram == s.gram.transpose());
  }
}

}  // namespace

int main() {
  solver_steps();
  solver_meo_transform();
  solver_norms_from_sums();
  solver_sums_through_moments();
  return vmp_check::report("solver");
}
