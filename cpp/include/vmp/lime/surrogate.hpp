// LIME's local surrogate on its weighted perturbation rows: the feature selections of LIME's base
// (forward selection, highest weights, the lasso path, all features) and its default ridge fit
// with the weighted R^2 score and the prediction for the explained row.
//
// Results equal scikit-learn's within rounding. A choice that rests on a comparison closer than
// rounding can tell (two candidates within a relative 1e-9, a coefficient that may or may not be
// exactly zero, a degenerate or ill-conditioned system, targets too close to constant to score)
// is not made: the call returns nothing and the caller lets LIME's own code decide.
#pragma once

#include <Eigen/Dense>
#include <optional>
#include <vector>

#include "vmp/lime/ridge.hpp"

namespace vmp::lime {

// The rows z_i = (x_i - m) sqrt(w_i) and targets t_i = (y_i - ybar) sqrt(w_i), m and ybar the
// weighted means, through their products. A column whose values are all equal centres to exact
// zeros (scikit-learn leaves rounding noise there, which changes nothing it computes).
struct WeightedMoments {
  Eigen::Index rows = 0;
  Eigen::VectorXd column_means;
  double target_mean = 0.0;
  Eigen::MatrixXd gram;        // Z'Z
  Eigen::VectorXd products;    // Z't
  double target_square = 0.0;  // t't
  double weight_sum = 0.0;
  double target_scale = 0.0;  // max |y_i|
  // Whether the moments are finite and the targets spread enough around their mean for R^2 to
  // be computed to rounding.
  bool usable() const;
};

// Requires one target and one non-negative finite weight per row, with a positive weight sum.
WeightedMoments weighted_moments(const Eigen::Ref<const RowMatrix>& X,
                                 const Eigen::Ref<const Eigen::VectorXd>& y,
                                 const Eigen::Ref<const Eigen::VectorXd>& w);

enum class FeatureSelection { kNone, kForward, kHighestWeights, kLassoPath, kAuto };

struct SelectedFeatures {
  std::vector<Eigen::Index> features;  // column indices in LIME's order
  bool whole_range = false;            // the lasso path's answer of every column (a range)
};

// The columns LIME's selection picks for `num_features` >= 1, or nothing when too close to call.
// `first_row` is the explained row (the first perturbation row).
std::optional<SelectedFeatures> select_features(const WeightedMoments& moments,
                                                const Eigen::Ref<const Eigen::VectorXd>& first_row,
                                                Eigen::Index num_features, FeatureSelection method);

struct RidgeSurrogate {
  Eigen::VectorXd coef;  // one per selected column, in selection order
  double intercept = 0.0;
  double score = 0.0;  // weighted R^2 on the rows
  double local_prediction = 0.0;
  // Positions into `coef` by decreasing |coef|, ties in selection order.
  std::vector<Eigen::Index> order;
};

// Ridge(alpha) with a free intercept on the selected columns of the rows, its weighted R^2 and
// its prediction for the first row; nothing when two |coef| are too close to order.
std::optional<RidgeSurrogate> ridge_surrogate(const Eigen::Ref<const RowMatrix>& X,
                                              const Eigen::Ref<const Eigen::VectorXd>& y,
                                              const Eigen::Ref<const Eigen::VectorXd>& w,
                                              const WeightedMoments& moments,
                                              const std::vector<Eigen::Index>& features,
                                              double alpha);

}  // namespace vmp::lime
