// The system's one conversion between Spark and pandas frames: every module that converts a
// frame goes through these two functions.
#pragma once

#include <pybind11/pybind11.h>

namespace vmp {
namespace py = pybind11;

// `spark_frame.toPandas()`.
py::object spark_to_pandas(py::handle spark_frame);
// `spark.createDataFrame(pandas_frame)`.
py::object pandas_to_spark(py::handle spark, py::handle pandas_frame);

// `frame[name] = values` on a pandas frame, as Python code would make it: pandas takes a frame
// that only its caller references for a chained assignment and warns, so the assignment holds
// the extra reference that Python's own call holds.
void set_column(py::handle frame, py::handle name, py::handle values);

}  // namespace vmp
