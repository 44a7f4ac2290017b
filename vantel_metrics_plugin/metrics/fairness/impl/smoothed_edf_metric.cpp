// The smoothed empirical differential fairness metric of the fairness family.
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/bind/fairness/metric_common.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

namespace fc = vmp::fairness;
using vmp::contains;
using vmp::truthy;

const char* const kModule = "vantel_metrics_plugin.metrics.fairness.impl.smoothed_edf_metric";

// The module's own globals, read at call time so callers can replace them.
vmp::ModuleGlobals globals;

// Every fc helper below receives this spec, so its pointer to `globals` makes their lookups use
// this module's replaceable globals.
const fc::MetricSpec kSpec{&globals,
                           kModule,
                           "SED",
                           "Smoothed empirical differential fairness evaluation started.",
                           "Smoothed empirical differential fairness evaluation finished.",
                           "protected_attributes",
                           "Features for computing metrics is missing in configuration "};

// Reads the "features" of this metric's entry in `metrics_to_evaluate`, keyed by the object's own
// metric type. A None or falsy mapping, or an entry without that key, gives an empty list.
py::object get_features_to_evaluate(py::object self, py::object metrics_to_evaluate) {
  if (metrics_to_evaluate.is_none() || !truthy(metrics_to_evaluate)) return py::list();
  py::object params = metrics_to_evaluate.attr("get")(self.attr("get_metric_type")());
  py::str key("features");
  if (contains(params, key)) return params[key];
  return py::list();
}

// The first failure of this metric's own configuration checks, or none; fills
// `protected_attributes_list`.
py::object check_configuration(const fc::Settings& s, py::handle data_frame,
                               py::list& protected_attributes_list) {
  // The "feature" of every protected attribute is collected first, because the loop below checks
  // each requested name against this list.
  for (py::handle entry : s.protected_attributes)
    protected_attributes_list.append(entry[py::str("feature")]);
  // The first name that is not a protected attribute, or not a column of the frame, ends the check
  // with its message, and later combinations are not examined. For example, combinations
  // [["a","b"]] with protected attributes ["a"] report "b".
  for (py::handle combination : s.features) {
    for (py::handle name : combination) {
      if (!contains(protected_attributes_list, name)) {
        return vmp::format("Attribute {} in not in available protected attribute list", name);
      }
      if (!fc::has_column(kSpec, data_frame, name))
        return vmp::format("the input dataframe does not has attribute: {}", name);
    }
  }
  return py::none();
}

// exp(-epsilon) of one combination, NaN (after an error line) when its computation fails.
py::object combination_value(py::handle logger, py::handle working, py::handle combination,
                             py::handle label) {
  try {
    py::dict kw;
    kw["concentration"] = 1.0;
    // This is looked up at call time, so a replaced `sed_metric` global is used. It is called with
    // the frame, the combination, the label column, 1 and concentration 1.0.
    py::object compute = globals("sed_metric").attr("smoothed_empirical_differential_fairness");
    py::object epsilon = vmp::call(compute, py::make_tuple(working, combination, label, 1), kw);
    // Negating through the C API accepts any numeric epsilon. A null result means a Python error
    // is set, and it is rethrown so the handler below logs it. For example, epsilon 0.5 gives
    // exp(-0.5) ≈ 0.607.
    PyObject* negated = PyNumber_Negative(epsilon.ptr());
    if (!negated) throw py::error_already_set();
    return globals("np").attr("exp")(py::reinterpret_steal<py::object>(negated));
  } catch (py::error_already_set& e) {
    // Errors that `vmp::is_exception` rejects propagate. The rest are logged and give NaN, so the
    // remaining combinations are still computed.
    if (!vmp::is_exception(e)) throw;
    vmp::HandledException handled(e);
    logger.attr("log_error")(
        vmp::format("Compute smoothed empirical differential fairness for {} failed since {}",
                    combination, e.value()));
    return globals("np").attr("nan");
  }
}

py::object compute(py::object self, py::handle logger, const fc::Settings& s,
                   py::object data_frame) {
  py::list protected_attributes_list;
  py::object err_message = check_configuration(s, data_frame, protected_attributes_list);
  if (!err_message.is_none()) fc::fail(err_message);

  // `protected_attributes_list` is filled by `check_configuration`, so the check must run before
  // the frame is prepared.
  py::object working = fc::prepare_frame(kSpec, data_frame, protected_attributes_list, s);

  py::list sed_values;
  for (py::handle combination : s.features) {
    py::object value = combination_value(logger, working, combination, s.label_column);
    logger.attr("log_info")(
        vmp::format("Smoothed empirical differential fairness for {} is {}", combination, value));
    py::dict entry;
    // The key joins the combination's names with commas, so ["sex","age"] becomes "sex,age". A NaN
    // from a failed combination is still recorded.
    entry[py::str(",").attr("join")(combination)] = fc::as_float(value);
    sed_values.append(entry);
  }
  return std::move(sed_values);
}

void bind_imports(py::module_& m) {
  fc::bind_imports(m);
  // This binds the `sed_metric` global that `combination_value` reads.
  vmp::bind_module(m, "sed_metric", "brevic_spark_toolkit.fairness.metrics.metrics");
}

void define_metric(py::module_& m) {
  vmp::ClassBuilder builder = fc::begin_class(
      m, kSpec, "SmoothedEmpiricalEvaluator",
      "Smoothed empirical differential fairness of combinations of protected attributes, "
      "reported as exp(-epsilon).");
  builder.method("_get_features_to_evaluate", &get_features_to_evaluate,
                 py::arg("metrics_to_evaluate"));
  fc::finish_class(m, builder, kSpec, "SmoothedEmpiricalEvaluator", &compute);
}

}  // namespace

// The globals are bound first, because the imports and the class definition read from them.
PYBIND11_MODULE(smoothed_edf_metric, m) {
  globals.bind(m);
  bind_imports(m);
  define_metric(m);
}
