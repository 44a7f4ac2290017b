// Constrained ridge fit on the moments of the rows (see vmp/lime/ridge.hpp).
#include "vmp/lime/ridge.hpp"

namespace vmp::lime {

RidgeMoments ridge_moments(const Eigen::Ref<const RowMatrix>& X,
                           const Eigen::Ref<const Eigen::VectorXd>& y,
                           const Eigen::Ref<const Eigen::VectorXd>& row_scales) {
  RidgeMoments out;
  const Eigen::Index n = X.rows(), d = X.cols();
  out.rows = n;
  out.column_means = Eigen::VectorXd::Zero(d);
  out.gram = Eigen::MatrixXd::Zero(d, d);
  out.products = Eigen::VectorXd::Zero(d);
  if (n == 0) return out;
  RowMatrix centred = X;
  Eigen::VectorXd target = y;
  if (row_scales.size() == n) {
    centred.array().colwise() *= row_scales.array();
    target.array() *= row_scales.array();
  }
  out.column_means = centred.colwise().mean().transpose();
  out.target_mean = target.mean();
  centred.rowwise() -= out.column_means.transpose();
  out.gram.noalias() = centred.transpose() * centred;
  out.products = centred.transpose() * (target.array() - out.target_mean).matrix();
  return out;
}

RidgeFit positive_dominant_ridge(const RidgeMoments& moments, double alpha, bool constrained) {
  const Eigen::Index d = moments.gram.rows();
  // The intercept is free and unpenalised: at the optimum it is t - m'w, which leaves the
  // centred problem in w alone.
  Eigen::MatrixXd hessian = moments.gram;
  hessian.diagonal().array() += alpha;
  Eigen::LDLT<Eigen::MatrixXd> factor(hessian);
  RidgeFit out;
  out.coef = factor.solve(moments.products);
  // Writing w as the difference of two non-negative parts binds nothing, so the one
  // inequality is sum(w) >= 0. Active set: when the free minimum breaks it, it holds with
  // equality, and the multiplier of sum(w) = 0 is positive.
  const double total = out.coef.sum();
  if (constrained && total < 0.0) {
    const Eigen::VectorXd direction = factor.solve(Eigen::VectorXd::Ones(d));
    out.coef -= direction * (total / direction.sum());
  }
  out.intercept = moments.target_mean - moments.column_means.dot(out.coef);
  return out;
}

}  // namespace vmp::lime
