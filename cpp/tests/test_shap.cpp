// Checks of the Shapley aggregation kernels: per-feature aggregates equal NumPy's, merges weight
// by record counts and refuse aggregates of different shapes.
#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <vector>

#include "check.hpp"
#include "vmp/shap/aggregation.hpp"

namespace {

using vmp::shap::Aggregation;
using vmp::shap::RowMatrix;
using vmp_check::near;
using vmp_check::same_bits;
using vmp_check::throws;

RowMatrix rows(std::initializer_list<std::initializer_list<double>> values) {
  RowMatrix m(values.size(), values.size() ? values.begin()->size() : 0);
  Eigen::Index i = 0;
  for (const auto& row : values) {
    Eigen::Index j = 0;
    for (double v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

void shap_aggregates() {
  const RowMatrix m = rows({{-1, 2}, {3, -4}});
  CHECK((vmp::shap::aggregate_rows(m, Aggregation::MeanAbs) == Eigen::RowVector2d(2, 3)));
  CHECK((vmp::shap::aggregate_rows(m, Aggregation::MaxAbs) == Eigen::RowVector2d(3, 4)));
  CHECK((vmp::shap::aggregate_rows(m, Aggregation::MeanSq) == Eigen::RowVector2d(5, 10)));

  // NaN propagates wherever it stands in the column.
  const double nan = std::nan("");
  for (Aggregation method : {Aggregation::MeanAbs, Aggregation::MaxAbs, Aggregation::MeanSq}) {
    CHECK(std::isnan(vmp::shap::aggregate_rows(rows({{5}, {nan}}), method)(0)));
    CHECK(std::isnan(vmp::shap::aggregate_rows(rows({{nan}, {5}}), method)(0)));
  }

  // No records: no maximum, and means are NaN.
  const RowMatrix empty(0, 2);
  CHECK(throws([&] { vmp::shap::aggregate_rows(empty, Aggregation::MaxAbs); }));
  CHECK(std::isnan(vmp::shap::aggregate_rows(empty, Aggregation::MeanAbs)(1)));
}

void shap_aggregates_in_numpy_order() {
  // v = (i % 7 - 3) / 3.0 + 0.01 * i, i = np.arange(1000)
  const std::vector<double> v = vmp_check::order_sensitive_values(1000);
  // One column: (v.reshape(-1, 1) ** 2).mean(axis=0), summed pairwise (left to right gives
  // 0x1.0ddf17db5f669p+5).
  const auto column = Eigen::Map<const RowMatrix>(v.data(), 1000, 1);
  CHECK(same_bits(vmp::shap::aggregate_rows(column, Aggregation::MeanSq)(0), 0x1.0ddf17db5f668p+5));
  // Two columns: (v.reshape(500, 2) ** 2).mean(axis=0), summed row by row (a pairwise sum of
  // each column gives 0x1.0d50ae9df5c04p+5 and 0x1.0e6d8118c90cdp+5).
  const auto pairs = Eigen::Map<const RowMatrix>(v.data(), 500, 2);
  const Eigen::RowVectorXd two = vmp::shap::aggregate_rows(pairs, Aggregation::MeanSq);
  CHECK(same_bits(two(0), 0x1.0d50ae9df5c03p+5) && same_bits(two(1), 0x1.0e6d8118c90ccp+5));
}

void shap_merges() {
  // One record's aggregate and three records' aggregate: weights 1 and 3, not a plain mean.
  const RowMatrix a1 = rows({{1, 2}}), a2 = rows({{5, 10}});
  const RowMatrix mean = vmp::shap::merge_weighted_mean(a1, 1, a2, 3, 4);
  CHECK(near(mean(0, 0), 4.0) && near(mean(0, 1), 8.0));
  const RowMatrix max = vmp::shap::merge_max(rows({{1, 20}}), rows({{5, 10}}));
  CHECK(max(0, 0) == 5 && max(0, 1) == 20);
  const double nan = std::nan("");
  const RowMatrix with_nan = vmp::shap::merge_max(rows({{nan, 1}}), rows({{1, nan}}));
  CHECK(std::isnan(with_nan(0, 0)) && std::isnan(with_nan(0, 1)));

  // Aggregates of different shapes (more features, or more classes) do not merge.
  const RowMatrix wider = rows({{1, 2, 3}}), taller = rows({{1, 2}, {3, 4}});
  for (const RowMatrix* other : {&wider, &taller}) {
    CHECK(throws([&] { vmp::shap::merge_weighted_mean(a1, 1, *other, 1, 2); }));
    CHECK(throws([&] { vmp::shap::merge_max(*other, a1); }));
  }
}

}  // namespace

int main() {
  shap_aggregates();
  shap_aggregates_in_numpy_order();
  shap_merges();
  return vmp_check::report("shap");
}
