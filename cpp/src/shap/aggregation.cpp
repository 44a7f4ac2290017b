// Python-free kernels of the Shapley explanations (see vmp/shap/aggregation.hpp).
#include "vmp/shap/aggregation.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vmp::shap {
namespace {

// Gives the per-entry term of the mean: the square under MeanSq and the magnitude for any other
// method. aggregate_rows handles MaxAbs before it ever reaches this.
double element(double v, Aggregation method) {
  return method == Aggregation::MeanSq ? v * v : std::fabs(v);
}

// NumPy's pairwise summation of a strided run (its reduction along one contiguous axis).
double pairwise_sum(const double* a, Eigen::Index n, Eigen::Index stride, Aggregation method) {
  // Runs shorter than eight are added left to right.
  if (n < 8) {
    double res = 0.;
    for (Eigen::Index i = 0; i < n; ++i) res += element(a[i * stride], method);
    return res;
  }
  // Up to 128 terms, eight accumulators each take every eighth element and are then combined in a
  // fixed tree, after which the n % 8 leftovers are added one by one. For n = 20, r[j] gets
  // elements j and 8 + j, then elements 16 to 19 are added.
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = element(a[j * stride], method);
    Eigen::Index i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += element(a[(i + j) * stride], method);
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += element(a[i * stride], method);
    return res;
  }
  // Longer runs split near the middle at a multiple of eight: n = 200 gives halves of 96 and 104.
  // Keeping this exact addition order keeps results identical to NumPy's to the last bit.
  Eigen::Index n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2, stride, method) +
         pairwise_sum(a + n2 * stride, n - n2, stride, method);
}

void check_same_shape(const Eigen::Ref<const RowMatrix>& a1,
                      const Eigen::Ref<const RowMatrix>& a2) {
  if (a1.rows() != a2.rows() || a1.cols() != a2.cols())
    throw std::invalid_argument("aggregates of different shapes cannot be merged");
}

}  // namespace

Eigen::RowVectorXd aggregate_rows(const Eigen::Ref<const RowMatrix>& values, Aggregation method) {
  const Eigen::Index n = values.rows();
  const Eigen::Index f = values.cols();
  Eigen::RowVectorXd out(f);
  if (method == Aggregation::MaxAbs) {
    // MaxAbs over zero rows has no starting value, so it raises NumPy's message. Zero rows with
    // zero columns returns an empty vector.
    if (n == 0 && f > 0)
      throw std::invalid_argument(
          "zero-size array to reduction operation maximum which has no identity");
    for (Eigen::Index j = 0; j < f; ++j) {
      double best = -std::numeric_limits<double>::infinity();
      for (Eigen::Index i = 0; i < n; ++i) {
        double v = std::fabs(values(i, j));
        // A NaN ends the column's scan and becomes its maximum, so NaN propagates.
        if (std::isnan(v)) {
          best = v;
          break;
        }
        if (v > best) best = v;
      }
      out(j) = best;
    }
    return out;
  }
  if (f == 1) {
    // A single column is contiguous: NumPy sums it pairwise.
    out(0) = 0. + pairwise_sum(values.data(), n, values.outerStride(), method);
  } else {
    // With several columns, each column is summed row by row in plain order, not pairwise.
    out.setZero();
    for (Eigen::Index i = 0; i < n; ++i)
      for (Eigen::Index j = 0; j < f; ++j) out(j) = out(j) + element(values(i, j), method);
  }
  // With zero rows under a mean, every entry is 0 / 0, so NaN.
  return out / static_cast<double>(n);
}

RowMatrix merge_weighted_mean(const Eigen::Ref<const RowMatrix>& a1, double r1,
                              const Eigen::Ref<const RowMatrix>& a2, double r2, double total) {
  check_same_shape(a1, a2);
  RowMatrix out(a1.rows(), a1.cols());
  for (Eigen::Index i = 0; i < a1.rows(); ++i)
    for (Eigen::Index j = 0; j < a1.cols(); ++j)
      out(i, j) = (a1(i, j) * r1 + a2(i, j) * r2) / total;
  return out;
}

RowMatrix merge_max(const Eigen::Ref<const RowMatrix>& a1, const Eigen::Ref<const RowMatrix>& a2) {
  check_same_shape(a1, a2);
  RowMatrix out(a1.rows(), a1.cols());
  for (Eigen::Index i = 0; i < a1.rows(); ++i)
    for (Eigen::Index j = 0; j < a1.cols(); ++j) {
      double x = a1(i, j), y = a2(i, j);
      // NaN is checked explicitly because x > y ? x : y alone returns y when only x is NaN.
      out(i, j) = (std::isnan(x) || std::isnan(y)) ? std::numeric_limits<double>::quiet_NaN()
                                                   : (x > y ? x : y);
    }
  return out;
}

}  // namespace vmp::shap
