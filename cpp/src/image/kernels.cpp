// Numeric kernels of image explanations.
#include "vmp/image/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace vmp {
namespace image {

// Counts each distinct id once by inserting all of them into a hash set, so {3, 3, 7} gives 2 and
// n = 0 gives 0.
std::size_t count_distinct(const std::int64_t* ids, std::size_t n) {
  std::unordered_set<std::int64_t> seen;
  // The reservation only avoids early rehashing; the set still grows past 256 ids.
  seen.reserve(256);
  for (std::size_t i = 0; i < n; ++i) seen.insert(ids[i]);
  return seen.size();
}

// Returns true when every value is an integer from 0 to 255, and true for n = 0.
bool whole_bytes(const double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    // NaN fails every comparison, infinities fail the range.
    if (!(v >= 0.0 && v <= 255.0) || v != std::floor(v)) return false;
  }
  return true;
}

// Copies the channels of each pixel whose segment id is chosen and leaves all other pixels zero;
// out holds pixels * channels values, one pixel after another.
void paint_segments(const std::int64_t* segments, const double* image, std::size_t pixels,
                    std::size_t channels, const std::vector<double>& ids, double* out) {
  std::fill(out, out + pixels * channels, 0.0);
  if (ids.empty()) return;
  std::unordered_set<std::int64_t> chosen;
  // Ids arrive as doubles: 2.5 is dropped and 3.0 selects segment 3, and magnitudes of 9e18 or
  // more are skipped so the cast stays within int64 range.
  for (double id : ids)
    if (id == std::floor(id) && std::fabs(id) < 9.0e18)
      chosen.insert(static_cast<std::int64_t>(id));
  if (chosen.empty()) return;
  for (std::size_t p = 0; p < pixels; ++p) {
    if (chosen.count(segments[p]) == 0) continue;
    const double* from = image + p * channels;
    std::copy(from, from + channels, out + p * channels);
  }
}

// Gives each row the column of its strictly largest value, or -1 on a tie, a NaN or zero columns:
// {1, 4, 2} gives 1, {1, 4, 4} gives -1.
std::vector<long> unique_arg_max(const double* values, std::size_t rows, std::size_t cols) {
  std::vector<long> out(rows, -1);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* row = values + r * cols;
    long best = -1;
    std::size_t count = 0;
    for (std::size_t j = 0; j < cols; ++j) {
      // A NaN maximum equals nothing, so such a row has no unique largest value.
      if (std::isnan(row[j])) {
        count = 0;
        break;
      }
      if (best < 0 || row[j] > row[best]) {
        best = static_cast<long>(j);
        count = 1;
      } else if (row[j] == row[best]) {
        ++count;
      }
    }
    if (count == 1) out[r] = best;
  }
  return out;
}

}  // namespace image
}  // namespace vmp
