// Family keys and metric names nothing installed knows (see vmp/bind/jobs/configuration.hpp).
#include "vmp/bind/jobs/configuration.hpp"

#include "vmp/py.hpp"

namespace vmp {
namespace jobs {

namespace {

// The general keys of the inner configuration: those the jobs, the fairness and explanation
// metrics and the explanation configuration read. Only "features_schema" is itself a map.
const char* const kRunSettings[] = {
    "problem_type",        "label_column",    "input_data_type", "feature_columns",
    "categorical_columns", "prediction",      "probability",     "record_timestamp_column",
    "record_id_column",    "features_schema", "meta_fields",     "prediction_field",
};

// A key of the inner configuration that holds a run-wide setting (problem type, columns, ...),
// never a family entry.
bool is_run_setting(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  for (const char* setting : kRunSettings)
    if (key.equal(py::str(setting))) return true;
  return false;
}

}  // namespace

py::list family_entry_keys(py::handle inner) {
  py::list keys;
  if (!PyDict_Check(inner.ptr())) return keys;
  for (auto item : py::reinterpret_borrow<py::dict>(inner)) {
    if (PyDict_Check(item.second.ptr()) && !is_run_setting(item.first)) keys.append(item.first);
  }
  return keys;
}

std::string quoted_names(py::handle names, bool keep_order) {
  py::list unique;
  for (py::handle name : names)
    if (!unique.contains(name)) unique.append(name);
  if (!keep_order) unique = vmp::builtin("sorted")(unique, py::arg("key") = vmp::builtin("str"));
  if (unique.empty()) return "none";
  std::string text;
  for (py::handle name : unique) {
    if (!text.empty()) text += ", ";
    text += "\"" + vmp::str(name) + "\"";
  }
  return text;
}

std::string did_you_mean(py::handle name, py::handle known) {
  if (!PyUnicode_Check(name.ptr())) return "";
  py::list texts;
  for (py::handle item : known)
    if (PyUnicode_Check(item.ptr())) texts.append(item);
  // Stricter than difflib's default, which pairs names as far apart as "region" and
  // "prediction".
  py::list close = vmp::import_attr("difflib", "get_close_matches")(name, texts, 1, 0.75);
  if (close.empty()) return "";
  return " Did you mean \"" + vmp::str(close[0]) + "\"?";
}

namespace {

// The family types of the installed family evaluators.
py::list installed_family_types() {
  py::object lookup = vmp::import_attr("servicelocator.lookup", "global_lookup");
  py::object family = vmp::import_attr("vantel_metrics_plugin.core.metric_family", "MetricFamily");
  py::list types;
  for (py::handle evaluator : lookup.attr("lookup_all")(family))
    types.append(evaluator.attr("get_metric_family_type")());
  return types;
}

}  // namespace

py::str no_family_message(py::handle configuration) {
  py::object inner = py::none();
  if (PyDict_Check(configuration.ptr()))
    inner = py::reinterpret_borrow<py::dict>(configuration).attr("get")("configuration");
  py::list entries = family_entry_keys(inner);
  if (entries.empty() && PyDict_Check(inner.ptr())) entries = py::list(inner);
  return vmp::format(
      "No installed metric family evaluates the configuration entries {}: no metric was "
      "evaluated (installed families: {})",
      quoted_names(entries, /*keep_order=*/true), quoted_names(installed_family_types()));
}

}  // namespace jobs
}  // namespace vmp
