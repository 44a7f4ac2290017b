// The system's one conversion between Spark and pandas frames: every module that converts a
// frame goes through these two functions.
#pragma once

#include <pybind11/pybind11.h>

namespace vmp {
namespace py = pybind11;

// `spark_frame.toPandas()` through Spark's Arrow path whatever the session's setting (the
// setting is restored afterwards). Frames whose columns Arrow would hand over differently
// (arrays, maps, structs, binary, ...) take Spark's row path. Either way integral columns with
// nulls come back as pandas nullable integers and timestamps as nanosecond times in the
// session's time zone.
// A pandas frame is refused as `require_spark_frame` refuses it, naming `argument`.
py::object spark_to_pandas(py::handle spark_frame, const char* argument = "data_frame");
// `spark.createDataFrame(pandas_frame)` through Arrow, with the column types of Spark's row path
// (64-bit integers, doubles, decimal(38,18)); missing values (NaN, None, NA, NaT) become nulls
// for texts, numbers and booleans, also where Arrow cannot carry a column and the row path
// takes over.
py::object pandas_to_spark(py::handle spark, py::handle pandas_frame);

// A Spark frame where one is needed, else TypeError naming the argument and the frame type it
// takes; a pandas frame is told how to become one. (Frames are recognised by their schema, so
// stand-ins of tests pass.)
void require_spark_frame(py::handle value, const char* argument);

// `frame[name] = values` on a pandas frame, as Python code would make it: pandas takes a frame
// that only its caller references for a chained assignment and warns, so the assignment holds
// the extra reference that Python's own call holds.
void set_column(py::handle frame, py::handle name, py::handle values);

}  // namespace vmp
