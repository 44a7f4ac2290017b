// Checks of the Python-free kernels, linked without Python: that this program builds and runs
// is the proof that the kernel archives need no interpreter.
#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "vmp/drift/counts.hpp"
#include "vmp/drift/kernels.hpp"
#include "vmp/fairness/differential_fairness.hpp"
#include "vmp/lime/kernels.hpp"
#include "vmp/solver/kernels.hpp"

namespace {

int failures = 0;

// Records a failure and keeps going rather than aborting, so one run reports every failing check;
// main turns a nonzero count into exit status 1.
void check(bool ok, const char* what, int line) {
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "FAILED line %d: %s\n", line, what);
  }
}
// Passes the condition's source text and line into check, so a failure message names the exact
// expression that was false.
#define CHECK(cond) check((cond), #cond, __LINE__)

// The tolerance is absolute, not relative, and a NaN on either side makes the comparison false.
bool near(double a, double b, double tol = 1e-9) { return std::abs(a - b) <= tol; }

// Only std::invalid_argument counts as a throw; any other exception escapes and ends the program,
// and no exception gives false.
bool throws(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument&) {
    return true;
  }
  return false;
}

void drift_counts() {
  // 3 records x 3 constraints, one array per constraint column.
  const std::int64_t c0[] = {0, 0, 1};
  const std::int64_t c1[] = {1, 0, 0};
  const std::int64_t c2[] = {0, 0, 1};
  const std::vector<const std::int64_t*> columns = {c0, c1, c2};
  // Rows with a 1 in any column of a set: {0,1,2} hits row 0 (column 1) and row 2 (columns 0 and
  // 2), giving 2; {1} hits row 0 only; {0,2} hits row 2 only; the empty set hits nothing.
  auto counts = vmp::drift::count_rows_with_violation(columns, 3, {{0, 1, 2}, {1}, {0, 2}, {}});
  CHECK((counts == std::vector<std::int64_t>{2, 1, 1, 0}));
  // With zero rows, each set still gets an entry, and that entry is 0.
  CHECK((vmp::drift::count_rows_with_violation(columns, 0, {{0}}) == std::vector<std::int64_t>{0}));
  // Over 64 columns: the row masks take more than one word.
  std::vector<std::int64_t> zeros(3, 0), last = {0, 1, 0};
  // Every column shares one all-zero array, and only column 69, in the second mask word, flags row
  // 1.
  std::vector<const std::int64_t*> wide(70, zeros.data());
  wide[69] = last.data();
  CHECK((vmp::drift::count_rows_with_violation(wide, 3, {{0, 69}, {5}}) ==
         std::vector<std::int64_t>{1, 0}));
  // Enough rows to split the count over threads: the parts add up.
  const std::int64_t rows = 1 << 19;
  std::vector<std::int64_t> every_third(rows);
  for (std::int64_t i = 0; i < rows; ++i) every_third[i] = i % 3 == 0;
  auto big = vmp::drift::count_rows_with_violation({every_third.data()}, rows, {{0}});
  // Rows 0, 3, 6 and so on are flagged: 524288 rows leave remainder 2 when divided by 3, so the
  // count is (524288 + 2) / 3 = 174763.
  CHECK(big.size() == 1 && big[0] == (rows + 2) / 3);
}

void drift_ranges_and_edges() {
  using vmp::drift::Range;
  // Sorted by min, then each joins the last merged range within the threshold.
  auto groups = vmp::drift::merge_ranges({{10, 12}, {0, 1}, {1.5, 3}, {20, 21}}, 1.0);
  // Sorted by min: [0,1] opens a group and [1.5,3] joins it (gap 0.5 within 1.0); [10,12] and
  // [20,21] each open their own group.
  CHECK(groups.size() == 3);
  CHECK(groups[0].opener == 1 && groups[0].members == std::vector<std::size_t>{2});
  CHECK(groups[1].opener == 0 && groups[1].members.empty());
  CHECK(groups[2].opener == 3);
  CHECK(vmp::drift::merge_ranges({}, 1.0).empty());

  double step = 0;
  auto edges = vmp::drift::linspace_edges(0, 1, 5, &step);
  // Five edges over [0,1] cut four intervals of width 0.25.
  CHECK(edges.size() == 5 && edges.front() == 0 && edges.back() == 1 && near(step, 0.25));
  CHECK(near(edges[1], 0.25) && near(edges[3], 0.75));
  // A single edge has no interval, so the step comes back NaN.
  vmp::drift::linspace_edges(3, 3, 1, &step);
  CHECK(std::isnan(step));
  CHECK(throws([] {
    double s;
    vmp::drift::linspace_edges(0, 1, -1, &s);
  }));

  // A width of 5 over [0,10] gives edges 0, 5 and 10; a zero width or an infinite end is refused.
  CHECK((vmp::drift::integer_edges(0, 10, 5) == std::vector<std::int64_t>{0, 5, 10}));
  CHECK(throws([] { vmp::drift::integer_edges(0, 10, 0); }));
  CHECK(throws([] { vmp::drift::integer_edges(0, std::numeric_limits<double>::infinity(), 1); }));
}

void drift_lookups() {
  // Codes are the positions in the key list.
  vmp::drift::KeyIndex index({7, 9, 7});  // the first code wins for a repeated key
  CHECK(index.find(7) == 0 && index.find(9) == 1 && index.find(8) == -1);
  const std::uint64_t values[] = {9, 1, 7};
  std::int32_t codes[3];
  // A value that is not a key gets code -1.
  index.lookup(values, 3, codes);
  CHECK(codes[0] == 1 && codes[1] == -1 && codes[2] == 0);

  vmp::drift::TextIndex texts({"a", "b", "a"});
  CHECK(texts.find("a") == 0 && texts.find("b") == 1 && texts.find("c") == -1);

  // value_bits treats the two zeros as one value, while text_bits keeps their sign apart.
  CHECK(vmp::drift::value_bits(0.0) == vmp::drift::value_bits(-0.0));
  CHECK(vmp::drift::text_bits(0.0) != vmp::drift::text_bits(-0.0));

  const double xs[] = {0.5, 2.0, 5.0, 1.0};
  std::uint8_t out[4] = {};
  // Only 2.0 lies between the intervals; 0.5 and 1.0 fall in [0,1] and 5.0 in [4,6].
  vmp::drift::outside_intervals(xs, 4, {0.0, 4.0}, {1.0, 6.0}, out);  // [0,1] and [4,6]
  CHECK(out[0] == 0 && out[1] == 1 && out[2] == 0 && out[3] == 0);

  // Category 0 allows [0, 1], category 1 allows [5, 6]; code -1 is never flagged.
  const std::int32_t cats[] = {0, 1, -1, 1};
  const double target[] = {2.0, 5.5, 100.0, 0.5};
  std::uint8_t flagged[4] = {};
  // Row 0 (category 0, value 2.0) is above 1 and row 3 (category 1, value 0.5) is below 5, so both
  // are flagged; row 1's 5.5 lies inside [5,6].
  vmp::drift::category_outside(cats, target, 4, {0, 1, 2}, {0.0, 5.0}, {1.0, 6.0}, flagged);
  CHECK(flagged[0] == 1 && flagged[1] == 0 && flagged[2] == 0 && flagged[3] == 1);

  const std::int32_t source[] = {0, 1, -1};
  const std::int32_t tgt[] = {1, 0, 0};
  std::uint8_t pairs[3] = {};
  // The table is read as source * 2 + target, so row 0's pair (0,1) lands on entry 1, which is 0
  // and therefore rare.
  vmp::drift::pair_flags(source, tgt, 3, {0, 1, 0, 0}, 2, pairs);  // only (0, 1) is rare
  CHECK(pairs[0] == 1 && pairs[1] == 0 && pairs[2] == 0);

  // Row total times column total over 10 gives 3, 3, 2, 2; scaled by 0.1 these become 0.3 and 0.2,
  // which come out as 0.
  auto expected = vmp::drift::expected_pair_counts({6, 4}, {5, 5}, 10, 0.1);
  CHECK((expected == std::vector<std::int64_t>{0, 0, 0, 0}));
  expected = vmp::drift::expected_pair_counts({6, 4}, {5, 5}, 10, 1.0);
  CHECK((expected == std::vector<std::int64_t>{3, 3, 2, 2}));
}

void fairness_epsilon() {
  Eigen::ArrayXd pos(2), total(2);
  pos << 3, 1;
  total << 4, 4;
  Eigen::ArrayXd sbr = vmp::fairness::smoothed_base_rates(pos, total, 1.0);
  // 3 of 4 becomes 3.5 / 5 = 0.7, and 1 of 4 becomes 1.5 / 5 = 0.3.
  CHECK(near(sbr(0), 3.5 / 5) && near(sbr(1), 1.5 / 5));
  auto eps = vmp::fairness::differential_fairness_epsilon(sbr);
  // Favourable log-ratio log(0.7/0.3) beats the unfavourable log(0.7/0.3) tie: same value.
  CHECK(eps && near(*eps, std::log(0.7 / 0.3)));
  Eigen::ArrayXd one(1);
  one << 0.5;
  // A single group has no pair to compare, so no epsilon is returned.
  CHECK(!vmp::fairness::differential_fairness_epsilon(one));
  Eigen::ArrayXd with_nan(2);
  with_nan << 0.5, std::nan("");
  auto nan_eps = vmp::fairness::differential_fairness_epsilon(with_nan);
  // A NaN rate gives an epsilon that is NaN, not a missing one.
  CHECK(nan_eps && std::isnan(*nan_eps));
}

void lime_conditions_and_imputation() {
  auto two = vmp::lime::parse_two_sided("1.5 < age <= 30");
  CHECK(two && two->left_operand == std::string("1.5") && two->left_operator == std::string("<"));
  CHECK(two && two->right_operator == "<=" && two->right_operand == "30");
  auto one = vmp::lime::parse_one_sided("income > 2000");
  CHECK(one && !one->left_operand && one->right_operator == ">" && one->right_operand == "2000");
  CHECK(!vmp::lime::parse_one_sided("no operator here"));

  // Rank-one model: variables (1, 2) * z + (0, 0); the second cell of record 0 is missing.
  Eigen::MatrixXd x(2, 2);
  x << 2.0, 1.0,  //
      std::nan(""), 2.0;
  Eigen::MatrixXd w(2, 1);
  w << 1.0, 2.0;
  Eigen::VectorXd mu = Eigen::VectorXd::Zero(2);
  Eigen::MatrixXd latent;
  // Columns are records here: record 0's observed 2 with loading 1 gives latent 2, so the gap
  // becomes 2 * 2 = 4; record 1's 1 and 2 fit latent 1 exactly.
  Eigen::MatrixXd filled = vmp::lime::impute_missing(x, w, mu, &latent);
  CHECK(near(filled(0, 0), 2.0) && near(filled(1, 0), 4.0));
  CHECK(near(filled(0, 1), 1.0) && near(filled(1, 1), 2.0));
  CHECK(near(latent(0, 0), 2.0) && near(latent(0, 1), 1.0));
}

void solver_steps() {
  // Identity Gram over n rows: the Lasso solution is the soft-thresholded b / n.
  Eigen::MatrixXd gram = 4.0 * Eigen::MatrixXd::Identity(2, 2);
  Eigen::VectorXd b(2);
  b << 8.0, 0.4;
  Eigen::VectorXd l = vmp::solver::lasso_gram(gram, b, 4.0, 0.5, Eigen::VectorXd::Zero(2));
  // b / n is (2, 0.1); shrinking by 0.5 gives 1.5, and 0.1 goes to 0.
  CHECK(near(l(0), 1.5, 1e-9) && near(l(1), 0.0, 1e-12));
  // An all-zero column keeps its component at 0.
  gram(1, 1) = 0;
  l = vmp::solver::lasso_gram(gram, b, 4.0, 0.0, Eigen::VectorXd::Zero(2));
  CHECK(near(l(0), 2.0, 1e-9) && l(1) == 0.0);

  Eigen::VectorXd lv(2), pA(2);
  lv << 1.0, 2.0;
  pA << 0.5, 0.25;
  Eigen::VectorXd msp = vmp::solver::lambdat_msp(lv, pA);
  // lv / pA is (2, 8), and 3 = 1 + 2 is taken off each entry.
  CHECK(near(msp(0), 2.0 - 3.0) && near(msp(1), 8.0 - 3.0));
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
    // Without meo there are k group columns plus a constant column; with meo there are 2k columns
    // weighted by 1 - r and r, plus the two label columns.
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
    // The Gram matrix and the mu sums come from z'z and z'mu through the map alone, never from f.
    const vmp::solver::RowSums s = vmp::solver::sums_through(map, zz, z.transpose() * muv);
    CHECK((s.gram - f.transpose() * f).cwiseAbs().maxCoeff() < 1e-12);
    CHECK((s.f_mu - f.transpose() * muv).cwiseAbs().maxCoeff() < 1e-12);
    // The equality is exact, not within a tolerance.
    CHECK(s.gram == s.gram.transpose());
  }
}

}  // namespace

int main() {
  drift_counts();
  drift_ranges_and_edges();
  drift_lookups();
  fairness_epsilon();
  lime_conditions_and_imputation();
  solver_steps();
  solver_sums_through_moments();
  // The exit status carries the result, so a runner sees any failed check.
  if (failures) {
    std::fprintf(stderr, "%d kernel check(s) failed\n", failures);
    return 1;
  }
  std::printf("kernel checks passed\n");
  return 0;
}
