// Checks of the prototype selection: the non-negative weight solve, the greedy choice against the
// optimality conditions of the problem it solves, and the per-feature closeness weights.
#include <Eigen/Dense>

#include <cmath>
#include <set>
#include <vector>

#include "check.hpp"
#include "vmp/protodash/selection.hpp"

namespace {

namespace pd = vmp::protodash;
using vmp_check::near;

pd::Matrix matrix(long rows, long cols, std::initializer_list<double> values) {
  pd::Matrix m(rows, cols);
  long k = 0;
  for (double v : values) m(k / cols, k % cols) = v, ++k;
  return m;
}

// Optimality of argmax_{w >= 0} w'mu - w'Kw/2: the gradient mu - Kw is 0 where w > 0 and not
// positive where w = 0.
bool optimal(const Eigen::MatrixXd& K, const Eigen::VectorXd& mu, const Eigen::VectorXd& w) {
  const Eigen::VectorXd gradient = mu - K * w;
  for (long i = 0; i < w.size(); ++i) {
    if (!(w(i) >= 0)) return false;
    if (w(i) > 0 ? std::abs(gradient(i)) > 1e-9 : gradient(i) > 1e-9) return false;
  }
  return true;
}

Eigen::MatrixXd square(long n, std::initializer_list<double> values) {
  Eigen::MatrixXd m(n, n);
  long k = 0;
  for (double v : values) m(k / n, k % n) = v, ++k;
  return m;
}

void protodash_weight_solve() {
  struct Case {
    Eigen::MatrixXd K;
    Eigen::VectorXd mu;
    Eigen::VectorXd expected;
  };
  const Case cases[] = {
      // Unconstrained optimum inside the orthant.
      {square(2, {2, 1, 1, 2}), Eigen::Vector2d(1, 1), Eigen::Vector2d(1.0 / 3, 1.0 / 3)},
      // The unconstrained optimum has a negative second weight: it sits at 0.
      {square(2, {1, 0.9, 0.9, 1}), Eigen::Vector2d(1, 0.5), Eigen::Vector2d(1, 0)},
      // Nothing to gain anywhere.
      {square(2, {1, 0, 0, 1}), Eigen::Vector2d(-1, 0), Eigen::Vector2d(0, 0)},
      // The first weight to join (the second) turns negative once the others join and
      // leaves again (the unconstrained optimum is (1.02, -0.53, 1.17)).
      {square(3, {1, 0.6, 0, 0.6, 1, 0.7, 0, 0.7, 1}), Eigen::Vector3d(0.7, 0.9, 0.8),
       Eigen::Vector3d(0.7, 0, 0.8)},
  };
  for (const Case& c : cases) {
    const Eigen::VectorXd w = pd::nonnegative_quadratic_max(c.K, c.mu);
    CHECK(w.size() == c.expected.size() && (w - c.expected).cwiseAbs().maxCoeff() < 1e-12);
    CHECK(optimal(c.K, c.mu, w));
  }
  // Two identical candidates (a singular K): any split of the one weight is optimal.
  const Eigen::Matrix2d same = Eigen::Matrix2d::Ones();
  const Eigen::VectorXd w = pd::nonnegative_quadratic_max(same, Eigen::Vector2d(1, 1));
  CHECK(optimal(same, Eigen::Vector2d(1, 1), w) && near(w.sum(), 1.0, 1e-12));
}

double gaussian(const pd::Matrix& a, long i, const pd::Matrix& b, long j, double sigma) {
  return std::exp(-(a.row(i) - b.row(j)).squaredNorm() / (2 * sigma * sigma));
}

void protodash_selection() {
  // Candidates around two clusters of X, one candidate repeated, one so far off that its kernel
  // values underflow to 0.
  const pd::Matrix X = matrix(5, 2, {0, 0, 0.2, 0.1, 0.1, -0.1, 3, 3, 3.2, 2.9});
  const pd::Matrix Y = matrix(6, 2, {0.1, 0, 3, 3, 0.1, 0, 1.5, 1.5, 50, 50, 0.3, 0.3});
  const double sigma = 1.0;
  Eigen::VectorXd mu(Y.rows());
  for (long j = 0; j < Y.rows(); ++j) {
    mu(j) = 0;
    for (long i = 0; i < X.rows(); ++i) mu(j) += gaussian(X, i, Y, j, sigma);
    mu(j) /= X.rows();
  }

  for (long m : {1L, 2L, 4L, 10L}) {
    const pd::Selection s = pd::select_prototypes(X, Y, m, sigma);
    const long k = static_cast<long>(s.positions.size());
    CHECK(k >= 1 && k <= m && k <= Y.rows() && s.weights.size() == s.positions.size());
    // The first choice is the candidate nearest the mean embedding; the repeat of a chosen row
    // (row 2 repeats row 0) and the row nothing can weigh never join.
    CHECK(s.positions[0] == 0);
    const std::set<long> chosen(s.positions.begin(), s.positions.end());
    CHECK(chosen.size() == s.positions.size() && !chosen.count(2) && !chosen.count(4));
    for (long p : s.positions) CHECK(p >= 0 && p < Y.rows());

    // The weights solve the problem over the chosen rows, and the objective is its value there.
    Eigen::MatrixXd K(k, k);
    Eigen::VectorXd mu_s(k), w(k);
    for (long a = 0; a < k; ++a) {
      mu_s(a) = mu(s.positions[a]);
      w(a) = s.weights[a];
      for (long b = 0; b < k; ++b) K(a, b) = gaussian(Y, s.positions[a], Y, s.positions[b], sigma);
    }
    CHECK(optimal(K, mu_s, w));
    CHECK(near(s.objective, w.dot(mu_s) - 0.5 * w.dot(K * w), 1e-12));
    // A larger budget never does worse.
    if (m > 1) CHECK(s.objective >= pd::select_prototypes(X, Y, m - 1, sigma).objective - 1e-12);
  }
  CHECK(pd::select_prototypes(X, Y, 0, sigma).positions.empty());
  CHECK(pd::select_prototypes(X, Y, 0, sigma).weights.empty());
}

void protodash_closeness() {
  // Column 0 spreads with deviation 1; column 1 does not spread, so only an exact match is close.
  const pd::Matrix Z = matrix(2, 2, {0, 5, 2, 5});
  const double x[] = {0, 5};
  const pd::Matrix w = pd::closeness_weights(x, Z);
  CHECK(w(0, 0) == 1.0 && w(1, 0) == 0.14);  // exp(-2) = 0.1353... to 2 places
  CHECK(w(0, 1) == 1.0 && w(1, 1) == 1.0);
  const double off[] = {1, 6};
  const pd::Matrix far = pd::closeness_weights(off, Z);
  CHECK(far(0, 0) == 0.37 && far(1, 0) == 0.37 && far(0, 1) == 0.0);
}

}  // namespace

int main() {
  protodash_weight_solve();
  protodash_selection();
  protodash_closeness();
  return vmp_check::report("protodash");
}
