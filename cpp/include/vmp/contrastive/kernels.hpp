// Numeric kernels of the contrastive searches: grids, rounding and closeness as NumPy computes
// them, the thresholding and projection steps, NumPy's pairwise summation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vmp {
namespace contrastive {

// `numpy.round(x, decimals)` for a double: scaled, rounded half to even, scaled back.
double round_decimals(double x, int decimals);

// `numpy.isclose(a, b, rtol=1e-5, atol=atol)` for two finite or infinite doubles.
bool is_close(double a, double b, double atol);

// `numpy.linspace(lb, ub, n)`: k*((ub-lb)/(n-1))+lb, last point ub.
std::vector<double> linspace(double lb, double ub, std::size_t n);

// Distinct ascending grid of the floating kind: linspace points rounded to `decimals` places.
std::vector<double> float_grid(double lb, double ub, std::size_t n, int decimals);
// Distinct ascending grid of the integer kind: linspace points floored to 64-bit integers.
// Throws std::overflow_error when a point does not fit.
std::vector<std::int64_t> int_grid(double lb, double ub, std::size_t n);

// Positions of `grid` in nearest-first order of |grid[i] - value|; equal distances keep their
// grid order (a stable sort).
std::vector<std::size_t> nearest_first(const std::vector<double>& grid, double value);
std::vector<std::size_t> nearest_first(const std::vector<std::int64_t>& grid, std::int64_t value);

// `numpy.add.reduce` over a contiguous run of doubles (pairwise summation, as NumPy sums).
double pairwise_sum(const double* a, std::size_t n);

// Shrinkage-thresholding: x > beta -> x - beta, x < -beta -> x + beta, in the closed band ->
// base[i]; anything else (NaN) unchanged.
void ista(const double* input, const double* base, double beta, double* out, std::size_t n);

// Clamp of delta between x and base (pertinent positive).
void project_positive(const double* x, const double* base, double* delta, std::size_t n);
// Sign and bound steps of a perturbation (pertinent negative); a null bound skips that side.
void project_negative(const double* x, const double* base, const double* lower, const double* upper,
                      double* delta, std::size_t n);

// Index of the largest value; the first among equal largest (NaN rows: first NaN wins, as
// NumPy's argmax).
std::size_t arg_max(const double* row, std::size_t n);

// Index of the entry of `reals` nearest to `value`; the first among equal distances; NaN
// distances everywhere give 0.
std::size_t nearest_index(const std::vector<double>& reals, double value);

// Spread of one categorical column: square root of the count-weighted mean absolute deviation
// of the reals from their count-weighted mean.
double categorical_spread(const std::vector<double>& counts, const std::vector<double>& reals);

}  // namespace contrastive
}  // namespace vmp
