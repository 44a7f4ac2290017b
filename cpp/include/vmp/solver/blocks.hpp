// The fair-score solver's per-row working state held as one flat block per partition: the
// scores, s = u + mu, and either each row's group or its protected entries. A step reads a block
// and writes the next in one sweep, with the sums the driver needs.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vmp/solver/kernels.hpp"

namespace vmp {
namespace solver {

// How a block holds the protected column: each row's group (learned one-hot entries) or all of
// its entries (vector input).
enum class Holding : std::int64_t { entries = 0, groups = 1 };

// A block's layout: a header of four int64 (tag, rows, dim, holding), then r and s (doubles),
// then the entries (rows x dim doubles, row-major) or the groups (int32). A block of groups
// written by the first pass over labels has as dim the number of groups it has seen.
struct BlockView {
  std::int64_t rows = 0, dim = 0;
  Holding holding = Holding::entries;
  const double* r = nullptr;
  const double* s = nullptr;
  const double* entries = nullptr;
  const std::int32_t* groups = nullptr;
};
std::size_t block_bytes(std::int64_t rows, std::int64_t dim, Holding holding);
// Reads a block written by write_first or write_step; empty text when `data` is one, else what
// is wrong with it.
std::string read_block(const char* data, std::size_t size, BlockView* view);

// The constants of one solve's per-row step.
struct StepSetting {
  bool msp = true;
  long k = 0;
  double rho = 0, inv_rho = 0, two_pi = 0;
};
long dim_of(const StepSetting& s);

// mu of the cubic step for score r and c = F l - u: the root of the optimality condition in the
// operations and order of the solver's own cubic step.
double cubic_mu(double r, double c, const StepSetting& s);

// The first pass over one partition's rows: mu for zero multipliers, the sums that
// setup_from_sums reads (shares as sums here; the caller divides by the row count) and the block.
// `entries` holds rows x dim values (row-major); with Holding::groups only each row's group is
// kept, the position of its 1 among the first k entries (a row without one is a bad row).
// Bad rows (an entry that is not a number, `bad_rows` flags others) make the block empty.
std::vector<double> write_first(const double* r, const double* entries, std::int64_t rows,
                                const std::vector<bool>& bad_rows, Holding holding,
                                const StepSetting& s, std::vector<char>* block);

// The first pass over one partition's rows whose groups are numbered within the partition
// (0 .. groups - 1): mu for zero multipliers, the block (holding those numbers, to be renumbered
// by the first step) and per-group and overall sums, from which group_setup_sums lays out what
// setup_from_sums reads once the groups' order over all partitions is known.
constexpr std::size_t kGroupStats = 9;     // n, r, 1-r, (1-r)^2, r(1-r), r^2, mu, (1-r)mu, r mu
constexpr std::size_t kOverallStats = 11;  // rows, rows with mu, the rest as above, mu^2
struct GroupedSums {
  std::vector<double> groups;   // kGroupStats per group
  std::vector<double> overall;  // kOverallStats
};
GroupedSums write_first_grouped(const double* r, const std::int32_t* group, std::int64_t rows,
                                long groups, const StepSetting& s, std::vector<char>* block);
// The sums of setup_from_sums (shares as sums) from the per-group sums of all k groups in their
// order and the overall sums.
std::vector<double> group_setup_sums(const std::vector<double>& groups,
                                     const std::vector<double>& overall, bool msp, long k);

// One later step on a block for the multipliers l: u <- u + mu - F l, mu of the cubic step for
// c = F l - u, with F from the shares; writes the next block into `out` (block_bytes of the
// input's size) and returns its sums in the layout pass_sums reads. `renumber`, when
// given, maps the groups a block holds to their numbers over all partitions (a group it does not
// map has no constraint entries).
std::vector<double> write_step(const BlockView& in, const Eigen::VectorXd& l,
                               const Eigen::VectorXd& shares, double pY, const StepSetting& s,
                               char* out, const std::vector<std::int32_t>* renumber = nullptr);

}  // namespace solver
}  // namespace vmp
