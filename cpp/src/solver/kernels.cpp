// Numeric kernels of the fair-score solver (see vmp/solver/kernels.hpp).
#include "vmp/solver/kernels.hpp"

#include <algorithm>
#include <cmath>

namespace vmp {
namespace solver {

namespace {
// Shrinks z towards zero by t: z = 5 with t = 2 gives 3, and z = -1 gives 0.
double soft_threshold(double z, double t) {
  if (z > t) return z - t;
  if (z < -t) return z + t;
  return 0.0;
}
// Squared norms by expansion can come out a hair below zero.
double safe_sqrt(double x) { return std::sqrt(std::max(x, 0.0)); }
}  // namespace

// Coordinate descent on ½ l'Gl - b'l + n λ ‖l‖₁. start is used as the warm start when its size
// matches; otherwise l starts at zeros.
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
      // A coordinate whose diagonal is not positive is set to zero.
      if (gjj > 0.0) {
        const double z = b(j) - (gl(j) - gjj * l(j));
        updated = soft_threshold(z, penalty) / gjj;
      }
      const double delta = updated - l(j);
      if (delta != 0.0) {
        gl += gram.col(j) * delta;
        l(j) = updated;
      }
      // Changes and sizes are measured as |Δ|·√G_jj. A sweep stops once the largest change is
      // within tol of max(1, largest size).
      max_change = std::max(max_change, std::abs(delta) * std::sqrt(std::max(gjj, 0.0)));
      max_abs = std::max(max_abs, std::abs(updated) * std::sqrt(std::max(gjj, 0.0)));
    }
    if (max_change <= tol * std::max(1.0, max_abs)) break;
  }
  return l;
}

// Computes l_a / pA_a minus the sum of l: l = (1, 2) with pA = (0.5, 0.5) gives (-1, 1).
Eigen::VectorXd lambdat_msp(const Eigen::VectorXd& l, const Eigen::VectorXd& pA) {
  return (l.array() / pA.array() - l.sum()).matrix();
}

// Same per half: the first k are shifted by their sum over 1 - pY, the rest by their sum over pY.
Eigen::VectorXd lambdat_meo(const Eigen::VectorXd& l, const Eigen::VectorXd& pAY, double pY) {
  const Eigen::Index k = l.size() / 2;
  Eigen::VectorXd out = (l.array() / pAY.array()).matrix();
  const double s0 = l.head(k).sum() / (1.0 - pY);
  const double s1 = l.tail(l.size() - k).sum() / pY;
  out.head(k).array() -= s0;
  out.tail(l.size() - k).array() -= s1;
  return out;
}

// With F = map z per row, ΣFF' = map (Σzz') map' and ΣF mu = map Σz mu. Only the upper triangle of
// zz is read.
RowSums sums_through(const Eigen::MatrixXd& map, const Eigen::MatrixXd& zz,
                     const Eigen::VectorXd& z_mu) {
  RowSums out;
  out.gram = map * zz.selfadjointView<Eigen::Upper>() * map.transpose();
  // Symmetric by construction; rounding would otherwise leave it a hair off.
  out.gram = (0.5 * (out.gram + out.gram.transpose())).eval();
  out.f_mu = map * z_mu;
  return out;
}

// Row a gives F_a = A_a / pA_a - 1, as write_step computes it.
Eigen::MatrixXd msp_map(const Eigen::VectorXd& pA) {
  const Eigen::Index k = pA.size();
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(k, k + 1);
  for (Eigen::Index a = 0; a < k; ++a) {
    m(a, a) = 1.0 / pA(a);
    m(a, k) = -1.0;
  }
  return m;
}

// Row j gives (1 - r) A_j / pAY_j - (1 - r)/(1 - pY), using r and pY instead in the upper half,
// matching write_step.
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

// Reads write_step's layout; rows here is the count of rows with a mu.
PassSums pass_sums(const std::vector<double>& v, long dim) {
  PassSums out;
  out.rows = v[0];
  out.f_mu = Eigen::Map<const Eigen::VectorXd>(v.data() + 1, dim);
  out.f_u = Eigen::Map<const Eigen::VectorXd>(v.data() + 1 + dim, dim);
  out.mu2 = v[2 * dim + 1];
  out.u2 = v[2 * dim + 2];
  out.mu_u = v[2 * dim + 3];
  return out;
}

// True only when every row produced a mu and all sums are finite.
bool complete(const PassSums& s, double n) {
  return s.rows == n && s.f_mu.allFinite() && s.f_u.allFinite() && std::isfinite(s.mu2) &&
         std::isfinite(s.u2) && std::isfinite(s.mu_u);
}

// Computes the norms by expansion without revisiting rows. ‖mu - F l‖² = Σmu² - 2 l'ΣF mu + l'Gl,
// the dual residual is (ρ/n)‖F Δl‖, and u_new is ‖u + mu - F l‖.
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

// Example: msp with dim 2 gives m = 3, so 3 + 2 + 6 + 3 + 1 = 15 values.
size_t setup_sum_count(bool msp, long dim) {
  const size_t m = static_cast<size_t>(dim) + (msp ? 1 : 2);
  return 3 + (msp ? 0 : 1) + static_cast<size_t>(dim) + m * (m + 1) / 2 + m + 1;
}

namespace {
bool all_finite(const std::vector<double>& v, size_t from) {
  for (size_t j = from; j < v.size(); ++j) {
    if (!std::isfinite(v[j])) return false;
  }
  return true;
}
}  // namespace

// Checks groups in order and stops at the first fault, leaving its index in *group. *group is -1
// when only pY is at fault or when nothing is.
Setup::Fault meo_weights_fault(const Eigen::VectorXd& pAY, double pY, long k, long* group) {
  for (long a = 0; a < k; ++a) {
    const double w0 = pAY(a), w1 = pAY(k + a);
    *group = a;
    if (!(w0 + w1 > 0.0)) return Setup::Fault::empty_group;
    if (!(w1 > 0.0)) return Setup::Fault::rate_zero;
    if (!(w0 > 0.0)) return Setup::Fault::rate_one;
  }
  *group = -1;
  if (!(pY > 0.0 && pY < 1.0)) return Setup::Fault::outcome_rate;
  return Setup::Fault::none;
}

// Checks usable rows, then shares or outcome weights, then mu. The first failure sets fault and
// returns with gram and sums unset.
Setup setup_from_sums(const std::vector<double>& v, bool msp, long k) {
  const long dim = msp ? k : 2 * k;
  Setup out;
  out.n = v[0];
  if (v[2] != out.n) {
    out.fault = Setup::Fault::bad_entries;
    return out;
  }
  size_t pos = 3;
  if (!msp) out.pY = v[pos++];
  out.shares = Eigen::Map<const Eigen::VectorXd>(v.data() + pos, dim);
  pos += dim;
  auto group_fault = [&out](Setup::Fault f, long a) {
    out.fault = f;
    out.group = a;
    return out;
  };
  if (msp) {
    for (long a = 0; a < k; ++a) {
      if (!(out.shares(a) > 0.0)) return group_fault(Setup::Fault::empty_group, a);
    }
  } else {
    out.fault = meo_weights_fault(out.shares, out.pY, k, &out.group);
    if (out.fault != Setup::Fault::none) return out;
  }
  if (!(v[1] == out.n && all_finite(v, pos))) {
    out.fault = Setup::Fault::no_mu;
    return out;
  }
  const size_t m = static_cast<size_t>(dim) + (msp ? 1 : 2);
  Eigen::MatrixXd zz(m, m);
  for (size_t a = 0; a < m; ++a) {
    // Reads the triangle in the same order that write_first and group_setup_sums write it.
    for (size_t b = a; b < m; ++b) zz(a, b) = zz(b, a) = v[pos++];
  }
  const Eigen::VectorXd z_mu = Eigen::Map<const Eigen::VectorXd>(v.data() + pos, m);
  pos += m;
  const Eigen::MatrixXd map = msp ? msp_map(out.shares) : meo_map(out.shares, out.pY);
  const RowSums rows = sums_through(map, zz, z_mu);
  out.gram = rows.gram;
  out.sums.rows = v[1];
  out.sums.f_mu = rows.f_mu;
  // u starts at zero, so its sums do too.
  out.sums.f_u = Eigen::VectorXd::Zero(dim);
  out.sums.mu2 = v[pos];
  return out;
}

// Each round solves the lasso warm-started from the last l, with b = F·mu + F·u. It stops when
// both residuals meet their tolerances or when may_continue(it) refuses; otherwise step runs
// another pass, and it counts the passes.
AdmmResult admm(const Setup& setup, double lambda, double rho, double tol_rel, double tol_abs,
                const std::function<bool(long)>& may_continue,
                const std::function<PassSums(const Eigen::VectorXd&, long)>& step) {
  const double n = setup.n;
  PassSums sums = setup.sums;
  AdmmResult out;
  out.l = Eigen::VectorXd::Zero(setup.shares.size());
  for (;;) {
    const Eigen::VectorXd l_prev = out.l;
    out.l = lasso_gram(setup.gram, sums.f_mu + sums.f_u, n, lambda, l_prev);
    const Norms nm = step_norms(sums, setup.gram, out.l, l_prev, rho, n);
    const double abs_part = tol_abs * std::sqrt(n);
    bool again = nm.res_prim > abs_part + tol_rel * nm.mu;
    if (!again) again = nm.res_dual > abs_part + (tol_rel * rho / n) * nm.u_new;
    if (!again || !may_continue(out.it)) break;
    sums = step(out.l, out.it);
    ++out.it;
  }
  return out;
}

}  // namespace solver
}  // namespace vmp
