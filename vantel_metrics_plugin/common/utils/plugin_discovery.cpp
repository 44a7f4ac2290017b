// Discovery: loads every module lying directly in an "impl" directory and picks the registered
// family evaluators and metrics that a run configuration asks for.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "vmp/bind/jobs/configuration.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace jobs = vmp::jobs;

namespace {

// The module's own globals, read at call time so callers can replace them.
vmp::ModuleGlobals globals;

// Module name of a file path relative to the package root: shared objects lose their tag and
// extension, source files their extension.
std::string module_name(const std::string& relative) {
  // Slashes and dots both become separators, and the last one or two pieces are dropped. For
  // example, "metrics/fairness/impl/spd.py" splits into [metrics, fairness, impl, spd, py] and
  // loses one piece, giving vantel_metrics_plugin.metrics.fairness.impl.spd.
  // "metrics/impl/spd.tag.so" splits into [metrics, impl, spd, tag, so] and loses two, giving
  // vantel_metrics_plugin.metrics.impl.spd.
  std::string dotted = relative;
  for (char& c : dotted)
    if (c == '/') c = '.';
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos; (pos = dotted.find('.', start)) != std::string::npos; start = pos + 1)
    parts.push_back(dotted.substr(start, pos - start));
  parts.push_back(dotted.substr(start));
  auto ends_with = [&](const char* suffix) {
    std::string s(suffix);
    return relative.size() >= s.size() &&
           relative.compare(relative.size() - s.size(), s.size(), s) == 0;
  };
  // The suffix is tested on the path as given, before the dots are split out.
  size_t drop = ends_with("so") ? 2 : 1;
  std::string name = "vantel_metrics_plugin";
  for (size_t i = 0; i + drop < parts.size(); ++i) name += "." + parts[i];
  return name;
}

// os.walk visits the whole package tree, but only files whose own directory is named "impl" are
// kept. A subdirectory below impl adds files only if it is also named impl. All paths are gathered
// before any import runs.
void walk_and_import() {
  py::object os = globals("os");
  py::object path = os.attr("path");
  py::object fnmatch_filter = globals("fnmatch").attr("filter");
  py::object file = globals("__file__");
  // utils -> common -> vantel_metrics_plugin
  py::object root =
      path.attr("abspath")(path.attr("dirname")(path.attr("dirname")(path.attr("dirname")(file))));
  std::string root_text = vmp::str(root);

  std::vector<std::string> matches;
  for (py::handle entry : os.attr("walk")(root)) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
    py::object dir = t[0];
    bool impl = vmp::str(path.attr("basename")(dir)) == "impl";
    // Within one directory, shared objects are queued before source files, so they are imported
    // first.
    for (const char* pattern : {"*.so", "*.py"}) {
      for (py::handle name : fnmatch_filter(t[2], pattern)) {
        if (impl && vmp::str(name) != "__init__.py")
          matches.push_back(vmp::str(path.attr("join")(dir, name)));
      }
    }
  }
  py::object import_module = globals("importlib").attr("import_module");
  // Removes the root and its separator. This relies on os.walk yielding paths that begin with the
  // absolute root it was given. An import that fails stops the remaining imports.
  for (const std::string& match : matches)
    import_module(module_name(match.substr(root_text.size() + 1)));
}

// print_exc reads the exception currently being handled, which is why it runs inside the scope of
// vmp::HandledException built from `e`. After printing, the same error is rethrown to the caller.
void load_modules() {
  try {
    walk_and_import();
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    {
      vmp::HandledException handled(e);
      globals("traceback").attr("print_exc")();
    }
    throw;
  }
}

// A misspelt name would otherwise be passed over without a word: name it, the closest known
// name and what is installed.
void warn(const std::string& message) {
  // Each warning builds a new MetricLogger named after this module.
  globals("MetricLogger")(globals("__name__")).attr("log_warning")(py::str(message));
}

// load_modules is called through the module attribute, so a replacement set on the module takes
// effect. Each key of configuration["configuration"] takes the first evaluator whose family type
// equals it, so the result follows key order. For example, with only a fairness evaluator
// installed, keys "fairness" and "fairnes" yield [that evaluator], and "fairnes" becomes
// unmatched.
py::list discover_group_metrics(py::object configuration) {
  vmp::check_arg(configuration, "configuration", "dict");
  py::module_ self = globals.module();
  self.attr("load_modules")();
  py::object metric_family = self.attr("MetricFamily");
  py::object evaluators = self.attr("global_lookup").attr("lookup_all")(metric_family);
  py::object config = configuration["configuration"];
  py::list result;
  py::list unmatched;
  for (py::handle key : config) {
    bool matched = false;
    for (py::handle evaluator : evaluators) {
      if (key.equal(evaluator.attr("get_metric_family_type")())) {
        result.append(evaluator);
        matched = true;
        break;
      }
    }
    if (!matched) unmatched.append(key);
  }
  // Only unmatched keys that jobs::family_entry_keys also reports produce a warning; other
  // unmatched keys are dropped silently.
  py::list entries = jobs::family_entry_keys(config);
  py::list unknown;
  for (py::handle key : entries)
    if (unmatched.contains(key)) unknown.append(key);
  if (!unknown.empty()) {
    py::list installed;
    for (py::handle evaluator : evaluators)
      installed.append(evaluator.attr("get_metric_family_type")());
    for (py::handle key : unknown) {
      warn("Unknown metric family \"" + vmp::str(key) +
           "\" in the configuration: no installed family evaluator has this type, so the entry "
           "is ignored." +
           jobs::did_you_mean(key, installed) +
           " Installed families: " + jobs::quoted_names(installed) + ".");
    }
  }
  return result;
}

// The fairness "metrics_configuration" also holds the transformer definition (keyed by the
// transformer's class name in any letter case): that entry is no misspelt metric.
bool names_transformer(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  py::object lower = name.attr("lower")();
  py::object rescorer =
      vmp::import_attr("vantel_metrics_plugin.common.utils.constants", "FairnessMetricType")
          .attr("RESCORER")
          .attr("value");
  if (lower.equal(rescorer.attr("lower")())) return true;
  py::dict modules = globals("sys").attr("modules");
  const char* transformers = "vantel_metrics_plugin.metrics.fairness.transformers.transformer";
  // The transformer module is only read from sys.modules and never imported here. If it has not
  // been loaded, only the RESCORER value can match.
  if (!modules.contains(transformers)) return false;
  py::list pending = modules[transformers].attr("KEPTransformer").attr("__subclasses__")();
  // `pending` grows while it is walked, and the index loop also reaches appended entries, so every
  // subclass depth is searched breadth-first.
  for (size_t i = 0; i < pending.size(); ++i) {
    py::object cls = pending[i];
    if (lower.equal(py::str(cls.attr("__name__")).attr("lower")())) return true;
    for (py::handle sub : cls.attr("__subclasses__")()) pending.append(sub);
  }
  return false;
}

// `installed` collects the metric types of this family in lookup order. The result follows lookup
// order too, not the order of the configuration's keys.
py::list discover_metrics(py::object configuration, py::object group_name) {
  vmp::check_arg(configuration, "configuration", "dict");
  vmp::check_arg(group_name, "group_name", "str");
  py::module_ self = globals.module();
  self.attr("load_modules")();
  py::object evaluators = self.attr("global_lookup").attr("lookup_all")(self.attr("Metric"));
  py::object group_config = configuration["configuration"][group_name];
  py::list metrics_to_evaluate(group_config.attr("get")("metrics_configuration").attr("keys")());
  py::list result;
  py::list installed;
  for (py::handle metric : evaluators) {
    if (!group_name.equal(metric.attr("get_metric_family_type")())) continue;
    py::object metric_type = metric.attr("get_metric_type")();
    installed.append(metric_type);
    if (metrics_to_evaluate.contains(metric_type)) result.append(metric);
  }
  // The transformer exemption in the warning loop below applies only to the fairness family.
  const bool fairness = group_name.equal(
      vmp::import_attr("vantel_metrics_plugin.common.utils.constants", "MetricFamilyType")
          .attr("FAIRNESS")
          .attr("value"));
  for (py::handle name : metrics_to_evaluate) {
    if (installed.contains(name) || (fairness && names_transformer(name))) continue;
    warn("Unknown metric \"" + vmp::str(name) + "\" in the \"" + vmp::str(group_name) +
         "\" metrics_configuration: no installed metric of this family has this type, so it is "
         "not evaluated." +
         jobs::did_you_mean(name, installed) + " Installed " + vmp::str(group_name) +
         " metrics: " + jobs::quoted_names(installed) + ".");
  }
  return result;
}

// These names are imported when the module initialises, so their packages must already be
// importable then.
void bind_imports(py::module_& m) {
  for (const char* module : {"fnmatch", "importlib", "os", "sys", "traceback"})
    vmp::bind_module(m, module, module);
  vmp::bind_names(m, "vantel_metrics_plugin.core.metric", {"Metric"});
  vmp::bind_names(m, "vantel_metrics_plugin.core.metric_family", {"MetricFamily"});
  vmp::bind_names(m, "servicelocator.lookup", {"global_lookup"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
}

void define_discovery(py::module_& m) {
  m.def("load_modules", &load_modules,
        "Imports every module lying directly in an \"impl\" directory.");
  // `configuration` is positional-only, so it cannot be passed by keyword.
  m.def("discover_group_metrics", &discover_group_metrics, py::arg("configuration"), py::pos_only(),
        "The registered family evaluators for the configuration's family keys, in key order.");
  m.def("discover_metrics", &discover_metrics, py::arg("configuration"), py::arg("group_name"),
        "The registered metrics of one family that the configuration asks for.");
}

}  // namespace

// Globals are bound before the imports that fill them and before the functions that read them.
PYBIND11_MODULE(plugin_discovery, m) {
  globals.bind(m);
  bind_imports(m);
  define_discovery(m);
}
