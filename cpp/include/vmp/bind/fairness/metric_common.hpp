// What the fairness metrics share: argument and configuration checks, the evaluate wrapper,
// their module globals and the class they register.
#pragma once

#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace vmp {
namespace fairness {
namespace py = pybind11;

// The parts of one metric that its messages and globals tell apart.
struct MetricSpec {
  const vmp::ModuleGlobals* globals;  // the metric module's
  const char* module;                 // dotted module path: its logger's name
  const char* metric_type;            // member of FairnessMetricType, e.g. "SPD"
  const char* started;                // log line as evaluation starts
  const char* finished;               // log line as it ends
  const char* protected_key;          // how the empty-value message names the protected attributes
  const char* no_features;            // message when no features are configured
};

// The fairness configuration of one evaluation.
struct Settings {
  py::object problem_type, label_column, favourable, protected_attributes, features;
};

// `FairnessMetricUtils.has_column`, looked up in the metric's module.
bool has_column(const MetricSpec& spec, py::handle df, py::handle column);

// Failures raise ValueError; the value is converted once for the result.
[[noreturn]] void fail(py::handle message);
py::object as_float(py::handle value);

// Drops rows with a null in `columns` and recodes the label column to 1/0.
py::object prepare_frame(const MetricSpec& spec, py::handle data_frame, py::list columns,
                         const Settings& s);

// The metric's own work once the arguments and the shared configuration checks passed.
using Compute = py::object (*)(py::object self, py::handle logger, const Settings& s,
                               py::object data_frame);

// Binds the imports both metrics use as module globals (so callers can replace them).
void bind_imports(py::module_ m);

// Starts the metric's class with its doc and type methods; the metric adds its own methods,
// then `finish_class` adds evaluate and registers it through `service_provider(Metric)`.
vmp::ClassBuilder begin_class(py::module_ m, const MetricSpec& spec, const char* name,
                              const char* doc);
void finish_class(py::module_ m, vmp::ClassBuilder& builder, const MetricSpec& spec,
                  const char* name, Compute compute);

}  // namespace fairness
}  // namespace vmp
