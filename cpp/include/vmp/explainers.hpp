// Steps every record-by-record explainer shares: the record loop, the error entry of a failed
// record, the one-row frame of a record's meta values, and pair results of Python callbacks.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "vmp/py.hpp"

namespace vmp {
namespace py = pybind11;

// An explainer's support test: its configuration's input data type is the `InputDataType` member
// `input_type` and its metric types hold the `ExplainabilityMetricType` member `metric_type`
// (both read from the explainer module's globals).
bool configured_for(const ModuleGlobals& globals, py::handle self, const char* input_type,
                    const char* metric_type);

// `a, b = value`, with Python's own unpacking messages (ValueError).
std::pair<py::object, py::object> unpack_pair(py::handle value);

// The columns of a record that an explainer reads: the features, the prediction and probability
// columns, then the configured meta fields.
py::list record_columns(py::handle config);

// Stores `scoring_fn` on the explainer, prepares the frame with `prepare(data=data)` and answers
// `row_step(record)` for each record of the prepared frame, in frame order.
py::list explain_records(py::handle self, py::handle data, py::handle scoring_fn,
                         py::handle prepare, py::handle row_step);

// The error entry of a failed record: `wrapper(error=error_cls(code="KRVES1001E", message=
// message_pattern.format(text), target=target_cls("field", target_name), vals=[text]))`.
py::object error_entry(py::handle wrapper, py::handle error_cls, py::handle target_cls,
                       py::handle target_name, const char* message_pattern,
                       const std::string& text);

// `road()`, or `on_error(text)` when the record's road fails with an `Exception` subclass or a
// C++ failure (which Python would see as a RuntimeError); interrupts and exit requests pass.
py::object record_or_error(const std::function<py::object()>& road,
                           const std::function<py::object(const std::string&)>& on_error);

// A one-row pandas frame of the record's values of the configured meta fields; none without
// meta fields.
py::object meta_values_frame(py::handle config, py::handle data_row);

// The mandatory training-statistics keys of a tabular explainer: `required` in order, the keys
// `training_stats` (a mapping or None) provides, and the required ones it lacks.
struct StatisticsKeys {
  py::list required, provided, missing;
};
StatisticsKeys statistics_keys(py::handle training_stats, const char* const* required,
                               std::size_t count);
template <std::size_t N>
StatisticsKeys statistics_keys(py::handle training_stats, const char* const (&required)[N]) {
  return statistics_keys(training_stats, required, N);
}
// ValueError "The value of attribute <key> in training stats is invalid." for the first
// required key whose value is None.
void check_statistics_values(py::handle training_stats, const py::list& required);

}  // namespace vmp
