// Numeric kernels of the contrastive searches (see vmp/contrastive/kernels.hpp).
#include "vmp/contrastive/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace vmp {
namespace contrastive {

// nearbyint follows the current rounding mode, which defaults to round-half-to-even:
// round_decimals(0.125, 2) scales to 12.5, which rounds to 12 and gives 0.12.
double round_decimals(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::nearbyint(x * scale) / scale;
}

bool is_close(double a, double b, double atol) {
  // An infinity is close only to the same infinity; otherwise the tolerance grows with |b| alone,
  // so swapping a and b can change the answer. For example, 100.0005 against 100 with atol 0
  // passes, since 0.0005 <= 0.001.
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= atol + 1e-05 * std::fabs(b);
}

// Gives n evenly spaced points from lb to ub inclusive, e.g. (0, 1, 5) gives 0, 0.25, 0.5, 0.75,
// 1; n of 1 gives just lb.
std::vector<double> linspace(double lb, double ub, std::size_t n) {
  std::vector<double> points(n);
  if (n == 0) return points;
  const double delta = ub - lb;
  if (n > 1) {
    const double div = static_cast<double>(n - 1);
    const double step = delta / div;
    for (std::size_t k = 0; k < n; ++k) {
      // A zero step (denormal spans) divides first, as NumPy does.
      points[k] =
          (step == 0 ? (static_cast<double>(k) / div) * delta : static_cast<double>(k) * step) + lb;
    }
    // The last point is set exactly to ub, so accumulated rounding in k * step cannot leave it
    // short.
    points[n - 1] = ub;
  } else {
    points[0] = 0.0 * delta + lb;
  }
  return points;
}

template <typename T>
static void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Rounding can merge points, so the sorted, duplicate-free grid may be shorter than n: (0, 1, 5,
// 0) rounds to 0, 0, 0, 1, 1 and returns {0, 1}.
std::vector<double> float_grid(double lb, double ub, std::size_t n, int decimals) {
  std::vector<double> grid = linspace(lb, ub, n);
  for (double& g : grid) g = round_decimals(g, decimals);
  sort_unique(grid);
  return grid;
}

std::vector<std::int64_t> int_grid(double lb, double ub, std::size_t n) {
  std::vector<std::int64_t> grid;
  grid.reserve(n);
  for (double g : linspace(lb, ub, n)) {
    const double floored = std::floor(g);
    // A NaN fails both comparisons, so it throws here too, as does any point outside the 64-bit
    // range.
    if (!(floored >= -9223372036854775808.0 && floored < 9223372036854775808.0))
      throw std::overflow_error("grid point does not fit a 64-bit integer");
    grid.push_back(static_cast<std::int64_t>(floored));
  }
  sort_unique(grid);
  return grid;
}

template <typename T, typename D>
static std::vector<std::size_t> stable_order(const std::vector<T>& grid, D distance) {
  std::vector<std::size_t> order(grid.size());
  std::iota(order.begin(), order.end(), 0);
  // The sort is stable, so points at equal distance keep their grid order and the lower index
  // comes first.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return distance(grid[a]) < distance(grid[b]);
  });
  return order;
}

std::vector<std::size_t> nearest_first(const std::vector<double>& grid, double value) {
  return stable_order(grid, [value](double g) {
    const double d = std::fabs(g - value);
    // NaN distances sort last, as NumPy's sort places NaN.
    return std::isnan(d) ? INFINITY : d;
  });
}

std::vector<std::size_t> nearest_first(const std::vector<std::int64_t>& grid, std::int64_t value) {
  return stable_order(grid, [value](std::int64_t g) {
    // The difference is taken in 128 bits because values such as INT64_MAX - INT64_MIN would
    // overflow 64 bits.
    const __int128 d = static_cast<__int128>(g) - value;
    return d < 0 ? -d : d;
  });
}

// Adds in a pairwise tree to limit rounding error: fewer than 8 values are added in order, up to
// 128 use eight interleaved partial sums, and larger inputs split near the middle at a multiple of
// 8, so n = 200 recurses on 96 and 104.
double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    // Whole blocks of 8 stop at n - n % 8; for n = 20, blocks start at 8 and the tail 16..19 is
    // added one value at a time.
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// Soft-thresholding: a value beyond ±beta moves toward zero by beta, and one inside the band takes
// base[i]. With beta 1, an input of 3 gives 2 and -0.5 gives base[i]; only a NaN reaches the final
// branch and passes through.
void ista(const double* input, const double* base, double beta, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double v = input[i];
    if (v > beta)
      out[i] = v - beta;
    else if (v < -beta)
      out[i] = v + beta;
    else if (v <= beta && v >= -beta)
      out[i] = base[i];
    else
      out[i] = v;
  }
}

void project_positive(const double* x, const double* base, double* delta, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // delta[i] is clamped into the interval between x[i] and base[i], on whichever side x lies; a
    // NaN x matches neither branch and leaves delta unchanged.
    if (x[i] <= base[i]) {
      if (delta[i] > base[i])
        delta[i] = base[i];
      else if (delta[i] < x[i])
        delta[i] = x[i];
    } else if (x[i] > base[i]) {
      if (delta[i] < base[i])
        delta[i] = base[i];
      else if (delta[i] > x[i])
        delta[i] = x[i];
    }
  }
}

void project_negative(const double* x, const double* base, const double* lower, const double* upper,
                      double* delta, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // When x is at or below base, delta may not be positive; otherwise it may not be negative. A
    // null lower or upper pointer skips that bound.
    if (x[i] <= base[i]) {
      if (delta[i] > 0) delta[i] = 0;
      if (lower && delta[i] < lower[i] - x[i]) delta[i] = lower[i] - x[i];
    } else if (x[i] > base[i]) {
      if (delta[i] < 0) delta[i] = 0;
      if (upper && delta[i] > upper[i] - x[i]) delta[i] = upper[i] - x[i];
    }
  }
}

std::size_t arg_max(const double* row, std::size_t n) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The first NaN wins at once; otherwise ties keep the earliest maximum, and n == 0 returns 0
    // without reading row.
    if (std::isnan(row[i])) return i;
    if (row[i] > row[best]) best = i;
  }
  return best;
}

std::size_t nearest_index(const std::vector<double>& reals, double value) {
  std::size_t best = 0;
  double best_distance = INFINITY;
  bool found = false;
  for (std::size_t i = 0; i < reals.size(); ++i) {
    const double d = std::fabs(reals[i] - value);
    if (std::isnan(d)) continue;
    // The strict < keeps the first of equally near entries; NaN distances are skipped, so an empty
    // or all-NaN list returns 0.
    if (!found || d < best_distance) {
      best = i;
      best_distance = d;
      found = true;
    }
  }
  return best;
}

// Computes the square root of the count-weighted mean absolute deviation from the weighted mean:
// counts {1, 1} with reals {0, 2} give a mean of 1, a deviation of 2 and a result of sqrt(2 / 2) =
// 1. Zero total counts give NaN, and reals must be at least as long as counts.
double categorical_spread(const std::vector<double>& counts, const std::vector<double>& reals) {
  double total = 0, weighted = 0;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    total += counts[k];
    weighted += reals[k] * counts[k];
  }
  const double avg = weighted / total;
  double deviation = 0;
  for (std::size_t k = 0; k < counts.size(); ++k)
    deviation += counts[k] * std::fabs(reals[k] - avg);
  return std::sqrt(deviation / total);
}

}  // namespace contrastive
}  // namespace vmp
