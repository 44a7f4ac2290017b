// Python-free kernels of the LIME area: the feature-condition grammar and the imputation
// of missing cells from a fitted probabilistic PCA model.
#pragma once

#include <Eigen/Dense>
#include <optional>
#include <string>

namespace vmp::lime {

// One parsed condition; an element that did not match is empty.
struct Condition {
  std::optional<std::string> left_operand;
  std::optional<std::string> left_operator;
  std::string feature_name;  // untrimmed: the text before the operator
  std::string right_operator;
  std::string right_operand;
};

// [number operator] name operator number; once the left part matched it is kept.
std::optional<Condition> parse_two_sided(const std::string& text);
// name operator number.
std::optional<Condition> parse_one_sided(const std::string& text);

// Fills the NaN cells of `x` (one row per variable, one column per record) with
// w * z + mu, z the least-squares latent point of the record's observed cells; observed
// cells are returned unchanged. `latent` receives z per record (zero where all cells are
// missing).
Eigen::MatrixXd impute_missing(const Eigen::MatrixXd& x, const Eigen::MatrixXd& w,
                               const Eigen::VectorXd& mu, Eigen::MatrixXd* latent);

}  // namespace vmp::lime
