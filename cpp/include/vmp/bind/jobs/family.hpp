// The drift and custom-quality family evaluators: one shape, two ways of gathering entries.
#pragma once

#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace vmp {
namespace jobs {

struct FamilySpec {
  const ModuleGlobals* globals;  // the family module's (discover_metrics, MetricLogger)
  const char* cls;               // class name
  const char* family_type;       // "drift" / "custom_quality_metric"
  const char* init_text;         // constructor's info line
  const char* eval_text;         // evaluate's info line
  bool merge_results;            // true: merge whole result maps; false: take the own-type entry
};

// Defines the family class on `m`, registered as a provider of `MetricFamily`.
void define_family(pybind11::module_& m, const FamilySpec& spec);

}  // namespace jobs
}  // namespace vmp
