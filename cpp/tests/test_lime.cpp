// Checks of the LIME kernels: the feature-condition grammar, the imputation of missing cells and
// the local surrogate (feature selections and ridge fit).
#include <Eigen/Dense>

#include <cmath>
#include <string>

#include "check.hpp"
#include "vmp/lime/kernels.hpp"
#include "vmp/lime/surrogate.hpp"

namespace {

using vmp_check::near;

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
  Eigen::MatrixXd filled = vmp::lime::impute_missing(x, w, mu, &latent);
  CHECK(near(filled(0, 0), 2.0) && near(filled(1, 0), 4.0));
  CHECK(near(filled(0, 1), 1.0) && near(filled(1, 1), 2.0));
  CHECK(near(latent(0, 0), 2.0) && near(latent(0, 1), 1.0));
}

void lime_condition_forms() {
  // No left operator after the number: the whole text is the one-sided form.
  auto plain = vmp::lime::parse_two_sided("age <= 30");
  CHECK(plain && !plain->left_operand && !plain->left_operator);
  CHECK(plain && plain->feature_name == "age " && plain->right_operand == "30");
  auto exponent = vmp::lime::parse_two_sided("-1.5e3 < x < 2.0");
  CHECK(exponent && exponent->left_operand == std::string("-1.5e3"));
  CHECK(exponent && exponent->right_operand == "2.0");
  CHECK(!vmp::lime::parse_two_sided("1 < x <"));
  CHECK(!vmp::lime::parse_one_sided("x > abc"));
}

void lime_imputation_without_observed_cells() {
  // A record with every cell missing gets the mean and a zero latent point.
  Eigen::MatrixXd x(2, 2);
  x << std::nan(""), 1.0,  //
      std::nan(""), 2.0;
  Eigen::MatrixXd w(2, 1);
  w << 1.0, 2.0;
  Eigen::VectorXd mu(2);
  mu << 0.5, -0.5;
  Eigen::MatrixXd latent;
  Eigen::MatrixXd filled = vmp::lime::impute_missing(x, w, mu, &latent);
  CHECK(filled(0, 0) == 0.5 && filled(1, 0) == -0.5 && latent(0, 0) == 0.0);
  CHECK(filled(0, 1) == 1.0 && filled(1, 1) == 2.0);
}

using vmp::lime::FeatureSelection;

// Rows of four columns: 0 and 1 drive y (3 and -1), 2 is constant, 3 is noise.
struct Rows {
  vmp::lime::RowMatrix X;
  Eigen::VectorXd y, w;
};

Rows surrogate_rows() {
  const int n = 64;
  Rows r{vmp::lime::RowMatrix(n, 4), Eigen::VectorXd(n), Eigen::VectorXd(n)};
  for (int i = 0; i < n; ++i) {
    r.X(i, 0) = (i % 2);
    r.X(i, 1) = ((i / 2) % 2);
    r.X(i, 2) = 1.0;
    r.X(i, 3) = ((i * 7) % 5) / 4.0;
    r.y(i) = 3.0 * r.X(i, 0) - r.X(i, 1) + 0.05 * r.X(i, 3) + 0.01 * ((i * 13) % 3);
    r.w(i) = 0.5 + (i % 3) / 4.0;
  }
  return r;
}

void lime_surrogate_selections() {
  const Rows r = surrogate_rows();
  const auto m = vmp::lime::weighted_moments(r.X, r.y, r.w);
  // The constant column centres to exact zeros.
  CHECK(m.gram.row(2).isZero(0.0) && m.products(2) == 0.0);
  CHECK(near(m.column_means(0), r.X.col(0).dot(r.w) / r.w.sum(), 1e-15));
  const Eigen::VectorXd first = r.X.row(0).transpose();
  for (auto method : {FeatureSelection::kForward, FeatureSelection::kLassoPath}) {
    auto two = vmp::lime::select_features(m, first, 2, method);
    CHECK(two && two->features.size() == 2);
    // Forward selection lists in order of choice, the lasso path in column order.
    CHECK(two && (two->features == std::vector<Eigen::Index>{0, 1}));
  }
  auto lasso_all = vmp::lime::select_features(m, first, 4, FeatureSelection::kLassoPath);
  CHECK(lasso_all && (lasso_all->features == std::vector<Eigen::Index>{0, 1, 3}));
  auto none = vmp::lime::select_features(m, first, 1, FeatureSelection::kNone);
  CHECK(none && none->features.size() == 4);
  // The explained row's first two entries are zero: every product is, so no cut is clear.
  CHECK(!vmp::lime::select_features(m, first, 2, FeatureSelection::kHighestWeights));
  Eigen::VectorXd ones = Eigen::VectorXd::Ones(4);
  auto highest = vmp::lime::select_features(m, ones, 2, FeatureSelection::kHighestWeights);
  CHECK(highest && (highest->features == std::vector<Eigen::Index>{0, 1}));
  // Targets without spread cannot be scored to rounding.
  const Eigen::VectorXd flat = Eigen::VectorXd::Constant(r.y.size(), 0.25);
  const auto flat_moments = vmp::lime::weighted_moments(r.X, flat, r.w);
  CHECK(!vmp::lime::select_features(flat_moments, first, 2, FeatureSelection::kNone));
}

void lime_surrogate_ridge() {
  const Rows r = surrogate_rows();
  const auto m = vmp::lime::weighted_moments(r.X, r.y, r.w);
  auto fit = vmp::lime::ridge_surrogate(r.X, r.y, r.w, m, {1, 2, 0}, 1.0);
  CHECK(fit.has_value());
  if (!fit) return;
  // The closed form on the weighted centred columns, and the constant column's exact zero.
  Eigen::MatrixXd A(2, 2);
  A << m.gram(1, 1) + 1.0, m.gram(1, 0), m.gram(0, 1), m.gram(0, 0) + 1.0;
  const Eigen::Vector2d b(m.products(1), m.products(0));
  const Eigen::Vector2d coef = A.ldlt().solve(b);
  CHECK(near(fit->coef(0), coef(0), 1e-12) && near(fit->coef(2), coef(1), 1e-12));
  CHECK(fit->coef(1) == 0.0);
  CHECK((fit->order == std::vector<Eigen::Index>{2, 0, 1}));
  double residual = 0.0, total = 0.0;
  for (Eigen::Index i = 0; i < r.y.size(); ++i) {
    const double p = fit->intercept + fit->coef(0) * r.X(i, 1) + fit->coef(2) * r.X(i, 0);
    residual += r.w(i) * (r.y(i) - p) * (r.y(i) - p);
    total += r.w(i) * (r.y(i) - m.target_mean) * (r.y(i) - m.target_mean);
  }
  CHECK(near(fit->score, 1.0 - residual / total, 1e-12));
  CHECK(near(fit->intercept,
             m.target_mean - coef(0) * m.column_means(1) - coef(1) * m.column_means(0), 1e-12));
  CHECK(near(fit->local_prediction,
             fit->intercept + fit->coef(0) * r.X(0, 1) + fit->coef(2) * r.X(0, 0), 1e-12));
  // Two coefficients of exactly equal size cannot be ordered as scikit-learn would.
  CHECK(!vmp::lime::ridge_surrogate(r.X, r.y, r.w, m, {2, 0, 2}, 1.0));
}

}  // namespace

int main() {
  lime_conditions_and_imputation();
  lime_condition_forms();
  lime_imputation_without_observed_cells();
  lime_surrogate_selections();
  lime_surrogate_ridge();
  return vmp_check::report("lime");
}
