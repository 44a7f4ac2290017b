// Checks of the anomaly attribution kernels. The likelihood-compensation arithmetic must equal
// a NumPy run bit for bit: the expected values below were computed once with NumPy 1.26 and are
// kept as hexadecimal literals, with the NumPy expression beside each.
#include <Eigen/Dense>

#include <cmath>
#include <vector>

#include "check.hpp"
#include "vmp/anomaly/kernels.hpp"

namespace {

using vmp_check::near;
using vmp_check::same_bits;

void anomaly_sums_in_numpy_order() {
  // v = (i % 7 - 3) / 3.0 + 0.01 * i, i = np.arange(1000)
  const std::vector<double> v = vmp_check::order_sensitive_values(1000);
  // np.sum(v); a left-to-right sum gives 0x1.3820000000001p+12.
  CHECK(same_bits(vmp::anomaly::numpy_sum(v.data(), 1000), 0x1.382p+12));
  CHECK(vmp::anomaly::numpy_sum(v.data(), 0) == 0.0);

  // One feature, 200 draws: H = v[:200].reshape(-1, 1), f = (np.arange(200) % 11) / 7.0,
  // tN = (f - np.mean(f)).reshape(-1, 1); (H * tN / np.array([[0.49]])).sum(axis=0) / 200
  // (a left-to-right sum gives 0x1.d45a660ab01bfp-7).
  std::vector<double> f(200);
  for (int i = 0; i < 200; ++i) f[i] = (i % 11) / 7.0;
  const double eta2_one = 0.49;
  double grad = 0;
  vmp::anomaly::local_gradient(v.data(), 200, 1, f.data(), 200, &eta2_one, 1, &grad);
  CHECK(same_bits(grad, 0x1.d45a660ab01cap-7));

  // Three features, 50 draws: H = v[:150].reshape(50, 3), f = (np.arange(50) % 11) / 7.0,
  // eta2 = np.array([0.3, 1.7, 2.9]).reshape(1, -1); (H * tN / eta2).sum(axis=0) / 50
  const double eta2[] = {0.3, 1.7, 2.9};
  double grads[3];
  vmp::anomaly::local_gradient(v.data(), 50, 3, f.data(), 50, eta2, 3, grads);
  CHECK(same_bits(grads[0], -0x1.4e2e7c8161adap-6));
  CHECK(same_bits(grads[1], 0x1.7f36117f36125p-7));
  CHECK(same_bits(grads[2], 0x1.246fd9874e4e6p-7));
}

void anomaly_one_iteration() {
  // One likelihood-compensation step on one test row and four features, as the NumPy loop does
  // it: ytest = [0.9], lam = [11.1], fN = [0.35], G = [[0.8], [0.001], [0.25], [-1.3]],
  // delta = [0.01, -0.002, 0.0, 0.03], lr = 0.045, l2 = 0.1, l1_ratio = 0.5.
  const double ytest = 0.9, lam = 11.1, f = 0.35, lr = 0.045;
  const double g[] = {0.8, 0.001, 0.25, -1.3};
  const double delta[] = {0.01, -0.002, 0.0, 0.03};
  const vmp::anomaly::LcProblem p{&ytest, 1, &lam, 1, 1, 4, 0.1, 0.5};

  // ldy = (lam * (ytest - fN)).reshape(-1, 1); dPsi = G.dot(ldy).sum(axis=1) / (-1.0 * 1)
  // phi = delta * (1 - lr * l2) - lr * dPsi
  double phi[4];
  vmp::anomaly::lc_gradient_step(p, &f, 1, g, lr, delta, phi);
  const double expected_phi[] = {0x1.d67f4dbdf8f47p-3, -0x1.c1e943fbd8532p-10, 0x1.195182a9930bep-4,
                                 -0x1.4f21d53cddd6fp-2};
  for (int j = 0; j < 4; ++j) CHECK(same_bits(phi[j], expected_phi[j]));

  // np.sign(phi) * np.maximum(np.abs(phi) - mu, 0.0) + 0.0 with mu = lr * l2 * l1_ratio: the
  // second feature falls inside the band and becomes exactly +0.0.
  vmp::anomaly::soft_threshold(phi, 4, lr * 0.1 * 0.5);
  const double expected_delta[] = {0x1.d1e3a7daa4fcap-3, 0.0, 0x1.101a36e2eb1c4p-4,
                                   -0x1.4cd4024b33db1p-2};
  for (int j = 0; j < 4; ++j) CHECK(same_bits(phi[j], expected_delta[j]));

  // With f2 = [0.41] at the shifted input: np.sum(lam * (ytest - f2) ** 2) / (2 * 1)
  // + 0.5 * l2 * np.sum(delta**2) + l2 * l1_ratio * np.sum(np.abs(delta)) - 0.5 * np.log(2 * np.pi)
  const double f2 = 0.41;
  const double half_log_2pi = 0x1.d67f1c864beb4p-1;  // 0.5 * np.log(2 * np.pi)
  CHECK(same_bits(vmp::anomaly::lc_objective(p, &f2, 1, phi, half_log_2pi), 0x1.cf8482af4a268p-2));

  // ddd = delta + delta0; np.sqrt(np.sum((ddd - delta_old) ** 2) / np.sum(ddd**2)) with
  // delta0 = [1e-8, -2e-8, 5e-9, 3e-8] and delta_old the step's starting delta.
  const double delta0[] = {1e-8, -2e-8, 5e-9, 3e-8};
  CHECK(same_bits(vmp::anomaly::lc_change(phi, delta0, delta, 4), 0x1.0c535b4140947p+0));
}

void anomaly_broadcasts() {
  struct Case {
    std::initializer_list<vmp::anomaly::Index> lengths;
    vmp::anomaly::Index expected;
  };
  const Case cases[] = {{{1, 1}, 1}, {{1, 3, 3}, 3}, {{3, 1}, 3}, {{2, 3}, -1}, {{3, 1, 2}, -1}};
  for (const Case& c : cases) CHECK(vmp::anomaly::broadcast_length(c.lengths) == c.expected);
}

void anomaly_weights_and_scores() {
  Eigen::MatrixXd x(2, 2), y(1, 2);
  x << 0, 0,  //
      3, 4;
  y << 0, 0;
  Eigen::MatrixXd d2 = vmp::anomaly::squared_distances(x, y);
  CHECK(d2(0, 0) == 0 && d2(1, 0) == 25);

  // Student t with eta 1 and one degree of freedom: (1 + d2)^-1; Gauss: exp(-d2 / 2).
  Eigen::MatrixXd t = d2;
  vmp::anomaly::apply_kernel(t, vmp::anomaly::Kernel::StudentT, 1.0, 1.0);
  CHECK(near(t(0, 0), 1.0) && near(t(1, 0), 1.0 / 26));
  Eigen::MatrixXd gauss = d2;
  vmp::anomaly::apply_kernel(gauss, vmp::anomaly::Kernel::Gauss, 2.0, 1.0);
  CHECK(near(gauss(1, 0), std::exp(-25.0 / 8)));
  Eigen::MatrixXd uniform = d2;
  vmp::anomaly::apply_kernel(uniform, vmp::anomaly::Kernel::Uniform, 1.0, 1.0);
  CHECK(uniform(0, 0) == 1 && uniform(1, 0) == 1);

  // Rows sum to one; an all-zero row has no weights to share and becomes NaN.
  Eigen::MatrixXd g(2, 2);
  g << 1, 3,  //
      0, 0;
  vmp::anomaly::normalize_rows(g);
  CHECK(near(g(0, 0), 0.25) && near(g(0, 1), 0.75) && std::isnan(g(1, 0)));

  // 0.5 ln(2 pi s^2) + r^2 / (2 s^2), one deviation for all records or one per record.
  Eigen::VectorXd r(2), one(1), each(2);
  r << 0.0, 2.0;
  one << 1.0;
  each << 1.0, 2.0;
  const double half_log_2pi = 0.5 * std::log(2 * M_PI);
  Eigen::VectorXd scores = vmp::anomaly::gaussian_scores(r, one);
  CHECK(near(scores(0), half_log_2pi) && near(scores(1), half_log_2pi + 2.0));
  scores = vmp::anomaly::gaussian_scores(r, each);
  CHECK(near(scores(1), half_log_2pi + std::log(2.0) + 0.5));

  Eigen::VectorXd values(2);
  values << 1.0, 3.0;
  CHECK(near(vmp::anomaly::population_std(values), 1.0));
  CHECK(std::isnan(vmp::anomaly::population_std(Eigen::VectorXd())));

  // sqrt((bb0 + 0.5 (1 + bb1) W r^2) / (a - 1)) with W = [[1, 1]], r^2 = (2, 4).
  Eigen::MatrixXd w(1, 2);
  w << 1, 1;
  Eigen::VectorXd r2(2);
  r2 << 2, 4;
  CHECK(near(vmp::anomaly::predictive_deviation(w, r2, 1.0, 1.0, 3.0)(0), std::sqrt(7.0 / 2)));
}

void anomaly_imputation_round_trip() {
  // Variables by records; the second variable's second record is missing.
  Eigen::MatrixXd x(2, 2);
  x << 1.0, 3.0,  //
      10.0, std::nan("");
  Eigen::VectorXd mean(2), sd(2);
  mean << 2.0, 10.0;
  sd << 1.0, 5.0;
  Eigen::MatrixXd z = vmp::anomaly::standardize(x, mean, sd);
  CHECK(z(0, 0) == -1.0 && z(0, 1) == 1.0 && z(1, 0) == 0.0 && std::isnan(z(1, 1)));
  // The imputation fills z(1, 1) with 0.4 and also moves cells that were present: those keep
  // their input values, the filled cell comes back in the variable's units.
  Eigen::MatrixXd imputed(2, 2);
  imputed << -0.9, 1.1,  //
      0.1, 0.4;
  Eigen::MatrixXd restored = vmp::anomaly::restore_missing(x, imputed, mean, sd);
  CHECK(restored(0, 0) == 1.0 && restored(0, 1) == 3.0 && restored(1, 0) == 10.0);
  CHECK(near(restored(1, 1), 12.0));
  // One mean and deviation for every variable.
  Eigen::VectorXd one_mean(1), one_sd(1);
  one_mean << 1.0;
  one_sd << 2.0;
  z = vmp::anomaly::standardize(x, one_mean, one_sd);
  CHECK(z(0, 1) == 1.0 && z(1, 0) == 4.5);
}

}  // namespace

int main() {
  anomaly_sums_in_numpy_order();
  anomaly_one_iteration();
  anomaly_broadcasts();
  anomaly_weights_and_scores();
  anomaly_imputation_round_trip();
  return vmp_check::report("anomaly");
}
