// Conversions between Spark and pandas frames (see vmp/frames.hpp).
#include "vmp/frames.hpp"

namespace vmp {

py::object spark_to_pandas(py::handle spark_frame) { return spark_frame.attr("toPandas")(); }

py::object pandas_to_spark(py::handle spark, py::handle pandas_frame) {
  return spark.attr("createDataFrame")(pandas_frame);
}

void set_column(py::handle frame, py::handle name, py::handle values) {
  py::object extra = py::reinterpret_borrow<py::object>(frame);
  if (PyObject_SetItem(extra.ptr(), name.ptr(), values.ptr()) != 0) throw py::error_already_set();
}

}  // namespace vmp
