// The harness of the kernel checks: a failed condition is printed and counted, and the program
// exits non-zero at the end. Plain C++ so that a check program links the kernel archives alone.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace vmp_check {

inline int failures = 0;

inline void check(bool ok, const char* what, int line) {
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "FAILED line %d: %s\n", line, what);
  }
}

inline bool near(double a, double b, double tol = 1e-9) { return std::abs(a - b) <= tol; }

// The same double to the last bit (so 0.0 and -0.0 differ): for results that must equal NumPy's.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <typename Error = std::invalid_argument>
bool throws(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error&) {
    return true;
  }
  return false;
}

// Values whose sum depends on the order of the additions, so a sum in another order than
// NumPy's shows: (i % 7 - 3) / 3.0 + 0.01 * i for i = 0 .. n - 1, NumPy:
// i = np.arange(n); (i % 7 - 3) / 3.0 + 0.01 * i
inline std::vector<double> order_sensitive_values(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<double>(static_cast<long>(i % 7) - 3) / 3.0 + 0.01 * static_cast<double>(i);
  return v;
}

// Exit status of a check program.
inline int report(const char* area) {
  if (failures) {
    std::fprintf(stderr, "%d %s kernel check(s) failed\n", failures, area);
    return 1;
  }
  std::printf("%s kernel checks passed\n", area);
  return 0;
}

}  // namespace vmp_check

#define CHECK(cond) ::vmp_check::check((cond), #cond, __LINE__)
