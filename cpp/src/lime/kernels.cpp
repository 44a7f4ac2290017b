// Python-free kernels of the LIME area (see vmp/lime/kernels.hpp).
#include "vmp/lime/kernels.hpp"

#include <cmath>
#include <cstring>
#include <vector>

namespace vmp::lime {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_op(char c) { return c == '<' || c == '>' || c == '='; }
// Signs count as integer characters, so "+3" and "-0.5" are read as numbers.
bool is_int_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-'; }
// An exponent is only taken after a '.', so "1e5" stops at 'e' and yields "1".
bool is_frac_char(char c) { return is_int_char(c) || c == 'e' || c == 'E'; }

void skip_space(const std::string& s, size_t& pos) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
}

// Integer part, then optionally "." and a fractional part, with no white space inside.
std::optional<std::string> number(const std::string& s, size_t& pos) {
  // Works on a copy, so pos is left untouched when parsing fails.
  size_t p = pos;
  skip_space(s, p);
  size_t start = p;
  while (p < s.size() && is_int_char(s[p])) ++p;
  if (p == start) return std::nullopt;
  // The dot is consumed only when a fraction character follows, so "3." yields "3" and leaves the
  // dot.
  if (p + 1 < s.size() && s[p] == '.' && is_frac_char(s[p + 1])) {
    p += 1;
    while (p < s.size() && is_frac_char(s[p])) ++p;
  }
  pos = p;
  return s.substr(start, p - start);
}

std::optional<std::string> op(const std::string& s, size_t& pos) {
  size_t p = pos;
  skip_space(s, p);
  size_t start = p;
  while (p < s.size() && is_op(s[p])) ++p;
  if (p == start) return std::nullopt;
  pos = p;
  return s.substr(start, p - start);
}

// Text up to the first operator character; fails when none follows.
std::optional<std::string> skip_to_op(const std::string& s, size_t& pos) {
  size_t p = pos;
  skip_space(s, p);
  size_t end = p;
  while (end < s.size() && !is_op(s[end])) ++end;
  if (end == s.size()) return std::nullopt;
  pos = end;
  return s.substr(p, end - p);
}

// Expects a name, an operator and a number in that order; any left-hand fields already in c are
// kept.
std::optional<Condition> parse_rest(const std::string& s, size_t pos, Condition c) {
  auto name = skip_to_op(s, pos);
  if (!name) return std::nullopt;
  auto rop = op(s, pos);
  if (!rop) return std::nullopt;
  auto rnum = number(s, pos);
  if (!rnum) return std::nullopt;
  c.feature_name = *name;
  c.right_operator = *rop;
  c.right_operand = *rnum;
  return c;
}

}  // namespace

std::optional<Condition> parse_two_sided(const std::string& text) {
  Condition c;
  size_t pos = 0;
  size_t p = 0;
  // A leading "number operator" pair is taken as the left side; otherwise parsing restarts at 0,
  // so "x > 2" also parses. "1.5 < x <= 3" gives left 1.5 "<", name "x ", right "<=" "3".
  auto lnum = number(text, p);
  if (lnum) {
    auto lop = op(text, p);
    if (lop) {
      c.left_operand = lnum;
      c.left_operator = lop;
      pos = p;
    }
  }
  return parse_rest(text, pos, c);
}

std::optional<Condition> parse_one_sided(const std::string& text) {
  return parse_rest(text, 0, Condition());
}

// Columns are samples and rows features; each NaN cell becomes w.row(i)·z + mu(i), with z fitted
// on that column's observed cells, and latent, when given, receives z as a q × n matrix.
Eigen::MatrixXd impute_missing(const Eigen::MatrixXd& x, const Eigen::MatrixXd& w,
                               const Eigen::VectorXd& mu, Eigen::MatrixXd* latent) {
  const Eigen::Index d = x.rows();
  const Eigen::Index n = x.cols();
  const Eigen::Index q = w.cols();
  Eigen::MatrixXd out = x;
  if (latent) *latent = Eigen::MatrixXd::Zero(q, n);
  std::vector<Eigen::Index> observed, missing;
  for (Eigen::Index j = 0; j < n; ++j) {
    observed.clear();
    missing.clear();
    for (Eigen::Index i = 0; i < d; ++i) (std::isnan(x(i, j)) ? missing : observed).push_back(i);
    Eigen::VectorXd z = Eigen::VectorXd::Zero(q);
    // With nothing observed or no components, z stays zero and missing cells get mu.
    if (!observed.empty() && q > 0) {
      Eigen::MatrixXd wo(observed.size(), q);
      Eigen::VectorXd xo(observed.size());
      for (size_t k = 0; k < observed.size(); ++k) {
        wo.row(k) = w.row(observed[k]);
        xo(k) = x(observed[k], j) - mu(observed[k]);
      }
      // Minimum-norm least squares: defined also with fewer observed cells than components.
      z = wo.completeOrthogonalDecomposition().solve(xo);
    }
    if (latent) latent->col(j) = z;
    for (Eigen::Index i : missing) out(i, j) = w.row(i).dot(z) + mu(i);
  }
  return out;
}

}  // namespace vmp::lime
