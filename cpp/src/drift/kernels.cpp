// Python-free numeric core of the drift constraints (see vmp/drift/kernels.hpp).
#include "vmp/drift/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace vmp {
namespace drift {

namespace {

// NaN sorts after every number, so the order stays a strict weak one.
bool min_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// True unless the two ranges lie more than `t` apart (either side), as the merge defines it.
bool is_close(double last_min, double last_max, const Range& r, double t) {
  // With the group spanning [0, 10] and t 2, a range starting at 12 is close and one starting at
  // 12.5 is not.
  if (last_min > r.max + t) return false;
  if (last_max + t < r.min) return false;
  return true;
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// Indices are stable-sorted by min, so equal mins keep their input order. A range close to the
// running span of the current group joins its members and widens the span; otherwise it starts a
// group of its own. For [0,1], [5,6], [1.5,3] with threshold 1 the order is 0, 2, 1: [1.5,3] joins
// since 1 + 1 >= 1.5, making the span [0,3]; [5,6] starts a new group since 3 + 1 < 5.
std::vector<MergedGroup> merge_ranges(const std::vector<Range>& ranges, double threshold) {
  std::vector<std::size_t> order(ranges.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return min_less(ranges[a].min, ranges[b].min);
  });
  std::vector<MergedGroup> groups;
  double last_min = 0.0, last_max = 0.0;
  for (std::size_t idx : order) {
    const Range& r = ranges[idx];
    if (groups.empty() || !is_close(last_min, last_max, r, threshold)) {
      groups.push_back(MergedGroup{idx, {}});
      last_min = r.min;
      last_max = r.max;
      continue;
    }
    groups.back().members.push_back(idx);
    if (r.min < last_min) last_min = r.min;
    if (r.max > last_max) last_max = r.max;
  }
  return groups;
}

// Follows NumPy's linspace: each index times the step delta/(n-1), or, when that step underflows
// to zero, the fraction i/(n-1) times delta, then start added and the last value set to stop.
// Start 0, stop 10 and n 5 give step 2.5 and 0, 2.5, 5, 7.5, 10.
std::vector<double> linspace_edges(double start, double stop, long long n, double* step) {
  if (n < 0)
    throw std::invalid_argument("Number of samples, " + std::to_string(n) +
                                ", must be non-negative.");
  std::vector<double> y(static_cast<std::size_t>(n));
  const long long div = n - 1;
  const double delta = stop - start;
  double s = std::numeric_limits<double>::quiet_NaN();
  if (div > 0) {
    s = delta / static_cast<double>(div);
    if (s == 0.0) {
      for (long long i = 0; i < n; ++i) y[i] = (static_cast<double>(i) / div) * delta;
    } else {
      for (long long i = 0; i < n; ++i) y[i] = static_cast<double>(i) * s;
    }
  } else {
    // With n 0 or 1 there is no step and step reports NaN; n 1 gives start alone.
    for (long long i = 0; i < n; ++i) y[i] = static_cast<double>(i) * delta;
  }
  for (auto& v : y) v += start;
  if (n > 1) y[n - 1] = stop;
  if (step) *step = s;
  return y;
}

// Rounds the bucket count up to an edge count, capped one past kMaxHistogramBuckets; 3.2 gives 4,
// and +infinity gives the cap.
long long float_edge_count(double bins) {
  if (std::isnan(bins)) throw std::invalid_argument("histogram bucket count is not a number");
  const double limit = static_cast<double>(kMaxHistogramBuckets + 1);
  const double n = std::ceil(bins);
  return n > limit ? kMaxHistogramBuckets + 1 : static_cast<long long>(n);
}

// The proposed width is rounded up and then widened until (max - min) fits in kMaxHistogramBuckets
// buckets, so a proposal of 2.4 gives 3 when the range needs no wider buckets.
std::int64_t integer_bucket_width(double proposed, double min, double max) {
  if (!std::isfinite(proposed)) throw std::invalid_argument("histogram bin width is not a number");
  if (!std::isfinite(min) || !std::isfinite(max))
    throw std::invalid_argument("histogram bounds must be finite numbers");
  double width = std::ceil(proposed);
  const double widest = std::ceil((max - min) / static_cast<double>(kMaxHistogramBuckets));
  if (widest > width) width = widest;
  // A few rows spread over the whole 64-bit range ask for wider buckets than 64 bits hold; a
  // quarter of the range keeps every edge representable and still gives a handful of buckets.
  const double widest_held = 4611686018427387904.0;  // 2^62
  if (width > widest_held) width = widest_held;
  return static_cast<std::int64_t>(width);
}

namespace {

constexpr double kInt64Low = -9223372036854775808.0;  // -2^63, the least int64
constexpr double kInt64End = 9223372036854775808.0;   // 2^63, one past the greatest

// NumPy's integer arange over [min, max + width); empty when its edges would leave 64 bits.
std::vector<std::int64_t> arange_edges(double min, double max, std::int64_t width) {
  // The edge count is ceil((stop - min) / width), as in NumPy: min 0, max 10 and width 3 give stop
  // 13, five edges, and 0, 3, 6, 9, 12.
  const double stop = max + static_cast<double>(width);
  const double len = std::ceil((stop - min) / static_cast<double>(width));
  if (!(len > 0)) return {};
  if (len > static_cast<double>(kMaxHistogramBuckets + 2))
    throw std::invalid_argument("too many histogram edges");
  // 9.2e18 lies just below 2^63, so every edge computed below fits in int64; outside that bound no
  // edges are returned and integer_edges takes exact_edges instead.
  if (!(min >= -9.2e18) || !(stop < 9.2e18)) return {};
  // The first two values are cut to integers, then stepped evenly.
  const std::int64_t first = static_cast<std::int64_t>(min);
  // As in NumPy, the step is the difference of the first two values after truncation: min 2.5 and
  // width 3 give first 2 and delta int(5.5) - 2 = 3.
  const std::int64_t delta = static_cast<std::int64_t>(min + static_cast<double>(width)) - first;
  std::vector<std::int64_t> edges(static_cast<std::size_t>(len));
  for (std::size_t i = 0; i < edges.size(); ++i)
    edges[i] = first + static_cast<std::int64_t>(i) * delta;
  return edges;
}

// Whether the edges, as the doubles the bucketing compares, rise strictly and hold [min, max].
bool holds(const std::vector<std::int64_t>& edges, double min, double max) {
  // Near 2^63, neighbouring int64 edges can round to the same double; such edges, or edges that
  // miss min or max, are refused here.
  if (edges.empty() || static_cast<double>(edges.front()) > min ||
      static_cast<double>(edges.back()) < max)
    return false;
  for (std::size_t i = 1; i < edges.size(); ++i)
    if (!(static_cast<double>(edges[i - 1]) < static_cast<double>(edges[i]))) return false;
  return true;
}

// Edges in exact integer steps from the floor of min up to the first edge that reaches max as a
// double (the greatest int64 where the next step would leave 64 bits; it reads as 2^63, above
// every value). The step is at least four spacings of doubles at the values' magnitude, so no
// two edges meet as doubles.
std::vector<std::int64_t> exact_edges(double min, double max, std::int64_t width) {
  const double magnitude = std::max(std::fabs(min), std::fabs(max));
  const double spacing = std::nextafter(magnitude, HUGE_VAL) - magnitude;
  std::int64_t step = width;
  // Near 2^60 the spacing of doubles is 256, so the step becomes at least 1024 even when width is
  // 1.
  if (static_cast<double>(step) < 4 * spacing) step = static_cast<std::int64_t>(4 * spacing);
  std::int64_t edge = min <= kInt64Low ? std::numeric_limits<std::int64_t>::min()
                                       : static_cast<std::int64_t>(std::floor(min));
  std::vector<std::int64_t> edges{edge};
  while (static_cast<double>(edge) < max) {
    if (edges.size() > static_cast<std::size_t>(kMaxHistogramBuckets + 1))
      throw std::invalid_argument("too many histogram edges");
    std::int64_t next = 0;
    // An overflowing step saturates at the int64 maximum, which reads as 2^63 and so reaches any
    // allowed max, ending the loop.
    edge =
        __builtin_add_overflow(edge, step, &next) ? std::numeric_limits<std::int64_t>::max() : next;
    edges.push_back(edge);
  }
  return edges;
}

}  // namespace

std::vector<std::int64_t> integer_edges(double min, double max, std::int64_t width) {
  if (!std::isfinite(min) || !std::isfinite(max))
    throw std::invalid_argument("histogram bounds must be finite numbers");
  if (width <= 0) throw std::invalid_argument("histogram bin width must be positive");
  if (min < kInt64Low || max > kInt64End)
    throw std::invalid_argument("histogram bounds lie outside the 64-bit integers");
  // NumPy's edges, as ever, wherever they hold the values; where doubles cannot carry the steps
  // exactly (values beyond 2^53), exact integer steps.
  std::vector<std::int64_t> edges = arange_edges(min, max, width);
  // When max is below min, the arange edges are returned without the holds check.
  if (max < min || holds(edges, min, max)) return edges;
  return exact_edges(min, max, width);
}

// Each key's code defaults to its position in keys.
KeyIndex::KeyIndex(const std::vector<std::uint64_t>& keys)
    : KeyIndex(keys, [&] {
        std::vector<std::int32_t> codes(keys.size());
        std::iota(codes.begin(), codes.end(), 0);
        return codes;
      }()) {}

// Keys whose span, read as signed values, is under 4096 go into a table indexed by key minus the
// least key; others go into an open-addressing hash table with linear probing. For a repeated key
// both layouts keep the code of its first occurrence.
KeyIndex::KeyIndex(const std::vector<std::uint64_t>& keys,
                   const std::vector<std::int32_t>& key_codes) {
  if (!keys.empty()) {
    std::int64_t lo = static_cast<std::int64_t>(keys[0]), hi = lo;
    for (std::uint64_t k : keys) {
      lo = std::min(lo, static_cast<std::int64_t>(k));
      hi = std::max(hi, static_cast<std::int64_t>(k));
    }
    // The span in unsigned arithmetic: keys far apart overflow a signed difference.
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (span < 4096) {
      dense_ = true;
      base_ = lo;
      table_.assign(static_cast<std::size_t>(span + 1), -1);
      // Filled from the end, so for a repeated key the earliest position's code is written last
      // and kept.
      for (std::size_t i = keys.size(); i-- > 0;)
        table_[static_cast<std::size_t>(static_cast<std::int64_t>(keys[i]) - lo)] = key_codes[i];
      return;
    }
  }
  // The slot count is a power of two at least twice the key count, so mask_ replaces a modulo and
  // at least half the slots stay empty: 3 keys get 8 slots, 5 keys get 16.
  std::size_t cap = 8;
  while (cap < keys.size() * 2) cap <<= 1;
  slots_.assign(cap, 0);
  codes_.assign(cap, -1);
  mask_ = cap - 1;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // mix scrambles the key's bits, so nearby keys land in scattered slots rather than in one run.
    std::uint64_t h = mix(keys[i]) & mask_;
    while (codes_[h] >= 0 && slots_[h] != keys[i]) h = (h + 1) & mask_;
    if (codes_[h] < 0) {
      slots_[h] = keys[i];
      codes_[h] = key_codes[i];
    }
  }
}

std::int32_t KeyIndex::find(std::uint64_t key) const {
  if (dense_) {
    // In unsigned arithmetic a key below base wraps to a huge offset, so one comparison rejects
    // keys on either side of the table.
    const std::uint64_t off = key - static_cast<std::uint64_t>(base_);
    return off < table_.size() ? table_[off] : -1;
  }
  std::uint64_t h = mix(key) & mask_;
  // An empty slot has code -1; reaching one ends the probe, as the key would have been stored
  // there.
  while (codes_[h] >= 0) {
    if (slots_[h] == key) return codes_[h];
    h = (h + 1) & mask_;
  }
  return -1;
}

void KeyIndex::lookup(const std::uint64_t* values, std::size_t n, std::int32_t* codes) const {
  if (dense_) {
    const std::uint64_t base = static_cast<std::uint64_t>(base_), size = table_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t off = values[i] - base;
      codes[i] = off < size ? table_[off] : -1;
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) codes[i] = find(values[i]);
}

// For a repeated text, emplace keeps the first entry, so the earliest index wins.
TextIndex::TextIndex(std::vector<std::string> keys) : keys_(std::move(keys)) {
  codes_.reserve(keys_.size() * 2);
  for (std::size_t i = 0; i < keys_.size(); ++i)
    codes_.emplace(keys_[i], static_cast<std::int32_t>(i));
}

std::int32_t TextIndex::find(std::string_view key) const {
  auto it = codes_.find(key);
  return it == codes_.end() ? -1 : it->second;
}

// 3.0 gives 3 and true; 2.5, NaN, infinities and 2^63 give false.
bool whole_int64(double v, std::int64_t* out) {
  // 2^63 is exact as a double; whole values in [-2^63, 2^63) convert without loss.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0) || v != std::trunc(v))
    return false;
  *out = static_cast<std::int64_t>(v);
  return true;
}

namespace {

std::vector<std::uint64_t> float_bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(text_bits(v));
  return out;
}

std::vector<std::uint64_t> int_bits(const std::vector<std::int64_t>& values) {
  return std::vector<std::uint64_t>(values.begin(), values.end());
}

}  // namespace

CategoryKeys::CategoryKeys(const std::vector<std::int64_t>& ints,
                           const std::vector<std::int32_t>& int_codes,
                           const std::vector<double>& floats,
                           const std::vector<std::int32_t>& float_codes, std::int32_t true_code,
                           std::int32_t false_code, std::vector<std::string> texts)
    : ints_(int_bits(ints), int_codes),
      floats_(float_bits(floats), float_codes),
      true_(true_code),
      false_(false_code),
      texts_(std::move(texts)) {}

// A whole-valued double is looked up among the integers, so 2.0 finds the category of 2; other
// doubles must match a stored float bit for bit.
std::int32_t CategoryKeys::of_double(double v) const {
  std::int64_t whole;
  if (whole_int64(v, &whole)) return of_int(whole);
  if (v != v) return -1;  // NaN is no category
  return floats_.find(text_bits(v));
}

// The raw IEEE bits, so 0.0 and -0.0 give different keys.
std::uint64_t text_bits(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// -0.0 compares equal to 0.0 and is replaced by it, so both zeros give one key.
std::uint64_t value_bits(double v) { return text_bits(v == 0.0 ? 0.0 : v); }

// out[i] is 1 when the value lies in none of the closed intervals [lows[j], highs[j]]; NaN fails
// every comparison and so is always flagged.
void outside_intervals(const double* values, std::size_t n, const std::vector<double>& lows,
                       const std::vector<double>& highs, std::uint8_t* out) {
  const std::size_t k = lows.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    bool inside = false;
    for (std::size_t j = 0; j < k; ++j) inside |= (v >= lows[j]) & (v <= highs[j]);
    out[i] = !inside;
  }
}

// The ranges of category c are those from offsets[c] up to offsets[c + 1], so offsets [0, 1, 3]
// give category 1 the ranges 1 and 2. Rows with a negative code are skipped, and results are ORed
// into out, so flags already set stay set.
void category_outside(const std::int32_t* codes, const double* target, std::size_t n,
                      const std::vector<std::size_t>& offsets, const std::vector<double>& lows,
                      const std::vector<double>& highs, std::uint8_t* out) {
  const std::size_t categories = offsets.empty() ? 0 : offsets.size() - 1;
  bool single = true;
  for (std::size_t c = 0; c < categories; ++c) single = single && offsets[c + 1] - offsets[c] == 1;
  if (single) {
    // One range per category (the usual case): a lookup of the bounds, no inner loop.
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t c = codes[i];
      if (c < 0) continue;
      const double v = target[i];
      out[i] |= !((v >= lows[c]) & (v <= highs[c]));
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t c = codes[i];
    if (c < 0) continue;
    const double v = target[i];
    bool inside = false;
    for (std::size_t j = offsets[c]; j < offsets[c + 1]; ++j)
      inside |= (v >= lows[j]) & (v <= highs[j]);
    out[i] |= !inside;
  }
}

// flagged is a row-major matrix with n_targets entries per source code: source 2 and target 1 with
// 3 targets read index 7. Rows with either code negative are skipped.
void pair_flags(const std::int32_t* source, const std::int32_t* target, std::size_t n,
                const std::vector<std::uint8_t>& flagged, std::size_t n_targets,
                std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    if (source[i] < 0 || target[i] < 0) continue;
    out[i] |= flagged[static_cast<std::size_t>(source[i]) * n_targets + target[i]];
  }
}

// Expected count of each source-target pair if the two were independent, times factor and cut
// toward zero, laid out row-major by source. Source count 30, target count 20, total 100 and
// factor 1 give 0.3 * 0.2 * 100 = 6; a total of 0 makes e non-finite and gives 0.
std::vector<std::int64_t> expected_pair_counts(const std::vector<double>& source_counts,
                                               const std::vector<double>& target_counts,
                                               double total, double factor) {
  std::vector<std::int64_t> out(source_counts.size() * target_counts.size());
  std::size_t k = 0;
  for (double cs : source_counts) {
    const double ss = cs / total;
    for (double ct : target_counts) {
      const double e = ((ss * (ct / total)) * total) * factor;
      out[k++] = std::isfinite(e) ? static_cast<std::int64_t>(e) : 0;  // cut toward zero
    }
  }
  return out;
}

}  // namespace drift
}  // namespace vmp
