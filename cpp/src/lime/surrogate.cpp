// LIME's feature selections and default surrogate fit (see vmp/lime/surrogate.hpp).
#include "vmp/lime/surrogate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vmp::lime {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Relative gap below which two computed values count as tied: scikit-learn's own rounding
// may order them either way.
constexpr double kTie = 1e-9;
// A column explained by the columns before it up to this share is left to scikit-learn, whose
// handling of nearly singular systems (warnings, a least-squares fallback) is its own.
constexpr double kCollinear = 1e-8;
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kTiny32 = std::numeric_limits<float>::min();
constexpr double kEqualityTolerance = std::numeric_limits<float>::epsilon();
constexpr Index kMaxIter = 500;

bool within(double a, double b, double tolerance) { return std::abs(a - b) <= tolerance; }

// scikit-learn's min_pos: the smallest positive entry, else the largest double.
double min_pos(const VectorXd& v) {
  double out = std::numeric_limits<double>::max();
  for (Index i = 0; i < v.size(); ++i)
    if (v(i) > 0.0 && v(i) < out) out = v(i);
  return out;
}

// NumPy's around(x, 15): scale, round half to even, scale back.
double round15(double x) { return std::nearbyint(x * 1e15) / 1e15; }

MatrixXd submatrix(const MatrixXd& m, const std::vector<Index>& idx) {
  MatrixXd out(idx.size(), idx.size());
  for (size_t a = 0; a < idx.size(); ++a)
    for (size_t b = 0; b < idx.size(); ++b) out(a, b) = m(idx[a], idx[b]);
  return out;
}

VectorXd subvector(const VectorXd& v, const std::vector<Index>& idx) {
  VectorXd out(idx.size());
  for (size_t a = 0; a < idx.size(); ++a) out(a) = v(idx[a]);
  return out;
}

// Positions of `values` by decreasing magnitude, ties in their order (Python's stable sort with
// reverse=True).
std::vector<Index> by_magnitude(const VectorXd& values) {
  std::vector<Index> order(values.size());
  for (Index i = 0; i < values.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](Index a, Index b) { return std::abs(values(a)) > std::abs(values(b)); });
  return order;
}

// Whether neighbours in `order` (from position `from` to `to`) differ clearly in magnitude.
bool clearly_ordered(const VectorXd& values, const std::vector<Index>& order, size_t from,
                     size_t to) {
  if (order.empty()) return true;
  const double tolerance = kTie * std::abs(values(order.front()));
  for (size_t p = from; p + 1 < order.size() && p < to; ++p)
    if (within(std::abs(values(order[p])), std::abs(values(order[p + 1])), tolerance)) return false;
  return true;
}

// Weighted R^2 of the least-squares fit on `columns` (alpha 0), from the moments. Columns of
// exact zeros add nothing; a nearly collinear set gives nothing.
std::optional<double> least_squares_score(const WeightedMoments& m,
                                          const std::vector<Index>& columns) {
  std::vector<Index> live;
  for (Index j : columns)
    if (m.gram(j, j) != 0.0) live.push_back(j);
  if (live.empty()) return 0.0;
  const MatrixXd gram = submatrix(m.gram, live);
  Eigen::LLT<MatrixXd> factor(gram);
  if (factor.info() != Eigen::Success) return std::nullopt;
  const MatrixXd& lower = factor.matrixLLT();
  for (Index a = 0; a < gram.rows(); ++a)
    if (!(lower(a, a) * lower(a, a) > kCollinear * gram(a, a))) return std::nullopt;
  const VectorXd products = subvector(m.products, live);
  const double explained = products.dot(factor.solve(products));
  return 1.0 - (m.target_square - explained) / m.target_square;
}

std::optional<SelectedFeatures> forward_selection(const WeightedMoments& m, Index num_features) {
  const Index d = m.gram.rows();
  SelectedFeatures out;
  std::vector<Index>& used = out.features;
  std::vector<Index> candidate;
  for (Index round = 0; round < std::min(num_features, d); ++round) {
    double best_score = -100000000.0;
    Index best = 0;
    std::vector<double> scores;
    for (Index j = 0; j < d; ++j) {
      if (std::find(used.begin(), used.end(), j) != used.end()) continue;
      candidate = used;
      candidate.push_back(j);
      const std::optional<double> score = least_squares_score(m, candidate);
      if (!score) return std::nullopt;
      scores.push_back(*score);
      if (*score > best_score) {
        best = j;
        best_score = *score;
      }
    }
    // The winner must beat every other candidate by more than rounding.
    int near_best = 0;
    for (double s : scores) near_best += within(s, best_score, kTie) ? 1 : 0;
    if (near_best > 1) return std::nullopt;
    used.push_back(best);
  }
  return out;
}

std::optional<SelectedFeatures> highest_weights(const WeightedMoments& m,
                                                const Eigen::Ref<const VectorXd>& first_row,
                                                Index num_features) {
  const Index d = m.gram.rows();
  MatrixXd hessian = m.gram;
  hessian.diagonal().array() += 0.01;
  const VectorXd coef = hessian.llt().solve(m.products);
  const VectorXd weighted = coef.cwiseProduct(first_row);
  const std::vector<Index> order = by_magnitude(weighted);
  const size_t keep = static_cast<size_t>(std::min(num_features, d));
  // Only the cut matters: the order inside the kept set is settled by the final fit's own sort.
  if (keep < order.size() && !clearly_ordered(weighted, order, keep - 1, keep)) return std::nullopt;
  SelectedFeatures out;
  out.features.assign(order.begin(), order.begin() + keep);
  return out;
}

// One point of the lasso path: the coefficients after a step, with the columns whose value may
// be zero in scikit-learn's arithmetic and not in ours (or the reverse).
struct PathPoint {
  VectorXd coef;
  std::vector<Index> unsure;
};

// scikit-learn's lars_path(method="lasso") on the weighted rows, followed step for step on the
// Gram matrix; then LIME's walk back from the end of the path to the last point with at most
// `num_features` non-zero coefficients.
std::optional<SelectedFeatures> lasso_path(const WeightedMoments& m, Index num_features) {
  const Index d = m.gram.rows();
  const double n = static_cast<double>(m.rows);
  const MatrixXd& gram = m.gram;
  // A covariance is a sum of products bounded by |z_j| |t|: its rounding scales with that
  // bound, not with its value, and is nil for a column of zeros.
  auto tolerance_of = [&](Index j) { return kTie * std::sqrt(m.gram(j, j) * m.target_square); };
  double covariance_tolerance = 0.0;
  for (Index j = 0; j < d; ++j)
    covariance_tolerance = std::max(covariance_tolerance, tolerance_of(j));

  std::vector<PathPoint> path{{VectorXd::Zero(d), {}}};
  VectorXd coef = VectorXd::Zero(d);
  VectorXd cov = m.products;  // entries of the inactive columns are current
  std::vector<Index> active, inactive;
  for (Index j = 0; j < d; ++j) inactive.push_back(j);
  std::vector<double> signs;
  MatrixXd lower = MatrixXd::Zero(d, d);  // Cholesky factor of the active Gram block
  Index n_iter = 0;
  bool drop = false;
  double alpha = 0.0, prev_alpha = 0.0;
  while (true) {
    double C = 0.0, C_signed = 0.0, C_tolerance = 0.0;
    size_t pick = 0;
    for (size_t p = 0; p < inactive.size(); ++p) {
      if (p == 0 || std::abs(cov(inactive[p])) > C) {
        pick = p;
        C = std::abs(cov(inactive[p]));
      }
      C_tolerance = std::max(C_tolerance, tolerance_of(inactive[p]));
    }
    if (!inactive.empty()) C_signed = cov(inactive[pick]);
    prev_alpha = alpha;
    alpha = C / n;
    if (within(C, kEqualityTolerance * n, C_tolerance)) return std::nullopt;
    if (alpha <= kEqualityTolerance) break;
    if (n_iter >= kMaxIter || static_cast<Index>(active.size()) >= d) break;
    const Index k = static_cast<Index>(active.size());
    if (!drop) {
      // The column to enter must lead the others by more than rounding.
      for (size_t p = 0; p < inactive.size(); ++p)
        if (p != pick && std::abs(cov(inactive[p])) >= C - covariance_tolerance)
          return std::nullopt;
      const Index j = inactive[pick];
      VectorXd w(k);
      for (Index q = 0; q < k; ++q) w(q) = gram(active[q], j);
      if (k > 0) lower.topLeftCorner(k, k).triangularView<Eigen::Lower>().solveInPlace(w);
      const double c = gram(j, j);
      const double diag = std::max(std::sqrt(std::abs(c - w.squaredNorm())), kEps);
      // scikit-learn drops a degenerate column with a warning below 1e-7.
      if (diag < 1e-7 * (1.0 + 1e-6) || !(diag * diag > kCollinear * c)) return std::nullopt;
      lower.row(k).head(k) = w.transpose();
      lower(k, k) = diag;
      signs.push_back(C_signed > 0.0 ? 1.0 : (C_signed < 0.0 ? -1.0 : 0.0));
      active.push_back(j);
      inactive.erase(inactive.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    const Index n_active = static_cast<Index>(active.size());
    // scikit-learn stops the path with a warning when alpha grows.
    if (n_iter > 0 && alpha >= prev_alpha - covariance_tolerance / n) return std::nullopt;
    const VectorXd sign = Eigen::Map<const VectorXd>(signs.data(), n_active);
    const auto factor = lower.topLeftCorner(n_active, n_active).triangularView<Eigen::Lower>();
    VectorXd least_squares = factor.solve(sign);
    factor.transpose().solveInPlace(least_squares);
    const double AA = 1.0 / std::sqrt(least_squares.dot(sign));
    if (!std::isfinite(AA)) return std::nullopt;
    least_squares *= AA;

    const Index n_inactive = static_cast<Index>(inactive.size());
    VectorXd corr(n_inactive), inactive_cov(n_inactive);
    for (Index p = 0; p < n_inactive; ++p) {
      double s = 0.0;
      for (Index q = 0; q < n_active; ++q) s += gram(inactive[p], active[q]) * least_squares(q);
      corr(p) = round15(s);
      inactive_cov(p) = cov(inactive[p]);
    }
    const VectorXd g1 = (C - inactive_cov.array()) / (AA - corr.array() + kTiny32);
    const VectorXd g2 = (C + inactive_cov.array()) / (AA + corr.array() + kTiny32);
    double gamma = std::min({min_pos(g1), min_pos(g2), C / AA});

    VectorXd z(n_active);
    for (Index q = 0; q < n_active; ++q) z(q) = -coef(active[q]) / (least_squares(q) + kTiny32);
    const double z_pos = min_pos(z);
    if (within(z_pos, gamma, kTie * std::max(z_pos, gamma))) return std::nullopt;
    drop = false;
    Index drop_at = -1;
    if (z_pos < gamma) {
      for (Index q = 0; q < n_active; ++q) {
        if (!within(z(q), z_pos, kTie * z_pos)) continue;
        // Several columns leaving at once: scikit-learn's bookkeeping for that is its own.
        if (drop_at >= 0) return std::nullopt;
        drop_at = q;
      }
      gamma = z_pos;
      drop = true;
    }
    ++n_iter;
    PathPoint point{VectorXd::Zero(d), {}};
    for (Index q = 0; q < n_active; ++q)
      point.coef(active[q]) = coef(active[q]) + gamma * least_squares(q);
    coef = point.coef;
    for (Index p = 0; p < n_inactive; ++p) cov(inactive[p]) -= gamma * corr(p);
    if (drop) {
      const Index j = active[drop_at];
      point.unsure.push_back(j);
      active.erase(active.begin() + drop_at);
      signs.erase(signs.begin() + drop_at);
      const Index left = n_active - 1;
      if (left > 0) {
        Eigen::LLT<MatrixXd> refactor(submatrix(gram, active));
        if (refactor.info() != Eigen::Success) return std::nullopt;
        lower.topLeftCorner(left, left) = refactor.matrixL();
      }
      double c = m.products(j);
      for (Index a : active) c -= gram(j, a) * coef(a);
      cov(j) = c;
      inactive.insert(inactive.begin(), j);
    }
    path.push_back(std::move(point));
  }

  SelectedFeatures out;
  if (path.size() == 1) {
    out.whole_range = true;
    for (Index j = 0; j < d; ++j) out.features.push_back(j);
    return out;
  }
  const size_t k = static_cast<size_t>(num_features);
  for (size_t i = path.size() - 1; i >= 1; --i) {
    const PathPoint& point = path[i];
    const double tolerance = kTie * point.coef.cwiseAbs().maxCoeff();
    std::vector<Index> sure;
    size_t unsure = 0;
    for (Index j = 0; j < d; ++j) {
      const double v = point.coef(j);
      const bool listed =
          std::find(point.unsure.begin(), point.unsure.end(), j) != point.unsure.end();
      if (listed || (v != 0.0 && std::abs(v) <= tolerance))
        ++unsure;
      else if (v != 0.0)
        sure.push_back(j);
    }
    const bool last = i == 1;
    if (sure.size() + unsure <= k || last) {
      if (unsure > 0) return std::nullopt;
      out.features = sure;
      return out;
    }
    if (sure.size() <= k) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool WeightedMoments::usable() const {
  return gram.allFinite() && products.allFinite() && column_means.allFinite() &&
         std::isfinite(target_mean) && std::isfinite(target_square) &&
         target_square > 1e-12 * target_scale * target_scale * weight_sum;
}

WeightedMoments weighted_moments(const Eigen::Ref<const RowMatrix>& X,
                                 const Eigen::Ref<const Eigen::VectorXd>& y,
                                 const Eigen::Ref<const Eigen::VectorXd>& w) {
  const Index n = X.rows(), d = X.cols();
  WeightedMoments out;
  out.rows = n;
  out.weight_sum = w.sum();
  out.column_means = (X.transpose() * w) / out.weight_sum;
  out.target_mean = y.dot(w) / out.weight_sum;
  out.target_scale = n > 0 ? y.cwiseAbs().maxCoeff() : 0.0;
  for (Index j = 0; j < d && n > 0; ++j)
    if ((X.col(j).array() == X(0, j)).all()) out.column_means(j) = X(0, j);
  const VectorXd roots = w.cwiseSqrt();
  MatrixXd Z = (X.rowwise() - out.column_means.transpose());
  Z.array().colwise() *= roots.array();
  const VectorXd t = (y.array() - out.target_mean) * roots.array();
  out.gram = MatrixXd::Zero(d, d);
  out.gram.selfadjointView<Eigen::Lower>().rankUpdate(Z.transpose());
  out.gram.triangularView<Eigen::StrictlyUpper>() = out.gram.transpose();
  out.products = Z.transpose() * t;
  out.target_square = t.squaredNorm();
  return out;
}

std::optional<SelectedFeatures> select_features(const WeightedMoments& moments,
                                                const Eigen::Ref<const Eigen::VectorXd>& first_row,
                                                Eigen::Index num_features,
                                                FeatureSelection method) {
  const Index d = moments.gram.rows();
  if (num_features < 1 || d < 1 || !moments.usable()) return std::nullopt;
  switch (method) {
    case FeatureSelection::kNone: {
      SelectedFeatures out;
      for (Index j = 0; j < d; ++j) out.features.push_back(j);
      return out;
    }
    case FeatureSelection::kForward:
      return forward_selection(moments, num_features);
    case FeatureSelection::kHighestWeights:
      return highest_weights(moments, first_row, num_features);
    case FeatureSelection::kLassoPath:
      return lasso_path(moments, num_features);
    case FeatureSelection::kAuto:
      return num_features <= 6 ? forward_selection(moments, num_features)
                               : highest_weights(moments, first_row, num_features);
  }
  return std::nullopt;
}

std::optional<RidgeSurrogate> ridge_surrogate(const Eigen::Ref<const RowMatrix>& X,
                                              const Eigen::Ref<const Eigen::VectorXd>& y,
                                              const Eigen::Ref<const Eigen::VectorXd>& w,
                                              const WeightedMoments& moments,
                                              const std::vector<Eigen::Index>& features,
                                              double alpha) {
  if (features.empty() || !moments.usable()) return std::nullopt;
  const Index k = static_cast<Index>(features.size());
  MatrixXd hessian = submatrix(moments.gram, features);
  hessian.diagonal().array() += alpha;
  Eigen::LLT<MatrixXd> factor(hessian);
  if (factor.info() != Eigen::Success) return std::nullopt;
  RidgeSurrogate out;
  out.coef = factor.solve(subvector(moments.products, features));
  out.intercept = moments.target_mean - subvector(moments.column_means, features).dot(out.coef);
  out.order = by_magnitude(out.coef);
  if (!clearly_ordered(out.coef, out.order, 0, out.order.size())) return std::nullopt;

  const Index n = X.rows();
  double residual = 0.0, total = 0.0;
  for (Index i = 0; i < n; ++i) {
    double prediction = 0.0;
    for (Index a = 0; a < k; ++a) prediction += X(i, features[a]) * out.coef(a);
    prediction += out.intercept;
    const double r = y(i) - prediction;
    const double c = y(i) - moments.target_mean;
    residual += w(i) * r * r;
    total += w(i) * c * c;
  }
  // r2_score's convention: a perfect fit scores 1, a constant target otherwise 0.
  if (residual == 0.0)
    out.score = 1.0;
  else if (total == 0.0)
    out.score = 0.0;
  else
    out.score = 1.0 - residual / total;
  double local = 0.0;
  for (Index a = 0; a < k; ++a) local += X(0, features[a]) * out.coef(a);
  out.local_prediction = local + out.intercept;
  return out;
}

}  // namespace vmp::lime
