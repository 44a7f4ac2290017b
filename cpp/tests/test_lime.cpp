// Checks of the LIME kernels: the feature-condition grammar and the imputation of missing cells.
#include <Eigen/Dense>

#include <cmath>
#include <string>

#include "check.hpp"
#include "vmp/lime/kernels.hpp"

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

}  // namespace

int main() {
  lime_conditions_and_imputation();
  lime_condition_forms();
  lime_imputation_without_observed_cells();
  return vmp_check::report("lime");
}
