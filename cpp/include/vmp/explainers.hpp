// Steps every record-by-record explainer shares: the record loop, the error entry of a failed
// record, the record's meta values, the mandatory training statistics, and pair results of
// Python callbacks.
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

// The error entry of a failed record, its classes read from the explainer module's globals:
// `<wrapper>(error=Error(code="KRVES1001E", message=message_pattern.format(text),
// target=ErrorTarget("field", ExplainabilityMetricType.<metric_type>.value), vals=[text]))`.
py::object error_entry(const ModuleGlobals& globals, const char* wrapper, const char* metric_type,
                       const char* message_pattern, const std::string& text);

// `road()`, or `on_error(text)` when the record's road fails with an `Exception` subclass or a
// C++ failure (which Python would see as a RuntimeError); interrupts and exit requests pass.
py::object record_or_error(const std::function<py::object()>& road,
                           const std::function<py::object(const std::string&)>& on_error);
// `road()`, or the error entry of a LIME explainer (`LimeExplanation`) when it fails.
py::object lime_record_or_error(const ModuleGlobals& globals,
                                const std::function<py::object()>& road);

// The first step of a record's road: the record's meta values from the explainer's private
// `get_meta_values` of class `cls` (`self.__get_meta_values(data_row=data_row)`).
py::object record_meta_values(py::handle self, const char* cls, py::handle data_row);

// A one-row pandas frame of the record's values of the configured meta fields; none without
// meta fields.
py::object meta_values_frame(py::handle config, py::handle data_row);

// `config.get_stats(required)` for the mandatory training-statistics keys `required` of a tabular
// explainer. `config.training_stats` (a mapping or None) must provide each one: otherwise
// ValueError `missing_pattern.format(missing, provided, required)` (lists of keys); then
// ValueError "The value of attribute <key> in training stats is invalid." for the first whose
// value is None.
py::object required_statistics(py::handle config, const char* const* required, std::size_t count,
                               const char* missing_pattern);
template <std::size_t N>
py::object required_statistics(py::handle config, const char* const (&required)[N],
                               const char* missing_pattern) {
  return required_statistics(config, required, N, missing_pattern);
}

}  // namespace vmp
