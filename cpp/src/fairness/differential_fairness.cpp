// Smoothed empirical differential fairness arithmetic (see vmp/fairness/differential_fairness.hpp).
#include "vmp/fairness/differential_fairness.hpp"

#include <cmath>
#include <limits>

namespace vmp {
namespace fairness {

Eigen::ArrayXd smoothed_base_rates(const Eigen::ArrayXd& counts_pos,
                                   const Eigen::ArrayXd& counts_total, double concentration) {
  const double dirichlet_alpha = concentration / 2.0;
  return (counts_pos + dirichlet_alpha) / (counts_total + concentration);
}

std::optional<double> differential_fairness_epsilon(const Eigen::ArrayXd& sbr) {
  const Eigen::Index n = sbr.size();
  if (n < 2) return std::nullopt;
  // Logs once per group; the pair loop is then only differences. (i, j) and (j, i) give the
  // same value, so half the pairs suffice.
  // std::log rather than Eigen's vectorised log: the same values as NumPy's, bit for bit.
  const auto ln = [](double v) { return std::log(v); };
  const Eigen::ArrayXd log_pos = sbr.unaryExpr(ln);
  const Eigen::ArrayXd log_neg = (1.0 - sbr).unaryExpr(ln);
  double best = -std::numeric_limits<double>::infinity();
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = i + 1; j < n; ++j) {
      const double pos_ratio = std::fabs(log_pos[i] - log_pos[j]);
      const double neg_ratio = std::fabs(log_neg[i] - log_neg[j]);
      const double value = neg_ratio > pos_ratio ? neg_ratio : pos_ratio;
      if (std::isnan(value)) return std::numeric_limits<double>::quiet_NaN();
      if (value > best) best = value;
    }
  }
  return best;
}

}  // namespace fairness
}  // namespace vmp
