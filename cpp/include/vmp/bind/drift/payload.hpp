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

// Per value of `series`: the position in `keys` of the key whose text equals the value's text
// form (`str`), else -1. With `fold_bool`, a boolean column matches keys case-insensitively
// ("true" and "True" alike), as boolean keys come back in lower case from JSON documents.
py::array_t<std::int32_t> codes_by_text(py::handle series, py::handle keys, bool fold_bool);

// Per value of `series`: the position in `values` of the first value equal to it (numbers
// compare numerically, texts only with texts), else -1.
py::array_t<std::int32_t> codes_by_value(py::handle series, py::handle values);

// True when the series surely holds no missing value (integers, booleans, float64 without NaN,
// or objects that are all texts, integers or non-NaN floats); false means "test with pandas".
bool surely_present(py::handle series);

// The float64 values of a numeric (integer or floating) series, or None for other dtypes.
py::object float_values(py::handle series);

// Verdicts of the payload rows placed on the result frame's rows by row label, as 0 and 1.
// Result rows that the payload lacks get `fill`, or keep their value in `current` when it is
// given; with `current`, a payload row's verdict is OR-ed into it.
py::array_t<std::int64_t> on_result_rows(const py::array_t<std::uint8_t>& flags, py::handle payload_index,
                                 py::handle result_index, py::object current, bool fill);

// Writes the verdicts into the violation column `id` of `result_df`, matching rows by label:
// with `keep_current` OR-ed into the column (rows the payload lacks keep their value), else
// replacing it (rows the payload lacks get `fill`). The column ends as 0 and 1.
void store_verdicts(py::handle result_df, py::handle id, const py::array_t<std::uint8_t>& flags,
                    py::handle payload_index, bool keep_current, bool fill);

// The current violation column of `result_df` as truth values.
py::array_t<bool> current_column(py::handle result_df, py::handle id);

// The `str` of a Python value.
std::string text_of(py::handle value);

}  // namespace drift
}  // namespace vmp
