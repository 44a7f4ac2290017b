// Job entities: the description of one table of the "tables" job argument, and the storage
// (location type plus JDBC connection properties) that tables live in.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

const char* const kTableKeys[] = {
    "db", "schema", "table", "num_partitions", "partition_column", "lower_bound", "upper_bound"};

// "tables" is a list of maps, each naming its table type under "type" beside the attributes
// below; the first map of the asked type describes the table. No such map: all attributes none.
void data_table_init(py::object self, py::object tables, py::object table_type) {
  vmp::check_arg(tables, "tables", "list");
  self.attr("table_type") = table_type;
  py::object found = py::none();
  if (!tables.is_none()) {
    for (py::handle entry : tables) {
      if (!PyDict_Check(entry.ptr())) {
        vmp::raise(PyExc_TypeError,
                   "A table description must be a map, got " + vmp::type_name(entry));
      }
      if (entry.attr("get")("type").equal(table_type)) {
        found = py::reinterpret_borrow<py::object>(entry);
        break;
      }
    }
  }
  for (const char* key : kTableKeys) {
    self.attr(key) = found.is_none() ? py::none() : found.attr("get")(key);
  }
}

// `data_source`: the location type of the tables ("storage" or "jdbc"), as a text or as the
// "location_type" of a map; none means storage, the embedded default.
void data_source_init(py::object self, py::object data_source, py::object jdbc_conn_props) {
  self.attr("data_source") = data_source;
  self.attr("jdbc_conn_props") = jdbc_conn_props;
  py::object location = data_source;
  if (PyDict_Check(data_source.ptr())) location = data_source.attr("get")("location_type");
  if (location.is_none() || !vmp::truthy(location)) location = py::str("storage");
  self.attr("location_type") = location;
}

void define_entities(py::module_& m) {
  vmp::ClassBuilder(m, "DataTable")
      .attr("__doc__", py::str("The table of one type described in the \"tables\" job argument."))
      .method("__init__", &data_table_init, py::arg("tables") = py::none(),
              py::arg("table_type") = py::none())
      .build();
  vmp::ClassBuilder(m, "DataSource")
      .attr("__doc__",
            py::str("Where job tables live: location type and JDBC connection properties."))
      .method("__init__", &data_source_init, py::arg("data_source") = py::none(),
              py::arg("jdbc_conn_props") = py::none())
      .build();
}

}  // namespace

PYBIND11_MODULE(config, m) { define_entities(m); }
