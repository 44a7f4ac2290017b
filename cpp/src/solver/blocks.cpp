// The fair-score solver's working blocks (see vmp/solver/blocks.hpp).
#include "vmp/solver/blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vmp {
namespace solver {

namespace {

// First header word; read_block rejects any block that does not start with it.
constexpr std::int64_t kTag = 0x31425346;  // "FSB1"
// The header holds tag, rows, dim and holding as four int64 values.
constexpr std::size_t kHeader = 4 * sizeof(std::int64_t);

// Writable views into a block's body. r and s are rows doubles each, back to back, followed by
// either entries (rows × dim doubles) or groups (rows int32 values); the unused one stays null.
struct BlockPointers {
  double* r;
  double* s;
  double* entries;
  std::int32_t* groups;
};

// Writes the header and returns pointers into the body. out must already hold block_bytes(rows,
// dim, holding) bytes, and the body is left as it was.
BlockPointers write_header(char* out, std::int64_t rows, std::int64_t dim, Holding holding) {
  const std::int64_t header[4] = {kTag, rows, dim, static_cast<std::int64_t>(holding)};
  std::memcpy(out, header, kHeader);
  char* p = out + kHeader;
  BlockPointers b{reinterpret_cast<double*>(p), reinterpret_cast<double*>(p) + rows, nullptr,
                  nullptr};
  char* rest = p + 2 * rows * sizeof(double);
  if (holding == Holding::entries) {
    b.entries = reinterpret_cast<double*>(rest);
  } else {
    b.groups = reinterpret_cast<std::int32_t*>(rest);
  }
  return b;
}

// The protected entries of one row, read from either holding.
struct Entries {
  const double* dense;
  std::int32_t group;
  long k;
  // Held as groups, a row's entry j is 1 when j % k equals its group. With k = 3 and group 1,
  // entries 1 and 4 of a six-wide row are 1; group -1 yields all zeros.
  double operator[](long j) const {
    if (dense) return dense[j];
    return j % k == group ? 1.0 : 0.0;
  }
};

// Dense rows start at i × dim.
Entries row_entries(const BlockView& b, std::int64_t i, long k) {
  if (b.holding == Holding::entries) return {b.entries + i * b.dim, 0, k};
  return {nullptr, b.groups[i], k};
}

}  // namespace

// Example: 10 rows of dim 4 take 32 + 160 + 320 = 512 bytes as entries, or 32 + 160 + 40 = 232
// bytes as groups.
std::size_t block_bytes(std::int64_t rows, std::int64_t dim, Holding holding) {
  const std::size_t n = static_cast<std::size_t>(rows);
  const std::size_t held = holding == Holding::entries
                               ? n * static_cast<std::size_t>(dim) * sizeof(double)
                               : n * sizeof(std::int32_t);
  return kHeader + 2 * n * sizeof(double) + held;
}

// On success, returns an empty string and fills view. On failure, returns the reason and leaves
// view untouched.
std::string read_block(const char* data, std::size_t size, BlockView* view) {
  if (size < kHeader) return "a block shorter than its header";
  std::int64_t header[4];
  std::memcpy(header, data, kHeader);
  if (header[0] != kTag) return "not a working block";
  if (header[1] < 0 || header[2] < 1 || header[2] > (1 << 20) || (header[3] != 0 && header[3] != 1))
    return "a block header out of range";
  const Holding holding = static_cast<Holding>(header[3]);
  // Bounding rows by size first keeps the products inside block_bytes in range before they are
  // compared with size.
  if (static_cast<std::uint64_t>(header[1]) > size ||
      block_bytes(header[1], header[2], holding) != size) {
    return "a block whose size does not match its header";
  }
  // Blocks are written with 8-byte alignment from the start of a bytes object's buffer.
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(double) != 0) {
    return "a block not aligned for doubles";
  }
  view->rows = header[1];
  view->dim = header[2];
  view->holding = holding;
  const char* p = data + kHeader;
  view->r = reinterpret_cast<const double*>(p);
  view->s = view->r + view->rows;
  const char* rest = p + 2 * view->rows * sizeof(double);
  view->entries = holding == Holding::entries ? reinterpret_cast<const double*>(rest) : nullptr;
  view->groups = holding == Holding::groups ? reinterpret_cast<const std::int32_t*>(rest) : nullptr;
  return {};
}

// Each row's F has k entries for msp, otherwise 2k: the first k weighted by 1 - r and the next k
// by r.
long dim_of(const StepSetting& s) { return s.msp ? s.k : 2 * s.k; }

// Builds the monic cubic x³ + a2 x² + a1 x + a0 and returns one real root by the trigonometric
// method; s.two_pi picks which of the three roots. When p3 is not negative, or |x| exceeds 1, the
// result is NaN, and callers count that row as having no mu.
double cubic_mu(double r, double c, const StepSetting& s) {
  const double a2 = -(2 * c + s.inv_rho);
  const double a1 = c * c + (c - 1) / s.rho;
  const double a0 = (c + r / s.rho) / s.rho;
  const double p3 = 3 * a1 - a2 * a2;
  const double q2 = (2 * (a2 * a2 * a2) - 9 * a2 * a1 + 27 * a0) / 2;
  const double rad = std::sqrt(-p3);
  const double x = q2 / p3 / rad;
  return (2 * rad * std::cos((std::acos(x) - s.two_pi) / 3) - a2) / 3;
}

// First pass over the rows: checks entries, writes a block with s = mu for zero multipliers, and
// returns the setup sums that setup_from_sums reads. entries is a dense rows × dim array even when
// the block holds groups.
std::vector<double> write_first(const double* r, const double* entries, std::int64_t rows,
                                const std::vector<bool>& bad_rows, Holding holding,
                                const StepSetting& s, std::vector<char>* block) {
  const long dim = dim_of(s), k = s.k;
  // z is F's row before share scaling: the dim entries, then 1 for msp, or 1 - r and r otherwise.
  const std::size_t m = static_cast<std::size_t>(dim) + (s.msp ? 1 : 2);
  // Layout of sums: [0] rows, [1] rows with a mu, [2] usable rows, then the sum of r (not for
  // msp), the z sums, the upper triangle of z'z, z·mu, and mu².
  std::vector<double> sums(setup_sum_count(s.msp, dim), 0.0);
  sums[0] = static_cast<double>(rows);

  // Rows whose entries are all numbers (and, held as groups, that have a group).
  std::vector<std::int32_t> groups;
  if (holding == Holding::groups) groups.assign(static_cast<std::size_t>(rows), -1);
  std::int64_t good = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    if (bad_rows[static_cast<std::size_t>(i)]) continue;
    const double* a = entries + i * dim;
    bool ok = true;
    for (long j = 0; j < dim; ++j) ok = ok && std::isfinite(a[j]);
    if (ok && holding == Holding::groups) {
      // The group is the first of the first k entries exactly equal to 1.0; a row with none is
      // unusable.
      for (long j = 0; j < k && groups[i] < 0; ++j) {
        if (a[j] == 1.0) groups[i] = static_cast<std::int32_t>(j);
      }
      ok = groups[i] >= 0;
    }
    if (ok) ++good;
  }
  sums[2] = static_cast<double>(good);
  // Any unusable row yields an empty block and only the counts. setup_from_sums then reports
  // bad_entries because v[2] differs from v[0].
  if (good != rows) {
    block->assign(block_bytes(0, dim, holding), 0);
    write_header(block->data(), 0, dim, holding);
    return sums;
  }

  block->assign(block_bytes(rows, dim, holding), 0);
  BlockPointers out = write_header(block->data(), rows, dim, holding);
  // For k = 2 without msp, dim is 4 and m is 6. So the z sums start at 4, z'z at 8, z·mu at 29 and
  // mu² at 35, giving 36 values, as setup_sum_count gives.
  const std::size_t pos_r = 3, pos_z = s.msp ? 3 : 4, pos_zz = pos_z + dim;
  const std::size_t pos_zmu = pos_zz + m * (m + 1) / 2, pos_mu2 = pos_zmu + m;
  std::vector<double> z(m);
  std::int64_t with_mu = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    const double ri = r[i];
    const double* a = entries + i * dim;
    // F l for zero multipliers is 0 on rows whose entries are numbers.
    const double mu = cubic_mu(ri, 0.0, s);
    for (long j = 0; j < dim; ++j) {
      z[j] = s.msp ? a[j] : (j < k ? (1 - ri) * a[j] : ri * a[j]);
    }
    if (s.msp) {
      z[dim] = 1.0;
    } else {
      z[dim] = 1 - ri;
      z[dim + 1] = ri;
      sums[pos_r] += ri;
    }
    for (long j = 0; j < dim; ++j) sums[pos_z + j] += z[j];
    std::size_t p = pos_zz;
    // Walks the upper triangle row by row, the order setup_from_sums reads it back in.
    for (std::size_t x = 0; x < m; ++x) {
      for (std::size_t y = x; y < m; ++y) sums[p++] += z[x] * z[y];
    }
    for (std::size_t x = 0; x < m; ++x) sums[pos_zmu + x] += z[x] * mu;
    sums[pos_mu2] += mu * mu;
    // A NaN mu still enters the sums and makes them NaN; setup_from_sums turns that into no_mu.
    if (!std::isnan(mu)) ++with_mu;
    out.r[i] = ri;
    out.s[i] = mu;  // u = 0
    if (holding == Holding::entries) {
      std::memcpy(out.entries + i * dim, a, static_cast<std::size_t>(dim) * sizeof(double));
    } else {
      out.groups[i] = groups[i];
    }
  }
  sums[1] = static_cast<double>(with_mu);
  return sums;
}

// Same first pass for rows given as group numbers. It keeps per-group statistics in the order n,
// r, q, qq, qr, rr, mu, qmu, rmu, plus overall totals, for group_setup_sums to expand.
GroupedSums write_first_grouped(const double* r, const std::int32_t* group, std::int64_t rows,
                                long groups, const StepSetting& s, std::vector<char>* block) {
  GroupedSums out;
  out.groups.assign(static_cast<std::size_t>(groups) * kGroupStats, 0.0);
  out.overall.assign(kOverallStats, 0.0);
  // The header needs dim of at least 1, hence max(groups, 1).
  block->assign(block_bytes(rows, std::max(groups, 1L), Holding::groups), 0);
  BlockPointers b = write_header(block->data(), rows, std::max(groups, 1L), Holding::groups);
  std::int64_t with_mu = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    const double ri = r[i], qi = 1 - ri;
    const double mu = cubic_mu(ri, 0.0, s);
    if (!std::isnan(mu)) ++with_mu;
    const double stats[kGroupStats] = {1.0,     ri, qi,      qi * qi, qi * ri,
                                       ri * ri, mu, qi * mu, ri * mu};
    const std::int32_t g = group[i];
    // Rows whose group lies outside 0 to groups - 1 are left out of the group totals but still
    // counted overall.
    if (g >= 0 && g < groups) {
      double* gs = out.groups.data() + static_cast<std::size_t>(g) * kGroupStats;
      for (std::size_t j = 0; j < kGroupStats; ++j) gs[j] += stats[j];
    }
    // overall[0] holds rows and overall[1] rows with mu; overall[j + 1] holds statistic j for j
    // from 1, and the last slot holds mu².
    for (std::size_t j = 1; j < kGroupStats; ++j) out.overall[j + 1] += stats[j];
    out.overall[kOverallStats - 1] += mu * mu;
    b.r[i] = ri;
    b.s[i] = mu;  // u = 0
    b.groups[i] = g;
  }
  out.overall[0] = static_cast<double>(rows);
  out.overall[1] = static_cast<double>(with_mu);
  return out;
}

// Rebuilds write_first's sums from group totals. Each row's entries are one-hot, so every product
// of z terms is either zero across groups or a per-group statistic.
std::vector<double> group_setup_sums(const std::vector<double>& groups,
                                     const std::vector<double>& overall, bool msp, long k) {
  const long dim = msp ? k : 2 * k;
  const std::size_t m = static_cast<std::size_t>(dim) + (msp ? 1 : 2);
  std::vector<double> v(setup_sum_count(msp, dim), 0.0);
  auto g = [&groups](long a, std::size_t stat) {
    return groups[static_cast<std::size_t>(a) * kGroupStats + stat];
  };
  // overall[j + 1] holds the overall sum of group statistic j (j >= 1).
  auto all = [&overall](std::size_t stat) { return overall[stat + 1]; };
  enum { n_, r_, q_, qq_, qr_, rr_, mu_, qmu_, rmu_ };
  v[0] = overall[0];
  v[1] = overall[1];
  double counted = 0;
  // Only groups below k are counted. Rows in other groups therefore make v[2] fall short of v[0],
  // and setup reports bad_entries.
  for (long a = 0; a < k; ++a) counted += g(a, n_);
  v[2] = counted;
  std::size_t pos = 3;
  if (!msp) v[pos++] = all(r_);
  const std::size_t pos_z = pos, pos_zz = pos_z + dim;
  // Entry (x, y), x <= y, of the upper triangle of z'z, row by row.
  auto zz = [&](std::size_t x, std::size_t y) -> double& {
    // Row x of the triangle starts after m + (m - 1) + … terms, x m - x(x - 1)/2 in all. With m =
    // 6, entry (1, 3) sits at offset 6 + 2 = 8.
    return v[pos_zz + x * m - x * (x - 1) / 2 + (y - x)];
  };
  const std::size_t pos_zmu = pos_zz + m * (m + 1) / 2;
  if (msp) {
    // z = (A_0, ..., A_{k-1}, 1).
    for (long a = 0; a < k; ++a) {
      v[pos_z + a] = g(a, n_);
      // A_a² = A_a and A_a × 1 = A_a, so both equal the group's count. Products of different
      // groups vanish and stay zero.
      zz(a, a) = g(a, n_);
      zz(a, k) = g(a, n_);
      v[pos_zmu + a] = g(a, mu_);
    }
    zz(k, k) = overall[0];
    v[pos_zmu + k] = all(mu_);
  } else {
    // z = ((1 - r) A_0, ..., r A_0, ..., 1 - r, r).
    const std::size_t q = 2 * k, rr = 2 * k + 1;
    for (long a = 0; a < k; ++a) {
      const std::size_t x = a, y = k + a;
      v[pos_z + x] = g(a, q_);
      v[pos_z + y] = g(a, r_);
      zz(x, x) = g(a, qq_);
      zz(x, y) = g(a, qr_);
      zz(y, y) = g(a, rr_);
      zz(x, q) = g(a, qq_);
      zz(x, rr) = g(a, qr_);
      zz(y, q) = g(a, qr_);
      zz(y, rr) = g(a, rr_);
      v[pos_zmu + x] = g(a, qmu_);
      v[pos_zmu + y] = g(a, rmu_);
    }
    zz(q, q) = all(qq_);
    zz(q, rr) = all(qr_);
    zz(rr, rr) = all(rr_);
    v[pos_zmu + q] = all(qmu_);
    v[pos_zmu + rr] = all(rmu_);
  }
  v[pos_zmu + m] = overall[kOverallStats - 1];
  return v;
}

// One pass over a block. For each row it recomputes F from the entries and shares, sets u from s -
// F l, takes mu from the cubic with c = F l - u, writes r and u + mu to out, and accumulates the
// sums that pass_sums reads. out needs block_bytes(in.rows, out_dim, in.holding) bytes.
std::vector<double> write_step(const BlockView& in, const Eigen::VectorXd& l,
                               const Eigen::VectorXd& shares, double pY, const StepSetting& s,
                               char* out, const std::vector<std::int32_t>* renumber) {
  const long dim = dim_of(s), k = s.k;
  // Group blocks are rewritten at the solver's dim; entry blocks keep their own dim.
  const std::int64_t out_dim = in.holding == Holding::groups ? dim : in.dim;
  BlockPointers next = write_header(out, in.rows, out_dim, in.holding);
  std::vector<double> sums(2 * static_cast<std::size_t>(dim) + 4, 0.0);
  double* f_mu = sums.data() + 1;
  double* f_u = f_mu + dim;
  const double q0 = 1.0 - pY;
  std::vector<double> f(static_cast<std::size_t>(dim));
  std::int64_t with_mu = 0;
  double mu2 = 0, u2 = 0, mu_u = 0;
  for (std::int64_t i = 0; i < in.rows; ++i) {
    const double r = in.r[i];
    Entries a = row_entries(in, i, k);
    if (renumber && in.holding == Holding::groups) {
      const std::int32_t g = a.group;
      // renumber maps old group numbers to new ones. A group outside its range becomes -1, whose
      // entries are all zero.
      a.group = g >= 0 && static_cast<std::size_t>(g) < renumber->size() ? (*renumber)[g] : -1;
      next.groups[i] = a.group;
    }
    // F of the row from its entries and the shares, then F l, in the solver's own order.
    double dot = 0;
    for (long j = 0; j < dim; ++j) {
      double fj;
      if (s.msp) {
        fj = a[j] / shares(j) - 1;
      } else if (j < k) {
        fj = (1 - r) * a[j] / shares(j) - (1 - r) / q0;
      } else {
        fj = r * a[j] / shares(j) - r / pY;
      }
      f[j] = fj;
      dot = j == 0 ? fj * l(0) : dot + fj * l(j);
    }
    const double u = in.s[i] - dot;  // u + mu - F l, with s = u + mu
    const double mu = cubic_mu(r, dot - u, s);
    if (!std::isnan(mu)) ++with_mu;
    for (long j = 0; j < dim; ++j) {
      f_mu[j] += f[j] * mu;
      f_u[j] += f[j] * u;
    }
    mu2 += mu * mu;
    u2 += u * u;
    mu_u += mu * u;
    next.r[i] = r;
    next.s[i] = u + mu;
  }
  // Renumbered groups were already written in the loop; otherwise the entries or groups are copied
  // unchanged.
  if (in.holding == Holding::entries) {
    std::memcpy(next.entries, in.entries,
                static_cast<std::size_t>(in.rows * in.dim) * sizeof(double));
  } else if (!renumber) {
    std::memcpy(next.groups, in.groups, static_cast<std::size_t>(in.rows) * sizeof(std::int32_t));
  }
  // Layout of sums: [0] rows with a mu, then F·mu, F·u, mu², u² and mu·u.
  sums[0] = static_cast<double>(with_mu);
  sums[2 * dim + 1] = mu2;
  sums[2 * dim + 2] = u2;
  sums[2 * dim + 3] = mu_u;
  return sums;
}

}  // namespace solver
}  // namespace vmp
