// The family evaluators (see vmp/bind/jobs/family.hpp).
#include "vmp/bind/jobs/family.hpp"

#include <cstring>

#include "vmp/bind/jobs/common.hpp"
#include "vmp/frames.hpp"
#include "vmp/py.hpp"

namespace vmp {
namespace jobs {

namespace {

using Gather = FamilySpec::Gather;
using Result = FamilySpec::Result;

// Returns `family_text` when no enum member is named. Otherwise it reads that member of
// `MetricFamilyType` from the module globals and returns its value. The handle argument is not
// used.
py::object family_type(const FamilySpec& s, py::handle) {
  if (s.family_member == nullptr) return py::str(s.family_text);
  return (*s.globals)("MetricFamilyType").attr(s.family_member).attr("value");
}

// Picks the per-instance logger that `init` created, or the module-level logger that
// `define_family` created. `instance_logger` decides which of the two exists, so it must match
// here.
py::object logger_of(const FamilySpec& s, py::handle self) {
  return s.instance_logger ? self.attr("logger") : (*s.globals)("logger");
}

// Each instance gets its own `MetricLogger` named after the module. `init_text` is logged only
// when the spec gives one. This is bound as `__init__` only when `instance_logger` is set.
void init(const FamilySpec& s, py::object self) {
  self.attr("logger") = (*s.globals)("MetricLogger")((*s.globals)("__name__"));
  if (s.init_text != nullptr) self.attr("logger").attr("log_info")(s.init_text);
}

// Adds one metric's result to the gathered entries.
void gather(const FamilySpec& s, py::dict& entries, py::handle metric, py::object result) {
  // `kMerge` copies every key of the result into `entries`. `kOwnEntry` keeps only the value under
  // this metric's own type. For example, with result `{"a": 1, "b": 2}` from a metric of type
  // `"a"`, merge adds both keys while own-entry adds only `a: 1`.
  switch (s.gather) {
    case Gather::kMerge:
      // A metric may answer none: it contributes nothing, like an empty map.
      if (!result.is_none()) entries.attr("update")(result);
      return;
    case Gather::kOwnEntryNonEmpty:
      // An absent or empty answer is dropped here, before the lookup by metric type below.
      if (result.is_none() || py::len(result) == 0) return;
      [[fallthrough]];
    case Gather::kOwnEntry: {
      // The result must hold a key equal to the metric's type, or the subscript raises.
      py::object entry = result[metric.attr("get_metric_type")()];
      entries[metric.attr("get_metric_type")()] = entry;
      return;
    }
  }
}

// Sources are computed from the frame as passed in, before any pandas conversion. The metrics are
// then discovered for this family's type. Each metric's `compute_metrics` is called in discovery
// order, and its answer is folded into one map by `gather`.
py::object evaluate(const FamilySpec& s, py::object self, py::object spark,
                    py::object configuration, py::object data_frame, py::object evaluation_request,
                    py::kwargs kwargs) {
  if (s.check_args) {
    vmp::check_arg(configuration, "configuration", "dict");
    vmp::check_arg(evaluation_request, "evaluation_request", "dict");
  }
  // Only the `kEntries` mode skips sources. Every other mode passes them to each metric as a fifth
  // positional argument and hands them to `transform_metric_results` at the end.
  const bool with_sources = s.result != Result::kEntries;
  py::object sources =
      with_sources ? private_op(self, s.cls, "compute_sources")(data_frame) : py::none();
  auto log = [&](py::handle text) { logger_of(s, self).attr("log_info")(text); };
  // Conversion happens only when the spec asks for it and the frame is an instance of pandas
  // `DataFrame`.
  if (s.convert_pandas && py::isinstance(data_frame, (*s.globals)("pd").attr("DataFrame"))) {
    log(py::str("DataFrame is pandas dataframe, convert it to spark dataframe."));
    data_frame = vmp::pandas_to_spark(spark, data_frame);
  }
  py::object metrics =
      (*s.globals)("discover_metrics")(configuration, self.attr("get_metric_family_type")());
  py::dict entries;
  // A `"{}"` in `evaluating_text` is filled with the discovered metrics' class names. Otherwise
  // the text is logged as is, and it must not be null.
  if (std::strstr(s.evaluating_text, "{}") != nullptr)
    log(vmp::format(s.evaluating_text, class_names(metrics)));
  else
    log(py::str(s.evaluating_text));
  for (py::handle metric : metrics) {
    if (s.metric_text != nullptr) log(vmp::format(s.metric_text, metric.attr("get_metric_type")()));
    // The tuple is rebuilt on each pass because the call below consumes it through `std::move`.
    py::tuple args =
        with_sources
            ? py::tuple(
                  py::make_tuple(spark, configuration, data_frame, evaluation_request, sources))
            : py::tuple(py::make_tuple(spark, configuration, data_frame, evaluation_request));
    // Each metric gets its own copy of the named arguments.
    gather(s, entries, metric,
           vmp::call(metric.attr("compute_metrics"), std::move(args), copy_dict(kwargs)));
  }
  // In `kEntries` mode the caller gets the gathered map itself.
  if (!with_sources) return std::move(entries);
  // The final shape comes from the class's `transform_metric_results`, reached through
  // `private_op`.
  return private_op(self, s.cls, "transform_metric_results")(entries, sources);
}

// `kWithSources` adds a `"sources"` key to the given map in place and returns that same map. The
// other mode wraps it: `{"m": 1}` with sources `[s]` becomes `{family_type: {"metrics": {"m": 1},
// "sources": [s]}}`.
py::object transform_metric_results(const FamilySpec& s, py::object self, py::object metric_results,
                                    py::object sources) {
  vmp::check_arg(metric_results, "metric_results", "dict");
  vmp::check_arg(sources, "sources", "list");
  if (s.result == Result::kWithSources) {
    // `None` gets the same `TypeError` text that Python gives when subscripting `None`.
    if (metric_results.is_none())
      vmp::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    metric_results["sources"] = sources;
    return metric_results;
  }
  py::dict family;
  family["metrics"] = metric_results;
  family["sources"] = sources;
  py::dict result;
  result[self.attr("get_metric_family_type")()] = family;
  return std::move(result);
}

}  // namespace

// The spec is value-initialised, so `family_member` and `metric_text` stay null and
// `convert_pandas` and `data_frame_required` stay false. That means the family type is
// `family_text`, nothing is logged per metric, and `data_frame` defaults to `None`.
FamilySpec nested_family(const ModuleGlobals* globals, const char* cls, const char* family_text,
                         const char* init_text, const char* evaluating_text, Gather gather) {
  FamilySpec spec{};
  spec.globals = globals;
  spec.cls = cls;
  spec.family_text = family_text;
  spec.instance_logger = true;
  spec.init_text = init_text;
  spec.check_args = true;
  spec.evaluating_text = evaluating_text;
  spec.gather = gather;
  spec.result = Result::kNested;
  return spec;
}

// These are the module names that `define_family` and `evaluate` read. `MetricFamilyType` is bound
// only when `family_type` will look it up.
void bind_family_imports(py::module_& m, const FamilySpec& spec) {
  bind_names(m, "servicelocator.lookup", {"service_provider"});
  bind_names(m, "vantel_metrics_plugin.core.metric_family", {"MetricFamily"});
  bind_names(m, "vantel_metrics_plugin.common.utils.plugin_discovery", {"discover_metrics"});
  bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
  if (spec.family_member != nullptr)
    bind_names(m, "vantel_metrics_plugin.common.utils.constants", {"MetricFamilyType"});
}

// This must run after `bind_family_imports`, since it reads `service_provider`, `MetricFamily` and
// `MetricLogger` from the module.
void define_family(py::module_& m, const FamilySpec& spec) {
  // One logger for the module, made as it loads.
  if (!spec.instance_logger) m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

  const FamilySpec s = spec;  // the module's globals are bound already
  // The decorator is made before the class and applied to it by `decorate` at the end.
  py::object decorator = m.attr("service_provider")(m.attr("MetricFamily"));
  // Single objects made once: shared by every call that omits the argument.
  py::dict default_request;
  py::list default_sources;
  ClassBuilder builder(m, s.cls, py::make_tuple(m.attr("MetricFamily")));
  // Without an instance logger, no `__init__` is added and the base class's `__init__` applies.
  if (s.instance_logger) builder.method("__init__", [s](py::object self) { init(s, self); });
  builder.method("get_metric_family_type", [s](py::object self) { return family_type(s, self); });
  auto evaluate_fn = [s](py::object self, py::object spark, py::object configuration,
                         py::object data_frame, py::object evaluation_request, py::kwargs kwargs) {
    return evaluate(s, self, spark, configuration, data_frame, evaluation_request, kwargs);
  };
  // When a frame is required, `data_frame` has no default and must be passed. Otherwise it
  // defaults to `None`.
  if (s.data_frame_required)
    builder.method("evaluate", evaluate_fn, py::arg("spark"), py::arg("configuration"),
                   py::arg("data_frame"), py::arg("evaluation_request") = default_request);
  else
    builder.method("evaluate", evaluate_fn, py::arg("spark"), py::arg("configuration"),
                   py::arg("data_frame") = py::none(),
                   py::arg("evaluation_request") = default_request);
  // These two hooks exist only in the modes where `evaluate` calls them. The default
  // `compute_sources` ignores the frame and returns an empty list.
  if (s.result != Result::kEntries) {
    builder
        .private_method(
            "compute_sources", [](py::object, py::object) { return py::list(); },
            py::arg("production_df"))
        .private_method(
            "transform_metric_results",
            [s](py::object self, py::object metric_results, py::object sources) {
              return transform_metric_results(s, self, metric_results, sources);
            },
            py::arg("metric_results"), py::arg("sources") = default_sources);
  }
  // The built class goes through the `service_provider` decorator before being stored under `cls`.
  decorate(m, s.cls, decorator, builder.build());
}

}  // namespace jobs
}  // namespace vmp
