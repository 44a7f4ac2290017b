// Checks of the drift kernels: violation counts, range merging, histogram edges, the key and
// text lookups and the interval passes.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "vmp/drift/counts.hpp"
#include "vmp/drift/kernels.hpp"

namespace {

using vmp_check::near;
using vmp_check::throws;

void drift_counts() {
  // 3 records x 3 constraints, one array per constraint column.
  const std::int64_t c0[] = {0, 0, 1};
  const std::int64_t c1[] = {1, 0, 0};
  const std::int64_t c2[] = {0, 0, 1};
  const std::vector<const std::int64_t*> columns = {c0, c1, c2};
  auto counts = vmp::drift::count_rows_with_violation(columns, 3, {{0, 1, 2}, {1}, {0, 2}, {}});
  CHECK((counts == std::vector<std::int64_t>{2, 1, 1, 0}));
  CHECK((vmp::drift::count_rows_with_violation(columns, 0, {{0}}) == std::vector<std::int64_t>{0}));
  // Over 64 columns: the row masks take more than one word.
  std::vector<std::int64_t> zeros(3, 0), last = {0, 1, 0};
  std::vector<const std::int64_t*> wide(70, zeros.data());
  wide[69] = last.data();
  CHECK((vmp::drift::count_rows_with_violation(wide, 3, {{0, 69}, {5}}) ==
         std::vector<std::int64_t>{1, 0}));
  // Enough rows to split the count over threads: the parts add up.
  const std::int64_t rows = 1 << 19;
  std::vector<std::int64_t> every_third(rows);
  for (std::int64_t i = 0; i < rows; ++i) every_third[i] = i % 3 == 0;
  auto big = vmp::drift::count_rows_with_violation({every_third.data()}, rows, {{0}});
  CHECK(big.size() == 1 && big[0] == (rows + 2) / 3);
}

void drift_ranges_and_edges() {
  using vmp::drift::Range;
  // Sorted by min, then each joins the last merged range within the threshold.
  auto groups = vmp::drift::merge_ranges({{10, 12}, {0, 1}, {1.5, 3}, {20, 21}}, 1.0);
  CHECK(groups.size() == 3);
  CHECK(groups[0].opener == 1 && groups[0].members == std::vector<std::size_t>{2});
  CHECK(groups[1].opener == 0 && groups[1].members.empty());
  CHECK(groups[2].opener == 3);
  CHECK(vmp::drift::merge_ranges({}, 1.0).empty());

  double step = 0;
  auto edges = vmp::drift::linspace_edges(0, 1, 5, &step);
  CHECK(edges.size() == 5 && edges.front() == 0 && edges.back() == 1 && near(step, 0.25));
  CHECK(near(edges[1], 0.25) && near(edges[3], 0.75));
  vmp::drift::linspace_edges(3, 3, 1, &step);
  CHECK(std::isnan(step));
  CHECK(throws([] {
    double s;
    vmp::drift::linspace_edges(0, 1, -1, &s);
  }));

  CHECK((vmp::drift::integer_edges(0, 10, 5) == std::vector<std::int64_t>{0, 5, 10}));
  CHECK(throws([] { vmp::drift::integer_edges(0, 10, 0); }));
  CHECK(throws([] { vmp::drift::integer_edges(0, std::numeric_limits<double>::infinity(), 1); }));

  // Values beyond 2^53: the edges, read as doubles as the bucketing reads them, still rise and
  // hold the column's least and greatest value (a learned wide bigint column once lost its top).
  auto holds = [](const std::vector<std::int64_t>& e, double min, double max) {
    bool rising = true;
    for (std::size_t i = 1; i < e.size(); ++i)
      rising = rising && static_cast<double>(e[i - 1]) < static_cast<double>(e[i]);
    return !e.empty() && rising && static_cast<double>(e.front()) <= min &&
           static_cast<double>(e.back()) >= max &&
           e.size() <= static_cast<std::size_t>(vmp::drift::kMaxHistogramBuckets + 2);
  };
  const double two63 = 9223372036854775808.0;
  const double wide[][3] = {
      // min, max, proposed width
      {-4428823394704077312.0, 3.3201690396719314e18, 1.0},
      {-4.19e18, 4.5503467884123668e18, 1e12},
      {-two63, two63, 1.0},        // the whole 64-bit range
      {-9e18, 9e18, 1e19},         // wider than 64 bits hold
      {4e18, 4e18 + 4096.0, 1.0},  // unit steps would meet as doubles
  };
  for (const auto& w : wide) {
    const std::int64_t width = vmp::drift::integer_bucket_width(w[2], w[0], w[1]);
    CHECK(holds(vmp::drift::integer_edges(w[0], w[1], width), w[0], w[1]));
  }
  CHECK(throws([] { vmp::drift::integer_edges(0, 2e19, 1); }));
}

void drift_lookups() {
  vmp::drift::KeyIndex index({7, 9, 7});  // the first code wins for a repeated key
  CHECK(index.find(7) == 0 && index.find(9) == 1 && index.find(8) == -1);
  const std::uint64_t values[] = {9, 1, 7};
  std::int32_t codes[3];
  index.lookup(values, 3, codes);
  CHECK(codes[0] == 1 && codes[1] == -1 && codes[2] == 0);

  vmp::drift::TextIndex texts({"a", "b", "a"});
  CHECK(texts.find("a") == 0 && texts.find("b") == 1 && texts.find("c") == -1);

  CHECK(vmp::drift::value_bits(0.0) == vmp::drift::value_bits(-0.0));
  CHECK(vmp::drift::text_bits(0.0) != vmp::drift::text_bits(-0.0));

  const double xs[] = {0.5, 2.0, 5.0, 1.0};
  std::uint8_t out[4] = {};
  vmp::drift::outside_intervals(xs, 4, {0.0, 4.0}, {1.0, 6.0}, out);  // [0,1] and [4,6]
  CHECK(out[0] == 0 && out[1] == 1 && out[2] == 0 && out[3] == 0);

  // Category 0 allows [0, 1], category 1 allows [5, 6]; code -1 is never flagged.
  const std::int32_t cats[] = {0, 1, -1, 1};
  const double target[] = {2.0, 5.5, 100.0, 0.5};
  std::uint8_t flagged[4] = {};
  vmp::drift::category_outside(cats, target, 4, {0, 1, 2}, {0.0, 5.0}, {1.0, 6.0}, flagged);
  CHECK(flagged[0] == 1 && flagged[1] == 0 && flagged[2] == 0 && flagged[3] == 1);

  const std::int32_t source[] = {0, 1, -1};
  const std::int32_t tgt[] = {1, 0, 0};
  std::uint8_t pairs[3] = {};
  vmp::drift::pair_flags(source, tgt, 3, {0, 1, 0, 0}, 2, pairs);  // only (0, 1) is rare
  CHECK(pairs[0] == 1 && pairs[1] == 0 && pairs[2] == 0);

  auto expected = vmp::drift::expected_pair_counts({6, 4}, {5, 5}, 10, 0.1);
  CHECK((expected == std::vector<std::int64_t>{0, 0, 0, 0}));
  expected = vmp::drift::expected_pair_counts({6, 4}, {5, 5}, 10, 1.0);
  CHECK((expected == std::vector<std::int64_t>{3, 3, 2, 2}));
}

void drift_bucket_caps() {
  using vmp::drift::kMaxHistogramBuckets;
  CHECK(vmp::drift::float_edge_count(4.2) == 5);
  CHECK(vmp::drift::float_edge_count(1e12) == kMaxHistogramBuckets + 1);
  CHECK(vmp::drift::float_edge_count(std::numeric_limits<double>::infinity()) ==
        kMaxHistogramBuckets + 1);
  CHECK(throws([] { vmp::drift::float_edge_count(std::nan("")); }));

  // One outlier a million away widens the buckets instead of asking for a million of them.
  CHECK(vmp::drift::integer_bucket_width(2.5, 0, 10) == 3);
  CHECK(vmp::drift::integer_bucket_width(1, 0, 1e6) == 100);
  auto edges = vmp::drift::integer_edges(0, 1e6, vmp::drift::integer_bucket_width(1, 0, 1e6));
  CHECK(edges.size() <= static_cast<std::size_t>(kMaxHistogramBuckets + 2));
  CHECK(edges.front() == 0 && edges.back() >= 1000000);
  CHECK(throws([] { vmp::drift::integer_bucket_width(std::nan(""), 0, 1); }));
  CHECK(throws([] { vmp::drift::integer_edges(0, 1e6, 1); }));
  CHECK(throws([] { vmp::drift::integer_edges(-9.3e18, 0, 1e18); }));
}

void drift_category_keys() {
  // The sparse table (keys far apart, beyond the direct table's span) keeps the first code too,
  // and keys whose signed difference overflows stay apart.
  const std::uint64_t far = std::uint64_t{1} << 40;
  const std::uint64_t lowest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  vmp::drift::KeyIndex sparse({far, 5, far, lowest}, {10, 11, 12, 13});
  CHECK(sparse.find(far) == 10 && sparse.find(5) == 11 && sparse.find(lowest) == 13);
  CHECK(sparse.find(6) == -1 && sparse.find(far + 1) == -1);

  std::int64_t whole = 0;
  CHECK(vmp::drift::whole_int64(-3.0, &whole) && whole == -3);
  CHECK(!vmp::drift::whole_int64(2.5, &whole));
  CHECK(!vmp::drift::whole_int64(9223372036854775808.0, &whole));  // 2^63 does not fit
  CHECK(!vmp::drift::whole_int64(std::nan(""), &whole));

  // 3 and 3.0 meet, as do 0 and -0.0; 2.5 is found by its bits; NaN is no category.
  vmp::drift::CategoryKeys keys({3, 0}, {0, 1}, {2.5}, {2}, 3, 4, {"3", "a"});
  CHECK(keys.of_int(3) == 0 && keys.of_double(3.0) == 0);
  CHECK(keys.of_double(-0.0) == 1 && keys.of_double(0.0) == 1);
  CHECK(keys.of_double(2.5) == 2 && keys.of_double(2.25) == -1);
  CHECK(keys.of_double(std::nan("")) == -1);
  CHECK(keys.of_bool(true) == 3 && keys.of_bool(false) == 4);
  CHECK(keys.of_text("a") == 1 && keys.of_text("3.0") == -1);
}

}  // namespace

int main() {
  drift_counts();
  drift_ranges_and_edges();
  drift_lookups();
  drift_bucket_caps();
  drift_category_keys();
  return vmp_check::report("drift");
}
