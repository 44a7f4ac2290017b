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
// then the entries (rows x dim doubles, row-major) or the groups (int32).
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

// One later step on a block for the multipliers l: u <- u + mu - F l, mu of the cubic step for
// c = F l - u, with F from the shares; writes the next block into `out` (block_bytes of the
// input's size) and returns its sums [rows with mu, F'mu, F'u, mu^2, u^2, mu u].
std::vector<double> write_step(const BlockView& in, const Eigen::VectorXd& l,
                               const Eigen::VectorXd& shares, double pY, const StepSetting& s,
                               char* out);
// The sums of write_step as the ADMM loop reads them.
PassSums pass_sums(const std::vector<double>& v, long dim);

}  // namespace solver
}  // namespace vmp
