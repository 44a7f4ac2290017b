// Small Spark helpers for Shapley computations: column functions (logit, identity, integer
// quotient, vector to array), the two link functions, and builders of one-column and indexed
// frames.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Looked up by name at call time, as in globals("np") inside logit_fn, so each lookup sees
// whatever the module holds when the function runs.
vmp::ModuleGlobals globals;
// The dotted path of the module of shipped bodies; add_index_col imports row_with_index from it,
// which is the same function define_helpers registers there.
const char* const kShipped =
    "brevic_spark_toolkit.explainability.algorithms.shap.spark_helpers._shipped";

// ln(v / (1 - v)), with the host's arithmetic and NumPy's logarithm: no clipping.
py::object logit_fn(py::object v) {
  // Python subtraction and division, so a NumPy array v gives element-wise results: v = 0.5 gives
  // 1 - 0.5 = 0.5, a ratio of 1, and a log of 0.
  py::object difference = py::int_(1) - v;
  return globals("np").attr("log")(v / difference);
}

py::object identity_fn(py::object v) { return v; }

// tolist turns NumPy's result into plain Python values, which Spark's DoubleType column takes.
py::object logit_body(py::object v) { return logit_fn(v).attr("tolist")(); }

// toArray gives a NumPy array and tolist a list of Python floats. Both udf_identity and to_array
// use this body; only their declared element types differ.
py::object dense_list_body(py::object vector) { return vector.attr("toArray")().attr("tolist")(); }

// int truncates the true quotient toward zero: 7 / 2 = 3.5 becomes 3, and -7 / 2 becomes -3.
py::object divide_body(py::object val, py::object n) { return vmp::builtin("int")(val / n); }

// pair is (row, index) from zipWithIndex: (Row(a=5), 2) becomes [5, 2], so the index lands in the
// last field.
py::object row_with_index(py::object pair) {
  py::list values = vmp::builtin("list")(pair[py::int_(0)]);
  values.append(pair[py::int_(1)]);
  return values;
}

py::object create_df_with_single_column(py::object spark, py::object col_name, py::object datatype,
                                        py::object data, py::object cast_fn) {
  py::list fields;
  fields.append(globals("StructField")(col_name, datatype, true));
  py::object schema = globals("StructType")(fields);
  py::list rows;
  for (py::handle value : data) {
    py::list row;
    // Each element needs .item(), so data is expected to hold NumPy values; the plain scalar is
    // what cast_fn receives.
    row.append(cast_fn(value.attr("item")()));
    rows.append(row);
  }
  return spark.attr("createDataFrame")(rows, schema);
}

py::object add_index_col(py::object spark, py::object df) {
  // The placeholder column only puts "row_num" at the end of the schema; it is dropped before
  // zipWithIndex, so each mapped row has one more value than the rows it came from, matching that
  // schema.
  py::object with_index = df.attr("withColumn")("row_num", globals("lit")(1));
  py::object schema = with_index.attr("schema");
  py::object rows = with_index.attr("drop")("row_num").attr("rdd");
  py::object indexed =
      rows.attr("zipWithIndex")().attr("map")(vmp::import_attr(kShipped, "row_with_index"));
  return spark.attr("createDataFrame")(indexed, schema);
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_names(m, "pyspark.sql.functions", {"udf", "lit"});
  vmp::bind_names(
      m, "pyspark.sql.types",
      {"DoubleType", "LongType", "FloatType", "ArrayType", "StructType", "StructField"});
}

void define_helpers(py::module_& m) {
  // bind_imports must have run first, since udf, DoubleType and the other type names are read from
  // m.
  py::object udf = m.attr("udf");
  // Spark pickles the column functions' bodies by reference.
  py::module_ bodies = vmp::shipped_functions(m);
  bodies.def("udf_logit", &logit_body, py::arg("v"));
  bodies.def("udf_identity", &dense_list_body, py::arg("v"));
  bodies.def("divide", &divide_body, py::arg("val"), py::arg("N"));
  bodies.def("to_array", &dense_list_body, py::arg("arr"));
  bodies.def("row_with_index", &row_with_index, py::arg("pair"));
  py::object logit = bodies.attr("udf_logit");
  py::object identity = bodies.attr("udf_identity");
  py::object divide = bodies.attr("divide");
  py::object to_array = bodies.attr("to_array");
  // The udf wraps the function object on the shipped module rather than the C++ function.
  m.attr("udf_logit") = udf(logit, m.attr("DoubleType")());
  // Each row yields a list of numbers, so the column is an array of doubles.
  m.attr("udf_identity") = udf(identity, m.attr("ArrayType")(m.attr("DoubleType")()));
  m.attr("divide") = udf(divide, m.attr("LongType")());
  m.attr("to_array") = udf(to_array, m.attr("ArrayType")(m.attr("FloatType")()));
  m.def("logit_fn", &logit_fn, py::arg("v"), py::pos_only(),
        "ln(v / (1 - v)) as NumPy gives it, element-wise for arrays; no clipping.");
  m.def("identity_fn", &identity_fn, py::arg("v"), py::pos_only(), "Returns v itself.");
  m.def("create_df_with_single_column", &create_df_with_single_column, py::arg("spark"),
        py::arg("col_name"), py::arg("datatype"), py::arg("data"), py::arg("cast_fn"),
        "A frame of one nullable column, one row per element of data (its plain value passed "
        "through cast_fn).");
  m.def("add_index_col", &add_index_col, py::arg("spark"), py::arg("df"),
        "df with the column \"row_num\" appended: each row's 0-based position.");
}

}  // namespace

PYBIND11_MODULE(spark_helpers, m) {
  // Bound before bind_imports and define_helpers, which install and read the names these lookups
  // use.
  globals.bind(m);
  bind_imports(m);
  define_helpers(m);
}
