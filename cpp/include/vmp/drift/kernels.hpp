// Python-free numeric core of the drift constraints: range merging, histogram edges, and the
// array passes behind the violation checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vmp {
namespace drift {

// A counted closed interval, as the merge sees it (bounds and count as doubles).
struct Range {
  double min;
  double max;
};

// One merged range: the input index that opens it (its copy becomes the merged range) and the
// input indices merged into it afterwards, in merge order.
struct MergedGroup {
  std::size_t opener;
  std::vector<std::size_t> members;
};

// Stable sort by `min`, then one pass that merges each range into the last merged one when the
// two lie within `threshold` of each other (the merged range's bounds grow as ranges join).
std::vector<MergedGroup> merge_ranges(const std::vector<Range>& ranges, double threshold);

// Most buckets a learned histogram gets, whatever the values: one outlier far from the bulk
// would otherwise ask for millions of them.
constexpr long long kMaxHistogramBuckets = 10000;

// `n` evenly spaced edges from `start` to `stop`, both included, computed as NumPy's linspace
// does; `step` receives the spacing (NaN when n < 2). Throws std::invalid_argument for n < 0.
std::vector<double> linspace_edges(double start, double stop, long long n, double* step);

// Number of float edges for a proposed (fractional) bucket count: its ceiling, at most
// kMaxHistogramBuckets + 1. Throws std::invalid_argument when `bins` is NaN.
long long float_edge_count(double bins);

// Bucket width of an integer histogram: the ceiling of the proposed width, widened where the
// span from min to max would otherwise need more than kMaxHistogramBuckets buckets, and at most
// 2^62. Throws std::invalid_argument when the width or the bounds are not finite.
std::int64_t integer_bucket_width(double proposed, double min, double max);

// Integer edges min, min + width, ... below max + width, computed as NumPy's integer arange,
// wherever those edges, read as doubles, rise strictly and hold every value from min to max
// (values read as doubles too). Where they do not (values beyond 2^53, where doubles cannot
// carry the steps), exact integer steps of at least `width` from the floor of min up to the first
// edge that reaches max. Throws std::invalid_argument when the bounds are not finite or lie
// outside the 64-bit integers, or width is not positive.
std::vector<std::int64_t> integer_edges(double min, double max, std::int64_t width);

// Open-addressing map from 64-bit keys to codes (the first code wins for a repeated key).
class KeyIndex {
 public:
  explicit KeyIndex(const std::vector<std::uint64_t>& keys);
  // Key i maps to codes[i] instead of i.
  KeyIndex(const std::vector<std::uint64_t>& keys, const std::vector<std::int32_t>& codes);
  // Code of `key`, or -1.
  std::int32_t find(std::uint64_t key) const;
  // codes[i] = find(values[i]) for n values.
  void lookup(const std::uint64_t* values, std::size_t n, std::int32_t* codes) const;

 private:
  std::vector<std::uint64_t> slots_;
  std::vector<std::int32_t> codes_;
  std::uint64_t mask_ = 0;
  // Keys that read as integers within a small span get a direct table.
  bool dense_ = false;
  std::int64_t base_ = 0;
  std::vector<std::int32_t> table_;
};

// Map from texts to codes (the first code wins for a repeated text).
class TextIndex {
 public:
  explicit TextIndex(std::vector<std::string> keys);
  std::int32_t find(std::string_view key) const;

 private:
  std::vector<std::string> keys_;
  std::unordered_map<std::string_view, std::int32_t> codes_;
};

// Learned category texts, sorted by how payload values find them: integer texts and the texts
// of whole floats by their integer value (so 3, 3.0 and -0.0/0.0 meet), other float texts by
// their bits, truth values by their own slots, everything else by its text.
class CategoryKeys {
 public:
  struct Number {
    double value;
    std::int32_t code;
  };
  CategoryKeys(const std::vector<std::int64_t>& ints, const std::vector<std::int32_t>& int_codes,
               const std::vector<double>& floats, const std::vector<std::int32_t>& float_codes,
               std::int32_t true_code, std::int32_t false_code, std::vector<std::string> texts);
  std::int32_t of_int(std::int64_t v) const { return ints_.find(static_cast<std::uint64_t>(v)); }
  std::int32_t of_double(double v) const;
  std::int32_t of_bool(bool v) const { return v ? true_ : false_; }
  std::int32_t of_text(std::string_view t) const { return texts_.find(t); }

 private:
  KeyIndex ints_;
  KeyIndex floats_;
  std::int32_t true_;
  std::int32_t false_;
  TextIndex texts_;
};

// Whether `v` is a whole number that an int64 holds exactly; `out` receives it.
bool whole_int64(double v, std::int64_t* out);

// Bits of a double for value equality: -0.0 and 0.0 share one key.
std::uint64_t value_bits(double v);
// Bits of a double (-0.0 and 0.0 stay apart).
std::uint64_t text_bits(double v);

// out[i] = 1 when values[i] lies in none of the inclusive intervals [lows[k], highs[k]].
void outside_intervals(const double* values, std::size_t n, const std::vector<double>& lows,
                       const std::vector<double>& highs, std::uint8_t* out);

// out[i] |= 1 when codes[i] >= 0 and target[i] lies in none of the intervals of category
// codes[i]: intervals offsets[c] .. offsets[c + 1] - 1 of lows/highs.
void category_outside(const std::int32_t* codes, const double* target, std::size_t n,
                      const std::vector<std::size_t>& offsets, const std::vector<double>& lows,
                      const std::vector<double>& highs, std::uint8_t* out);

// out[i] |= flagged[s * n_targets + t] for s = source[i], t = target[i], both >= 0.
void pair_flags(const std::int32_t* source, const std::int32_t* target, std::size_t n,
                const std::vector<std::uint8_t>& flagged, std::size_t n_targets, std::uint8_t* out);

// Expected count of every (source, target) value pair under independence, scaled by
// `factor` and cut toward zero: (((cs / total) * (ct / total)) * total) * factor.
std::vector<std::int64_t> expected_pair_counts(const std::vector<double>& source_counts,
                                               const std::vector<double>& target_counts,
                                               double total, double factor);

}  // namespace drift
}  // namespace vmp
