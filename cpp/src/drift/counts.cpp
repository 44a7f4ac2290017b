// Drift counts over a matrix of violation flags (see vmp/drift/counts.hpp).
#include "vmp/drift/counts.hpp"

#include <algorithm>
#include <cstddef>
#include <thread>

namespace vmp::drift {

namespace {

// Counts of rows [first, last).
std::vector<int64_t> count_range(const std::vector<const int64_t*>& columns, int64_t first,
                                 int64_t last, const std::vector<std::vector<int64_t>>& groups) {
  const int64_t rows = last;
  const std::size_t words = (columns.size() + 63) / 64;
  std::vector<int64_t> counts(groups.size(), 0);
  if (words == 0 || last <= first) return counts;
  // Each group as a bit mask over the columns; each row's violated columns as a bit mask, built
  // a block of rows at a time, so every column is read once whatever the number of groups.
  std::vector<std::uint64_t> group_masks(groups.size() * words, 0);
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (int64_t c : groups[g])
      group_masks[g * words + static_cast<std::size_t>(c) / 64] |= 1ULL << (c % 64);
  const int64_t block = 2048;
  std::vector<std::uint64_t> row_masks(static_cast<std::size_t>(block) * words);
  for (int64_t start = first; start < rows; start += block) {
    const int64_t len = std::min(block, rows - start);
    std::uint64_t* __restrict masks = row_masks.data();
    std::fill(row_masks.begin(), row_masks.end(), 0);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const int64_t* __restrict col = columns[c] + start;
      const unsigned shift = static_cast<unsigned>(c % 64);
      if (words == 1) {
        for (int64_t i = 0; i < len; ++i)
          masks[i] |= static_cast<std::uint64_t>(col[i] != 0) << shift;
      } else {
        std::uint64_t* __restrict word = masks + c / 64;
        for (int64_t i = 0; i < len; ++i)
          word[i * words] |= static_cast<std::uint64_t>(col[i] != 0) << shift;
      }
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::uint64_t* gm = &group_masks[g * words];
      int64_t hit = 0;
      if (words == 1) {
        const std::uint64_t mask = gm[0];
        for (int64_t i = 0; i < len; ++i) hit += (masks[i] & mask) != 0;
      } else {
        for (int64_t i = 0; i < len; ++i) {
          const std::uint64_t* rm = masks + static_cast<std::size_t>(i) * words;
          std::uint64_t any = 0;
          for (std::size_t w = 0; w < words; ++w) any |= rm[w] & gm[w];
          hit += any != 0;
        }
      }
      counts[g] += hit;
    }
  }
  return counts;
}

}  // namespace

std::vector<int64_t> count_rows_with_violation(const std::vector<const int64_t*>& columns,
                                               int64_t rows,
                                               const std::vector<std::vector<int64_t>>& groups) {
  // The columns are read once, from memory: a few threads over row ranges read them faster.
  const int64_t min_rows_per_thread = 1 << 17;
  const int64_t threads = std::max<int64_t>(
      1, std::min<int64_t>({4, std::max<int64_t>(1, std::thread::hardware_concurrency()),
                            rows / min_rows_per_thread}));
  if (threads == 1) return count_range(columns, 0, rows, groups);
  std::vector<std::vector<int64_t>> partial(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  const int64_t step = (rows + threads - 1) / threads;
  for (int64_t t = 0; t < threads; ++t) {
    const int64_t first = t * step, last = std::min(rows, first + step);
    workers.emplace_back([&, t, first, last] {
      partial[static_cast<std::size_t>(t)] = count_range(columns, first, last, groups);
    });
  }
  for (auto& w : workers) w.join();
  std::vector<int64_t> counts(groups.size(), 0);
  for (const auto& p : partial)
    for (std::size_t g = 0; g < counts.size(); ++g) counts[g] += p[g];
  return counts;
}

}  // namespace vmp::drift
