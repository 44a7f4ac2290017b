// Steps every record-by-record explainer shares.
#include "vmp/explainers.hpp"

#include "vmp/py.hpp"

namespace vmp {

// Requires exactly two items and reports a wrong count with the same messages as Python's own
// tuple unpacking.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
  py::list items = as_list(value);
  if (items.size() > 2) raise_value_error("too many values to unpack (expected 2)");
  if (items.size() < 2)
    raise_value_error("not enough values to unpack (expected 2, got " +
                      std::to_string(items.size()) + ")");
  return {items[0], items[1]};
}

// The column order is features, then prediction, then probability, then any meta fields.
py::list record_columns(py::handle config) {
  py::list columns;
  for (py::handle f : config.attr("features")) columns.append(f);
  columns.append(config.attr("prediction_column"));
  columns.append(config.attr("probability_column"));
  py::object meta = config.attr("meta_fields");
  if (truthy(meta))
    for (py::handle f : meta) columns.append(f);
  return columns;
}

py::list explain_records(py::handle self, py::handle data, py::handle scoring_fn,
                         py::handle prepare, py::handle row_step) {
  py::list answers;
  // scoring_fn is stored on self before prepare runs, so preparation and each row step can use it.
  py::setattr(self, "scoring_fn", scoring_fn);
  py::dict kw;
  kw["data"] = data;
  py::object prepared = call(prepare, py::tuple(), kw);
  // Each prepared row is passed to row_step as a dict, and the answers keep the row order.
  for (py::handle row : prepared.attr("to_dict")(py::arg("orient") = "records"))
    answers.append(row_step(row));
  return answers;
}

py::object error_entry(const ModuleGlobals& globals, const char* wrapper, const char* metric_type,
                       const char* message_pattern, const std::string& text) {
  py::list vals;
  vals.append(text);
  // The error targets the field named by the metric type's value and carries the raw text in vals
  // as well as in the formatted message.
  py::object target = globals("ErrorTarget")(
      "field", globals("ExplainabilityMetricType").attr(metric_type).attr("value"));
  py::object error = globals("Error")(py::arg("code") = "KRVES1001E",
                                      py::arg("message") = format(message_pattern, text),
                                      py::arg("target") = target, py::arg("vals") = vals);
  return globals(wrapper)(py::arg("error") = error);
}

py::object record_or_error(const std::function<py::object()>& road,
                           const std::function<py::object(const std::string&)>& on_error) {
  std::string text;
  try {
    return road();
  } catch (py::error_already_set& e) {
    // Python errors that is_exception rejects propagate unchanged; other Python errors and
    // std::exceptions become an error entry built from their message.
    if (!is_exception(e)) throw;
    text = str(e.value());
  } catch (const std::exception& e) {
    text = e.what();
  }
  return on_error(text);
}

py::object lime_record_or_error(const ModuleGlobals& globals,
                                const std::function<py::object()>& road) {
  return record_or_error(road, [&globals](const std::string& text) {
    return error_entry(globals, "LimeExplanation", "LIME",
                       "There was an error while computing the explanation. {0}", text);
  });
}

py::object record_meta_values(py::handle self, const char* cls, py::handle data_row) {
  py::dict kw;
  kw["data_row"] = data_row;
  return call(private_op(self, cls, "get_meta_values"), py::tuple(), kw);
}

py::object meta_values_frame(py::handle config, py::handle data_row) {
  py::object meta = config.attr("meta_fields");
  // No meta fields, or an empty collection, gives None; otherwise the result is a one-row
  // DataFrame with the meta columns in their configured order.
  if (meta.is_none() || !truthy(meta)) return py::none();
  py::list values;
  for (py::handle f : meta) values.append(data_row[f]);
  py::list rows;
  rows.append(values);
  return import_attr("pandas", "DataFrame")(rows, py::arg("columns") = meta);
}

py::object required_statistics(py::handle config, const char* const* required, std::size_t count,
                               const char* missing_pattern) {
  py::object training_stats = config.attr("training_stats");
  py::list keys, provided, missing;
  for (std::size_t i = 0; i < count; ++i) keys.append(required[i]);
  if (!training_stats.is_none())
    for (py::handle key : training_stats.attr("keys")()) provided.append(key);
  // Every missing key is collected before raising, so one error lists them all: requiring a and b
  // with stats of only {a: 1} reports [b].
  for (py::handle key : keys)
    if (!contains(provided, key)) missing.append(key);
  if (!missing.empty()) raise_value_error(str(format(missing_pattern, missing, provided, keys)));
  // A key that is present but holds None is still rejected, one key at a time.
  for (py::handle key : keys)
    if (training_stats.attr("get")(key).is_none())
      raise_value_error("The value of attribute " + str(key) + " in training stats is invalid.");
  return config.attr("get_stats")(keys);
}

bool configured_for(const ModuleGlobals& globals, py::handle self, const char* input_type,
                    const char* metric_type) {
  py::object config = self.attr("config");
  // The input type is matched by identity against the enum member; the metric type only needs to
  // appear among metric_types.
  if (!py::object(config.attr("input_data_type")).is(globals("InputDataType").attr(input_type)))
    return false;
  return contains(config.attr("metric_types"),
                  globals("ExplainabilityMetricType").attr(metric_type));
}

}  // namespace vmp
