// Array glue of the drift checks: payload columns (pandas series) to codes and float arrays,
// and per-row verdicts back onto the rows of the result frame.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace vmp {
namespace drift {
namespace py = pybind11;

// Attribute of a result frame that holds the per-check cache (a dict) while the constraint
// manager checks a payload: what one constraint learned about a payload column (its texts
// numbered, whether it misses values) serves the next constraint on the same column.
inline constexpr const char* kCheckCacheAttr = "_drift_check_cache";

// The check cache of `result_df`, or None outside a manager's check.
py::object check_cache(py::handle result_df);

// Per value of `series`: the position in `keys` of the first key of the value's category, else
// -1. A category is the value's text form (`str`), except that numbers meet by value when
// they are whole (3, 3.0 and "3.0" are one category, and so are -0.0 and 0.0), so a whole
// number column matches whether it arrives as integers or floats. With `fold_bool`, truth
// values match keys case-insensitively ("true" and "True" alike), as boolean keys come back
// in lower case from JSON documents. `cache` is a check cache or None.
py::array_t<std::int32_t> codes_by_text(py::handle series, py::handle keys, bool fold_bool,
                                        py::handle cache);

// Per value of `series`: the position in `values` of the first value equal to it (numbers
// compare numerically, texts only with texts), else -1. `cache` is a check cache or None.
py::array_t<std::int32_t> codes_by_value(py::handle series, py::handle values, py::handle cache);

// True when the series surely holds no missing value (integers, booleans, float64 without NaN,
// or objects that are all texts, integers or non-NaN floats); false means "test with pandas".
// `cache` is a check cache or None.
bool surely_present(py::handle series, py::handle cache);

// The float64 values of a numeric (integer or floating) series, or None for other dtypes.
py::object float_values(py::handle series);

// Writes the verdicts into the violation column `id` of `result_df`, matching rows by label:
// with `keep_current` OR-ed into the column (rows the payload lacks keep their value), else
// replacing it (rows the payload lacks get `fill`). The column ends as 0 and 1.
void store_verdicts(py::handle result_df, py::handle id, const py::array_t<std::uint8_t>& flags,
                    py::handle payload_index, bool keep_current, bool fill);

}  // namespace drift
}  // namespace vmp
