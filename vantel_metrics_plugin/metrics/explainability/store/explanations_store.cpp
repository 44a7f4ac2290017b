// The explain table: stores explanation rows through Spark, reads a bounded sample back, and
// gives the row schema the explanation frames are built with.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

const int kDefaultCount = 1000;

vmp::ModuleGlobals globals;

// The record id field takes the Spark type of the record id column (text when not given).
py::object get_explanations_schema(py::object include_record_id, py::object record_id_type) {
  py::object types = globals("T");
  py::object field = types.attr("StructField");
  py::list fields;
  fields.append(field("created_at", types.attr("TimestampType")(), true));
  fields.append(field("explanation", types.attr("BinaryType")(), true));
  fields.append(field("explanation_type", types.attr("StringType")(), true));
  if (vmp::truthy(include_record_id)) {
    if (record_id_type.is_none()) record_id_type = types.attr("StringType")();
    fields.append(field("record_id", record_id_type, true));
  }
  return types.attr("StructType")(fields);
}

void init(py::object self, py::object spark, py::object data_source, py::object data_table) {
  self.attr("spark") = spark;
  self.attr("data_source") = data_source;
  self.attr("data_table") = data_table;
}

// Positional and named arguments that locate the explain table for the runner's table access.
py::dict table_kwargs(py::handle self) {
  py::dict kwargs;
  kwargs["schema_name"] = self.attr("data_table").attr("schema");
  kwargs["connection_properties"] = self.attr("data_source").attr("jdbc_conn_props");
  return kwargs;
}

void store_explanations(py::object self, py::object explanations) {
  py::dict kwargs = table_kwargs(self);
  kwargs["mode"] = "append";
  py::object table = self.attr("data_table");
  vmp::call(globals("DbUtils").attr("save_dataframe_as_table"),
            py::make_tuple(explanations, self.attr("data_source").attr("location_type"),
                           table.attr("db"), table.attr("table")),
            kwargs);
}

// The newest `count` stored rows, as plain maps: the time stamp as ISO text, the explanation as
// its stored base64 text.
py::list get_explanations(py::object self, py::object count) {
  if (count.is_none()) count = py::int_(kDefaultCount);
  py::object table = self.attr("data_table");
  py::object frame =
      vmp::call(globals("DbUtils").attr("get_table_as_dataframe"),
                py::make_tuple(self.attr("spark"), self.attr("data_source").attr("location_type"),
                               table.attr("db"), table.attr("table")),
                table_kwargs(self));
  py::object created_at = globals("F").attr("col")("created_at");
  py::list out;
  for (py::handle row :
       frame.attr("orderBy")(created_at.attr("desc")()).attr("limit")(count).attr("collect")()) {
    py::dict record = row.attr("asDict")();
    py::object stamp = record.attr("get")("created_at");
    if (!stamp.is_none()) record["created_at"] = stamp.attr("isoformat")();
    py::object explanation = record.attr("get")("explanation");
    if (py::isinstance<py::bytes>(explanation) || py::isinstance<py::bytearray>(explanation)) {
      record["explanation"] = explanation.attr("decode")("ascii");
    }
    out.append(record);
  }
  return out;
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "F", "pyspark.sql.functions");
  vmp::bind_module(m, "T", "pyspark.sql.types");
  vmp::bind_names(m, "vantel_kep_utils.joblib.utils.db_utils", {"DbUtils"});
}

void define_store(py::module_& m) {
  vmp::ClassBuilder(m, "ExplanationsStore")
      .attr("__doc__", py::str("Explanation rows in the explain table of a storage."))
      .method("__init__", &init, py::arg("spark") = py::none(), py::arg("data_source") = py::none(),
              py::arg("data_table") = py::none())
      .static_method("get_explanations_schema", &get_explanations_schema,
                     py::arg("include_record_id") = false, py::arg("record_id_type") = py::none())
      .method("store_explanations", &store_explanations, py::arg("explanations"))
      .method("get_explanations", &get_explanations, py::arg("count") = kDefaultCount)
      .build();
}

}  // namespace

PYBIND11_MODULE(explanations_store, m) {
  globals.bind(m);
  bind_imports(m);
  define_store(m);
}
