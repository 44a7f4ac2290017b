// Smoothed empirical differential fairness arithmetic on collected group counts (Python-free).
#pragma once

#include <Eigen/Core>
#include <optional>

namespace vmp {
namespace fairness {

// Dirichlet-smoothed favourable rate per group: (pos + concentration / 2) / (total +
// concentration).
Eigen::ArrayXd smoothed_base_rates(const Eigen::ArrayXd& counts_pos,
                                   const Eigen::ArrayXd& counts_total, double concentration);

// Epsilon: over all pairs of different groups, the larger of the absolute log-ratio of their
// favourable rates and of their unfavourable rates (the favourable one when the other is not
// strictly larger), maximised. NaN as soon as any pair value is NaN. Empty when there are fewer
// than two groups, i.e. no pair.
std::optional<double> differential_fairness_epsilon(const Eigen::ArrayXd& sbr);

}  // namespace fairness
}  // namespace vmp
