// The abstract fairness transformer and the factory that builds one from its class name.
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// The module's own globals, read at call time so callers can replace them.
vmp::ModuleGlobals globals;
const char* const kUtils = "vantel_metrics_plugin.metrics.fairness.transformers.utils";

void abstract_init(py::object, py::kwargs) {}

[[noreturn]] void not_supported(py::handle columns, const char* op) {
  vmp::check_arg(columns, "columns", "dict");
  vmp::raise(PyExc_NotImplementedError,
             std::string("'") + op + "' is not supported for this class. ");
}

py::object base_fit(py::object, py::object, py::object, py::object columns, py::kwargs) {
  not_supported(columns, "fit");
}

// predict_proba and score report predict's text on purpose: callers match on it.
py::object base_predict(py::object, py::object, py::object, py::object columns, py::kwargs) {
  not_supported(columns, "predict");
}

py::object base_score(py::object, py::object, py::object, py::object columns, py::kwargs) {
  not_supported(columns, "predict");
}

// Looks the class up afresh on every call, so a transformer module loaded since is found.
py::object create(py::object, py::object transformer, py::args args, py::kwargs kwargs) {
  vmp::check_arg(transformer, "transformer", "str");
  py::object name = transformer.attr("lower")();
  py::object classes = globals("get_all_classes")(globals("KEPTransformer"));
  if (!classes.contains(name)) {
    vmp::raise(PyExc_NotImplementedError,
               "Could not find implementation of Transformer " + vmp::str(name));
  }
  return vmp::call(classes[name], args, kwargs);
}

void bind_imports(py::module_& m) {
  vmp::bind_names(m, "pyspark.sql", {"SparkSession", "DataFrame"});
  vmp::bind_names(m, kUtils, {"get_all_classes"});
}

void define_transformer(py::module_& m) {
  vmp::ClassBuilder(m, "KEPTransformer", py::make_tuple(vmp::abc_base()))
      .attr("__doc__", py::str("Abstract fairness transformer: fitted on a Spark frame, then "
                               "predicts, gives transformed probabilities and scores."))
      .abstract_method("__init__", &abstract_init)
      .method("fit", &base_fit, py::arg("spark"), py::arg("data_frame"),
              py::arg("columns") = py::none())
      .method("predict", &base_predict, py::arg("spark"), py::arg("data_frame"),
              py::arg("columns") = py::none())
      .method("predict_proba", &base_predict, py::arg("spark"), py::arg("data_frame"),
              py::arg("columns") = py::none())
      .method("score", &base_score, py::arg("spark"), py::arg("df"), py::arg("columns"))
      .build();
}

void define_factory(py::module_& m) {
  vmp::ClassBuilder(m, "TransformerFactory")
      .attr("__doc__",
            py::str("Builds a loaded transformer from its class name, in any letter case."))
      .class_method("create", &create, py::arg("cls"), py::arg("transformer"))
      .build();
}

}  // namespace

PYBIND11_MODULE(transformer, m) {
  globals.bind(m);
  bind_imports(m);
  define_transformer(m);
  define_factory(m);
}
