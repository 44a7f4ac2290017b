// What every metric module shares: the names it looks up, its declared argument checks, the
// registered class with the common `evaluate` signature, and the explanations entry.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "vmp/py.hpp"

namespace vmp {
namespace py = pybind11;

// Binds SparkSession, service_provider, MetricLogger, Metric, MetricFamilyType and
// ExplainabilityMetricType into the module's globals.
void bind_metric_names(py::module_ m);

// `configuration` and `evaluation_request` exactly dict or None, `sources` exactly list or None,
// checked in that order.
void check_metric_args(py::handle configuration, py::handle evaluation_request, py::handle sources);

// An enumeration member's value as a metric's declared text result ("Expected unicode, ...").
py::object text_value(py::handle member);

// {metric_type: {"explanations": response}}: the form the explainability family and the metrics
// job read.
py::dict explanations_result(py::handle metric, py::handle response);

// Adds `evaluate(spark, configuration, data_frame, evaluation_request={}, sources=[], **kwargs)`
// (one default map and list shared by every call) and then what `after` adds, builds the class
// and registers it as a provider of Metric under its name.
template <typename Evaluate, typename After = void (*)(ClassBuilder&)>
void register_metric(
    py::module_ m, const char* name, ClassBuilder& builder, Evaluate&& evaluate,
    After after = [](ClassBuilder&) {}) {
  py::dict default_request;
  py::list default_sources;
  builder.method("evaluate", std::forward<Evaluate>(evaluate), py::arg("spark"),
                 py::arg("configuration"), py::arg("data_frame"),
                 py::arg("evaluation_request") = default_request,
                 py::arg("sources") = default_sources);
  after(builder);
  py::object cls = builder.build();
  decorate(m, name, m.attr("service_provider")(m.attr("Metric")), cls);
}

}  // namespace vmp
