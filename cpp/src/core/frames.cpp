// Conversions between Spark and pandas frames (see vmp/frames.hpp).
#include "vmp/frames.hpp"

namespace vmp {

py::object spark_to_pandas(py::handle spark_frame) { return spark_frame.attr("toPandas")(); }

py::object pandas_to_spark(py::handle spark, py::handle pandas_frame) {
  return spark.attr("createDataFrame")(pandas_frame);
}

}  // namespace vmp
