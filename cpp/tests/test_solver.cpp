// Checks of the fair-score solver kernels: the Lasso step, the multiplier transforms, the
// stopping norms computed from sums and the working blocks.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "check.hpp"
#include "vmp/solver/blocks.hpp"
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

// A block's steps equal the step written out on materialised constraint rows, whether the block
// holds the protected entries or only each row's group; the first pass's sums set up F'F and the
// first step's sums as the moments promise.
void solver_blocks_step_as_written_out() {
  using vmp::solver::Holding;
  const int n = 6, k = 2;
  const double r[n] = {0.2, 0.9, 0.5, 0.35, 0.7, 0.6};
  const int group[n] = {0, 1, 1, 0, 1, 0};
  for (bool meo : {false, true}) {
    vmp::solver::StepSetting s;
    s.msp = !meo;
    s.k = k;
    s.rho = 0.2;
    s.inv_rho = 1.0 / 0.2;
    s.two_pi = 2.0 * 3.141592653589793;
    const int d = meo ? 2 * k : k;
    std::vector<double> a(n * d);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < d; ++j) a[i * d + j] = j % k == group[i] ? 1.0 : 0.0;
    }
    std::vector<char> dense, grouped;
    const std::vector<bool> bad(n, false);
    const auto v = vmp::solver::write_first(r, a.data(), n, bad, Holding::entries, s, &dense);
    const auto w = vmp::solver::write_first(r, a.data(), n, bad, Holding::groups, s, &grouped);
    CHECK(v == w && dense.size() > grouped.size());
    // Rows numbered by group within their partition give the same set-up, once numbered over
    // all partitions: here the partition knows the groups in the other order.
    std::vector<std::int32_t> local(n);
    for (int i = 0; i < n; ++i) local[i] = 1 - group[i];
    std::vector<char> labelled;
    const auto by_group = vmp::solver::write_first_grouped(r, local.data(), n, k, s, &labelled);
    std::vector<double> in_order(by_group.groups.size());
    for (int a = 0; a < k; ++a) {
      std::copy_n(by_group.groups.begin() + (1 - a) * vmp::solver::kGroupStats,
                  vmp::solver::kGroupStats, in_order.begin() + a * vmp::solver::kGroupStats);
    }
    const auto u_sums = vmp::solver::group_setup_sums(in_order, by_group.overall, !meo, k);
    CHECK(u_sums.size() == v.size());
    for (size_t j = 0; j < v.size(); ++j) CHECK(near(u_sums[j], v[j], 1e-12));
    std::vector<double> means = v;
    for (int j = 0; j < d + (meo ? 1 : 0); ++j) means[3 + j] /= n;
    const vmp::solver::Setup setup = vmp::solver::setup_from_sums(means, !meo, k);
    CHECK(setup.fault == vmp::solver::Setup::Fault::none && setup.n == n);

    // The rows written out: F, mu of the first step, then one step for some multipliers.
    Eigen::MatrixXd f(n, d);
    Eigen::VectorXd mu(n), u = Eigen::VectorXd::Zero(n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < d; ++j) {
        const double q = meo ? (j < k ? (1 - r[i]) / (1 - setup.pY) : r[i] / setup.pY) : 1.0;
        const double w0 = meo ? (j < k ? 1 - r[i] : r[i]) : 1.0;
        f(i, j) = w0 * a[i * d + j] / setup.shares(j) - q;
      }
      mu(i) = vmp::solver::cubic_mu(r[i], 0.0, s);
    }
    CHECK((setup.gram - f.transpose() * f).cwiseAbs().maxCoeff() < 1e-12);
    CHECK((setup.sums.f_mu - f.transpose() * mu).cwiseAbs().maxCoeff() < 1e-12);
    Eigen::VectorXd l(d);
    for (int j = 0; j < d; ++j) l(j) = 0.05 * (j + 1) - 0.08;
    const Eigen::VectorXd u1 = u + mu - f * l;
    Eigen::VectorXd mu1(n);
    for (int i = 0; i < n; ++i) mu1(i) = vmp::solver::cubic_mu(r[i], (f * l)(i)-u1(i), s);
    const std::vector<std::int32_t> renumber = {1, 0};
    for (auto* block : {&dense, &grouped, &labelled}) {
      vmp::solver::BlockView view;
      CHECK(vmp::solver::read_block(block->data(), block->size(), &view).empty());
      std::vector<char> next(block->size());
      const auto sums = vmp::solver::pass_sums(
          vmp::solver::write_step(view, l, setup.shares, setup.pY, s, next.data(),
                                  block == &labelled ? &renumber : nullptr),
          d);
      CHECK(sums.rows == n && vmp::solver::complete(sums, n));
      CHECK((sums.f_mu - f.transpose() * mu1).cwiseAbs().maxCoeff() < 1e-12);
      CHECK((sums.f_u - f.transpose() * u1).cwiseAbs().maxCoeff() < 1e-12);
      CHECK(near(sums.mu2, mu1.squaredNorm(), 1e-12) && near(sums.u2, u1.squaredNorm(), 1e-12));
      CHECK(near(sums.mu_u, mu1.dot(u1), 1e-12));
      CHECK(vmp::solver::read_block(next.data(), next.size(), &view).empty());
      for (int i = 0; i < n; ++i) CHECK(near(view.s[i], u1(i) + mu1(i), 1e-15));
      if (block != &dense) {
        for (int i = 0; i < n; ++i) CHECK(view.groups[i] == group[i]);
      }
    }
  }
}

// A row without a group, or with an entry that is not a number, empties the block and shows in
// the count of good rows; a block that is short, mislabelled or sized against its header is
// refused before any row is read.
void solver_blocks_refuse_bad_input() {
  using vmp::solver::Holding;
  vmp::solver::StepSetting s;
  s.k = 2;
  s.rho = 0.2;
  s.inv_rho = 5.0;
  s.two_pi = 6.283185307179586;
  const double r[2] = {0.3, 0.6};
  const double a[4] = {0.0, 0.0, 1.0, std::nan("")};
  std::vector<char> block;
  const std::vector<bool> bad(2, false);
  auto v = vmp::solver::write_first(r, a, 2, bad, Holding::groups, s, &block);
  CHECK(v[0] == 2 && v[2] == 0);
  vmp::solver::BlockView view;
  CHECK(vmp::solver::read_block(block.data(), block.size(), &view).empty() && view.rows == 0);

  const double good[4] = {1.0, 0.0, 0.0, 1.0};
  v = vmp::solver::write_first(r, good, 2, {false, true}, Holding::entries, s, &block);
  CHECK(v[2] == 1);
  v = vmp::solver::write_first(r, good, 2, bad, Holding::entries, s, &block);
  CHECK(v[2] == 2 && vmp::solver::read_block(block.data(), block.size(), &view).empty());
  CHECK(!vmp::solver::read_block(block.data(), 16, &view).empty());
  CHECK(!vmp::solver::read_block(block.data(), block.size() - 8, &view).empty());
  std::vector<char> other = block;
  other[0] ^= 1;
  CHECK(!vmp::solver::read_block(other.data(), other.size(), &view).empty());
  other = block;
  const std::int64_t huge = std::int64_t{1} << 60;
  std::memcpy(other.data() + 8, &huge, sizeof huge);
  CHECK(!vmp::solver::read_block(other.data(), other.size(), &view).empty());
}

}  // namespace

int main() {
  solver_steps();
  solver_meo_transform();
  solver_norms_from_sums();
  solver_sums_through_moments();
  solver_blocks_step_as_written_out();
  solver_blocks_refuse_bad_input();
  return vmp_check::report("solver");
}
