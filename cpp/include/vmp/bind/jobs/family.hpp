// The family evaluators: one loop over the metrics a run configuration names, with what tells
// the families apart as settings.
#pragma once

#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace vmp {
namespace jobs {

struct FamilySpec {
  // How a family gathers the result maps of its metrics.
  enum class Gather {
    kMerge,            // every entry of every map (a metric answering none adds nothing)
    kOwnEntry,         // the entry under the metric's own type
    kOwnEntryNonEmpty  // the same, skipping a metric that answers none or an empty map
  };
  // What `evaluate` returns.
  enum class Result {
    kEntries,      // the gathered map itself (no sources)
    kWithSources,  // the gathered map with the sources under "sources"
    kNested        // {family type: {"metrics": gathered, "sources": sources}}
  };

  const ModuleGlobals* globals;  // the family module's: discover_metrics, MetricLogger, ...
  const char* cls;               // class name
  // The family type: the value of this `MetricFamilyType` member, or `family_text` when null.
  const char* family_member;
  const char* family_text;
  // The instance logger made by the constructor (null for a family without a constructor, which
  // logs through the module's `logger`), and the constructor's info line (null for none).
  bool instance_logger;
  const char* init_text;
  // Checks `configuration` and `evaluation_request` first; converts a pandas frame for the
  // metrics; `data_frame` has no default.
  bool check_args;
  bool convert_pandas;
  bool data_frame_required;
  // The info line before the loop ("{}": the class names of the metrics found), and the one
  // before each metric ("{}": its metric type; null for none).
  const char* evaluating_text;
  const char* metric_text;
  Gather gather;
  Result result;
};

// A family that checks its arguments, announces itself from its constructor and nests its
// metrics' results under its type beside the sources (the drift and custom-quality families).
FamilySpec nested_family(const ModuleGlobals* globals, const char* cls, const char* family_text,
                         const char* init_text, const char* evaluating_text,
                         FamilySpec::Gather gather);

// Binds the names every family imports into the globals of `m`.
void bind_family_imports(pybind11::module_& m, const FamilySpec& spec);
// Defines the family class on `m` and registers it as a provider of `MetricFamily`.
void define_family(pybind11::module_& m, const FamilySpec& spec);

}  // namespace jobs
}  // namespace vmp
