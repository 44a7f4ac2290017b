// Shared helpers of the fairness metrics: label recoding by favourable values, column test.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

const char* const kWorkingColumn = "_fixed_favorable";

// The module's own globals, read at call time so callers can replace them.
vmp::ModuleGlobals globals;
py::object sql_function(const char* name) { return globals("f").attr(name); }

// Favourable label values become 1, every other value (null included) 0; the recoded column
// takes the label's name. Lazy: no Spark action.
py::object process_favorable(py::object df, py::object label, py::object favorable) {
  py::object working = df.attr("withColumn")(kWorkingColumn, sql_function("lit")(0));
  for (py::handle element : favorable) {
    py::object label_column = working[vmp::column_ref(label)];
    PyObject* eq = PyObject_RichCompare(label_column.ptr(), element.ptr(), Py_EQ);
    if (!eq) throw py::error_already_set();
    py::object matches = py::reinterpret_steal<py::object>(eq);
    py::object recoded =
        sql_function("when")(matches, 1).attr("otherwise")(vmp::spark_col(py::str(kWorkingColumn)));
    working = working.attr("withColumn")(kWorkingColumn, recoded);
  }
  working = working.attr("drop")(label);
  return working.attr("withColumnRenamed")(kWorkingColumn, label);
}

bool has_column(py::object df, py::object column) {
  py::object columns = df.attr("columns");
  return vmp::contains(columns, column);
}

void bind_imports(py::module_& m) { vmp::bind_module(m, "f", "pyspark.sql.functions"); }

void define_utils(py::module_& m) {
  vmp::ClassBuilder(m, "FairnessMetricUtils")
      .attr("__doc__", py::str("Label recoding and column checks shared by the fairness metrics."))
      .static_method("process_favorable", &process_favorable, py::arg("df"), py::arg("label"),
                     py::arg("favorable"))
      .static_method("has_column", &has_column, py::arg("df"), py::arg("column"))
      .build();
}

}  // namespace

PYBIND11_MODULE(fairness_measure_utils, m) {
  globals.bind(m);
  bind_imports(m);
  define_utils(m);
}
