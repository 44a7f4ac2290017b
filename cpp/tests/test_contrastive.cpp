// Checks of the contrastive search kernels: NumPy's rounding, closeness, grids and sums, and the
// thresholding and projection steps.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "vmp/contrastive/kernels.hpp"

namespace {

namespace ck = vmp::contrastive;
using vmp_check::same_bits;

void contrastive_numpy_forms() {
  // np.round: half to even after scaling, so 2.675 (267.5 once scaled) goes up and 1.005
  // (100.49999999999999 once scaled) down.
  struct Case {
    double x;
    int decimals;
    double expected;
  };
  const Case rounding[] = {{2.5, 0, 2.0},   {-0.5, 0, -0.0},  {1.5, 0, 2.0},       {0.125, 2, 0.12},
                           {1.005, 2, 1.0}, {2.675, 2, 2.68}, {-1.2345, 3, -1.234}};
  for (const Case& c : rounding) CHECK(same_bits(ck::round_decimals(c.x, c.decimals), c.expected));

  // np.isclose(a, b, rtol=1e-5, atol): infinities only equal themselves, NaN nothing.
  const double inf = std::numeric_limits<double>::infinity();
  CHECK(ck::is_close(1e5 + 1, 1e5, 0.0) && !ck::is_close(1.0, 1.1, 0.05));
  CHECK(ck::is_close(inf, inf, 0.0) && !ck::is_close(inf, -inf, 0.0) && !ck::is_close(inf, 1, 1));
  CHECK(!ck::is_close(std::nan(""), std::nan(""), 1.0));

  // np.linspace(0.1, 0.7, 7) to the bit; the last point is the bound itself.
  const std::vector<double> points = ck::linspace(0.1, 0.7, 7);
  const double expected[] = {0x1.999999999999ap-4,
                             0x1.999999999999ap-3,
                             0x1.3333333333333p-2,
                             0x1.999999999999ap-2,
                             0x1.0p-1,
                             0x1.3333333333333p-1,
                             0x1.6666666666666p-1};
  CHECK(points.size() == 7);
  for (int k = 0; k < 7 && k < static_cast<int>(points.size()); ++k)
    CHECK(same_bits(points[k], expected[k]));
  CHECK((ck::linspace(3, 5, 1) == std::vector<double>{3}) && ck::linspace(3, 5, 0).empty());

  // np.add.reduce(v), v = (i % 7 - 3) / 3.0 + 0.01 * i over np.arange(1000); a left-to-right
  // sum gives 0x1.3820000000001p+12.
  const std::vector<double> v = vmp_check::order_sensitive_values(1000);
  CHECK(same_bits(ck::pairwise_sum(v.data(), v.size()), 0x1.382p+12));
}

void contrastive_grids() {
  // Rounded or floored points collapse to distinct ascending values.
  CHECK((ck::float_grid(0, 1, 4, 1) == std::vector<double>{0.0, 0.3, 0.7, 1.0}));
  CHECK((ck::float_grid(1, 0, 3, 0) == std::vector<double>{0.0, 1.0}));
  CHECK((ck::int_grid(0, 2, 5) == std::vector<std::int64_t>{0, 1, 2}));
  CHECK((ck::int_grid(-1.5, 0, 2) == std::vector<std::int64_t>{-2, 0}));
  CHECK(vmp_check::throws<std::overflow_error>([] { ck::int_grid(0, 1e19, 3); }));

  // Nearest first; equal distances keep grid order; NaN distances last.
  using Order = std::vector<std::size_t>;
  CHECK((ck::nearest_first(std::vector<double>{0, 1, 2, 3}, 1.5) == Order{1, 2, 0, 3}));
  CHECK((ck::nearest_first(std::vector<double>{std::nan(""), 5, 1}, 4) == Order{1, 2, 0}));
  // The distances of the integer grid do not overflow at the ends of the range.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  CHECK((ck::nearest_first(std::vector<std::int64_t>{lo, hi, 7}, 0) == Order{2, 1, 0}));
  CHECK((ck::nearest_first(std::vector<std::int64_t>{hi, lo}, lo) == Order{1, 0}));
}

void contrastive_steps() {
  // Outside the band [-beta, beta] a value moves toward 0 by beta; inside it takes the base
  // value; NaN stays.
  const double input[] = {2.0, -3.0, 0.5, -1.0, std::nan("")};
  const double base[] = {9, 9, 7, 6, 5};
  double out[5];
  ck::ista(input, base, 1.0, out, 5);
  CHECK(out[0] == 1.0 && out[1] == -2.0 && out[2] == 7 && out[3] == 6 && std::isnan(out[4]));

  // Pertinent positive: delta stays between the record and the base, whichever is larger.
  const double x[] = {1, 1, 5, 5};
  const double b[] = {3, 3, 2, 2};
  double delta[] = {5, 0, 1, 9};
  ck::project_positive(x, b, delta, 4);
  CHECK(delta[0] == 3 && delta[1] == 1 && delta[2] == 2 && delta[3] == 5);

  // Pertinent negative: the sign toward the base is cut, then the bound; no bound, no cut.
  const double lower[] = {0, 0, 0, 0};
  const double upper[] = {6, 6, 6, 6};
  double d1[] = {1, -7, -1, 4};
  ck::project_negative(x, b, lower, upper, d1, 4);
  CHECK(d1[0] == 0 && d1[1] == -1 && d1[2] == 0 && d1[3] == 1);
  double d2[] = {1, -7, -1, 4};
  ck::project_negative(x, b, nullptr, nullptr, d2, 4);
  CHECK(d2[0] == 0 && d2[1] == -7 && d2[2] == 0 && d2[3] == 4);

  // np.argmax: the first of equal largest, the first NaN over everything.
  const double tie[] = {2, 5, 5};
  const double with_nan[] = {9, std::nan(""), std::nan("")};
  CHECK(ck::arg_max(tie, 3) == 1 && ck::arg_max(with_nan, 3) == 1);

  // Nearest real: the first among equal distances, NaN skipped, all NaN gives 0.
  CHECK(ck::nearest_index({1, 3}, 2) == 0);
  CHECK(ck::nearest_index({std::nan(""), 5}, 4) == 1);
  CHECK(ck::nearest_index({std::nan(""), std::nan("")}, 4) == 0);

  // Counts 1 and 3 of the reals 0 and 4: mean 3, weighted absolute deviation (3 + 3) / 4.
  CHECK(vmp_check::near(ck::categorical_spread({1, 3}, {0, 4}), std::sqrt(1.5)));
}

}  // namespace

int main() {
  contrastive_numpy_forms();
  contrastive_grids();
  contrastive_steps();
  return vmp_check::report("contrastive");
}
