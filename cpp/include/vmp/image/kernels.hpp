// Numeric kernels of image explanations: segment counts, outcome images drawn from chosen
// segments, the byte-range test of PNG encoding, unique arg-max per probability row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vmp {
namespace image {

// Number of distinct values among `n` segment ids.
std::size_t count_distinct(const std::int64_t* ids, std::size_t n);

// True when every one of the `n` values is a finite whole number within 0..255.
bool whole_bytes(const double* values, std::size_t n);

// Outcome image: `out` (pixels x channels, row-major) takes the channels of `image` at every
// pixel whose segment id equals one of `ids`, and 0 elsewhere.
void paint_segments(const std::int64_t* segments, const double* image, std::size_t pixels,
                    std::size_t channels, const std::vector<double>& ids, double* out);

// Per row of a rows x cols row-major matrix: the column of its largest value when that value
// occurs once in the row, else -1 (ties, rows holding NaN, empty rows).
std::vector<long> unique_arg_max(const double* values, std::size_t rows, std::size_t cols);

}  // namespace image
}  // namespace vmp
