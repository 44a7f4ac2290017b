// Checks of the differential fairness arithmetic.
#include <Eigen/Dense>

#include <cmath>

#include "check.hpp"
#include "vmp/fairness/differential_fairness.hpp"

namespace {

using vmp_check::near;

void fairness_epsilon() {
  Eigen::ArrayXd pos(2), total(2);
  pos << 3, 1;
  total << 4, 4;
  Eigen::ArrayXd sbr = vmp::fairness::smoothed_base_rates(pos, total, 1.0);
  CHECK(near(sbr(0), 3.5 / 5) && near(sbr(1), 1.5 / 5));
  auto eps = vmp::fairness::differential_fairness_epsilon(sbr);
  // Favourable log-ratio log(0.7/0.3) beats the unfavourable log(0.7/0.3) tie: same value.
  CHECK(eps && near(*eps, std::log(0.7 / 0.3)));
  Eigen::ArrayXd one(1);
  one << 0.5;
  CHECK(!vmp::fairness::differential_fairness_epsilon(one));
  Eigen::ArrayXd with_nan(2);
  with_nan << 0.5, std::nan("");
  auto nan_eps = vmp::fairness::differential_fairness_epsilon(with_nan);
  CHECK(nan_eps && std::isnan(*nan_eps));
}

void fairness_epsilon_pairs() {
  // The unfavourable log-ratio wins when larger: log(0.1 / 0.01) against log(0.99 / 0.9).
  Eigen::ArrayXd rare(2);
  rare << 0.9, 0.99;
  auto eps = vmp::fairness::differential_fairness_epsilon(rare);
  CHECK(eps && near(*eps, std::log(0.1 / 0.01), 1e-12));
  // Every pair counts, not only neighbours: the extremes are the first and last group.
  Eigen::ArrayXd three(3);
  three << 0.4, 0.5, 0.6;
  eps = vmp::fairness::differential_fairness_epsilon(three);
  CHECK(eps && near(*eps, std::log(0.6 / 0.4), 1e-12));
}

}  // namespace

int main() {
  fairness_epsilon();
  fairness_epsilon_pairs();
  return vmp_check::report("fairness");
}
