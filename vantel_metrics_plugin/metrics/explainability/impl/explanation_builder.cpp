// Job-mode explanation of one Spark partition: chunks of rows explained one explainer call at a
// time, each chunk's global part added to the accumulator, one encoded explanation row per row.
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;
const char* const kModule = "vantel_metrics_plugin.metrics.explainability.impl.explanation_builder";
const char* const kClass = "ExplanationBuilder";
const int kDefaultChunkSize = 10000;

void init(py::object self, py::object config, py::object explainer, py::object columns,
          py::object accumulator, py::object data_chunk_size, py::kwargs kwargs) {
  py::setattr(self, "config", config);
  py::setattr(self, "explainer", explainer);
  py::setattr(self, "columns", columns);
  py::setattr(self, "accumulator", accumulator);
  py::setattr(self, "data_chunk_size", data_chunk_size);
  py::setattr(self, "kwargs", kwargs);
}

// The records per partition index that the driver counted, so that each partition's progress
// lines name its total.
void track_progress(py::object self, py::object record_counts) {
  py::setattr(self, vmp::mangled(kClass, "record_counts").c_str(), record_counts);
}

// One progress line per explained chunk: a long partition is otherwise silent until it ends.
void log_progress(py::object progress, size_t explained_rows) {
  py::object explained = py::object(progress["explained"]) + py::int_(explained_rows);
  progress["explained"] = explained;
  py::object partition = progress["partition"];
  py::object total = progress["total"];
  py::str where = partition.is_none()
                      ? py::str("Shapley explanations")
                      : vmp::format("Shapley explanations of partition {}", partition);
  py::str line = total.is_none()
                     ? vmp::format("{}: {} records explained", where, explained)
                     : vmp::format("{}: {} of {} records explained", where, explained, total);
  globals("logger").attr("log_info")(line);
}

// Explains one chunk and returns the lazy sequence of its explanation rows.
py::object explain_chunk(py::object self, py::object chunk, py::object progress) {
  py::list rows(chunk);
  py::list columns(self.attr("columns"));
  py::dict frame_args;
  frame_args["columns"] = columns;
  py::object frame = vmp::call(globals("pd").attr("DataFrame"), py::make_tuple(rows), frame_args);
  py::dict explain_args = self.attr("kwargs").attr("copy")();
  if (explain_args.contains("data"))
    vmp::raise_type_error("explain() got multiple values for keyword argument 'data'");
  explain_args["data"] = frame;
  py::object explainer = self.attr("explainer");
  py::object response = vmp::call(explainer.attr("explain"), py::tuple(), explain_args);
  py::object explanations = response["explanations"];
  {
    // The extra reference mirrors the one Python's own call holds, so pandas sees no chained
    // assignment.
    py::object target = frame;
    py::str name("explanation");
    if (PyObject_SetItem(target.ptr(), name.ptr(), explanations.ptr()) != 0)
      throw py::error_already_set();
  }
  py::object accumulator = self.attr("accumulator");
  if (vmp::truthy(accumulator))
    accumulator.attr("add")(explainer.attr("get_data_to_accumulate")(response));
  if (!progress.is_none()) log_progress(progress, rows.size());

  // The record id is taken from the partition row itself: the chunk frame infers column types
  // (an integer column with a null becomes floats), while the stored id must keep its own type.
  py::object record_id_column = self.attr("config").attr("record_id_column");
  py::ssize_t id_position = -1;
  if (vmp::truthy(record_id_column)) {
    for (size_t i = 0; i < columns.size(); ++i)
      if (record_id_column.equal(columns[i])) {
        id_position = static_cast<py::ssize_t>(i);
        break;
      }
  }
  py::list frame_explanations = frame["explanation"].attr("tolist")();
  py::list named_rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    py::dict named;
    named["explanation"] = frame_explanations[i];
    if (id_position >= 0) named[record_id_column] = rows[i][py::int_(id_position)];
    named_rows.append(named);
  }
  return vmp::builtin("map")(self.attr("get_response_row"), named_rows);
}

py::object compute(py::object self, py::object data) {
  py::object chunks = globals("ichunked")(data, self.attr("data_chunk_size"));
  // Outside a Spark task (a direct call) there is no partition to name.
  py::object context = globals("TaskContext").attr("get")();
  py::object partition = context.is_none() ? py::none() : context.attr("partitionId")();
  py::object counts = py::getattr(self, vmp::mangled(kClass, "record_counts").c_str(), py::none());
  py::dict progress;
  progress["explained"] = 0;
  progress["partition"] = partition;
  progress["total"] =
      counts.is_none() || partition.is_none() ? py::none() : counts.attr("get")(partition);
  py::dict bound;
  bound["progress"] = progress;
  py::object explain = vmp::call(
      globals("partial"), py::make_tuple(vmp::private_op(self, kClass, "explain_chunk")), bound);
  py::object per_chunk = vmp::builtin("map")(explain, chunks);
  return globals("chain").attr("from_iterable")(per_chunk);
}

py::object encode_explanation(py::object, py::object explanation) {
  py::object text = globals("dumps")(explanation);
  py::object encoded = globals("b64encode")(text.attr("encode")("utf-8"));
  return vmp::builtin("bytearray")(encoded);
}

py::object get_response_row(py::object self, py::object row) {
  // An aware value: Spark then stores the right instant whatever the host's time zone.
  py::dict utc;
  utc["tzinfo"] = globals("timezone").attr("utc");
  py::object created_at = vmp::call(
      globals("TimeHelpers").attr("get_current_datetime")().attr("replace"), py::tuple(), utc);
  py::object explanation = vmp::private_op(self, kClass, "encode_explanation")(row["explanation"]);
  py::object config = self.attr("config");
  py::object explanation_type = config.attr("metric_types")[py::int_(0)].attr("value");
  py::dict fields;
  fields["created_at"] = created_at;
  fields["explanation"] = explanation;
  fields["explanation_type"] = explanation_type;
  py::object record_id_column = config.attr("record_id_column");
  if (vmp::truthy(record_id_column)) fields["record_id"] = row[record_id_column];
  return vmp::call(globals("Row"), py::tuple(), fields);
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_names(m, "base64", {"b64encode"});
  vmp::bind_names(m, "datetime", {"timezone"});
  vmp::bind_names(m, "functools", {"partial"});
  vmp::bind_names(m, "itertools", {"chain"});
  vmp::bind_names(m, "json", {"dumps"});
  vmp::bind_names(m, "more_itertools", {"ichunked"});
  vmp::bind_names(m, "pyspark", {"TaskContext"});
  vmp::bind_names(m, "pyspark.sql", {"Row"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.time_helpers", {"TimeHelpers"});
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.metric_journal", {"MetricLogger"});
}

void define_builder(py::module_& m) {
  m.attr("logger") = globals("MetricLogger")(kModule);
  m.attr("DEFAULT_CHUNK_SIZE") = kDefaultChunkSize;
  // Spark ships `builder.compute` to its workers, and cloudpickle pickles a bound method's
  // function itself: it is kept among the module's shipped functions.
  py::module_ shipped = vmp::shipped_functions(m);
  py::object cls =
      vmp::ClassBuilder(m, kClass)
          .attr("__doc__", py::str("Explains the rows of one Spark partition chunk by chunk."))
          .method("__init__", &init, py::arg("config"), py::arg("explainer"), py::arg("columns"),
                  py::arg("accumulator"), py::arg("data_chunk_size") = kDefaultChunkSize)
          .method("compute", &compute, py::arg("data"), py::scope(shipped))
          .method("get_response_row", &get_response_row, py::arg("row"))
          .method("track_progress", &track_progress, py::arg("record_counts"))
          .private_method("encode_explanation", &encode_explanation, py::arg("explanation"))
          .private_method("explain_chunk", &explain_chunk, py::arg("chunk"),
                          py::arg("progress") = py::none())
          .build();
  vmp::keep_shipped(shipped, cls.attr("__dict__")["compute"].attr("__func__"));
}

}  // namespace

PYBIND11_MODULE(explanation_builder, m) {
  globals.bind(m);
  bind_imports(m);
  define_builder(m);
}
