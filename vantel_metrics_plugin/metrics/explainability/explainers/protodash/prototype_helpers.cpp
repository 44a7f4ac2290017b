// Frame functions of the prototype explainer: label encoding and decoding of categorical
// columns, missing-value filling, collecting a Spark frame and shaping the output.
#include <pybind11/pybind11.h>

#include "vmp/frames.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Filled by globals.bind when the module loads; each lookup such as globals("defaultdict") reads a
// name that bind_imports placed on the module, and the helpers do these lookups when they are
// called.
vmp::ModuleGlobals globals;

// The encoder map: a new encoder appears under a column that is looked up for the first time.
py::object new_encoder_map() { return globals("defaultdict")(globals("LabelEncoder")); }

// Fits one LabelEncoder per categorical column and replaces that column of the frame with its
// integer codes. It returns the frame and the encoder map, which get_tranformed_df and
// get_decoded_df later take as di. When cat_cols is None or empty, the frame comes back unchanged
// with an empty map.
py::tuple get_encoded_df(py::object cat_cols, py::object df) {
  py::object encoders = new_encoder_map();
  if (cat_cols.is_none() || vmp::length(cat_cols) == 0) return py::make_tuple(df, encoders);
  // Indexing the map creates the column's encoder on first use, so no encoder needs to exist
  // beforehand.
  for (py::handle col : cat_cols) df[col] = encoders[col].attr("fit_transform")(df[col]);
  return py::make_tuple(df, encoders);
}

// Reuses the encoders fitted by get_encoded_df without refitting, so the same label gets the same
// code in both frames; LabelEncoder.transform raises on a label it was not fitted on.
py::object get_tranformed_df(py::object df, py::object di, py::object cat_cols) {
  vmp::check_arg(cat_cols, "cat_cols", "list");
  if (cat_cols.is_none() || vmp::length(cat_cols) == 0) return df;
  for (py::handle col : cat_cols) df[col] = di[col].attr("transform")(df[col]);
  return df;
}

py::object get_decoded_df(py::object df, py::object di, py::object cat_cols) {
  vmp::check_arg(cat_cols, "cat_cols", "list");
  py::object columns = df.attr("columns");
  for (py::handle col : cat_cols) {  // iterating None fails as Python's loop would
    // Unlike encoding, a listed column that the frame lacks is skipped rather than raising.
    if (!vmp::contains(columns, col)) continue;
    // The codes are cast to int before inverse_transform maps them back to the original labels.
    py::object codes = df[col].attr("astype")("int");
    df[col] = di[col].attr("inverse_transform")(codes);
  }
  return df;
}

py::object convert_to_pandas(py::object df) {
  // A pandas frame is returned as it is; any other value is handed to the Spark conversion.
  if (py::isinstance(df, globals("pd").attr("DataFrame"))) return df;
  return vmp::spark_to_pandas(df);
}

py::object replace_nans(py::object df, py::object feature_columns, py::object categorical_columns) {
  // Counts missing cells over the whole frame; with none, the frame comes back untouched.
  if (!(df.attr("isnull")().attr("sum")().attr("sum")() > py::int_(0))) return df;
  // The column names are copied into a list before the loop assigns columns back into the frame.
  py::list names = py::list(df.attr("columns"));
  for (py::handle col : names) {
    py::object column = df[col];
    if (vmp::contains(categorical_columns, col)) {
      // Every missing cell takes the first mode; a column without any value stays as it is.
      py::object modes = column.attr("mode")();
      if (vmp::length(modes) == 0) continue;
      df[col] = column.attr("fillna")(modes.attr("iloc")[py::int_(0)]);
    } else if (vmp::contains(feature_columns, col)) {
      df[col] = column.attr("fillna")(column.attr("mean")());
    }
  }
  return df;
}

py::object transform_protdash_output(py::object df, py::object response_type) {
  // Only the exact text "dataframe" returns the frame. None, which is the default, or any other
  // value gives a dict of column names and the frame's value array.
  if (response_type.equal(py::str("dataframe"))) return df;
  py::dict output;
  output["fields"] = py::list(df.attr("columns"));
  output["values"] = df.attr("values");
  return output;
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_names(m, "collections", {"defaultdict"});
  vmp::bind_names(m, "sklearn.preprocessing", {"LabelEncoder"});
}

void define_helpers(py::module_& m) {
  // The enum's values match the texts that transform_protdash_output compares against.
  vmp::make_enum(m, "ProtodashResponseType",
                 vmp::text_members({{"DATAFRAME", "dataframe"}, {"ARRAY", "array"}}), [] {
                   py::dict ns;
                   ns["__doc__"] = py::str("Supported explanation types");
                   return ns;
                 }());
  m.def("get_encoded_df", &get_encoded_df, py::arg("cat_cols"), py::arg("df"));
  m.def("get_tranformed_df", &get_tranformed_df, py::arg("df"), py::arg("di"), py::arg("cat_cols"));
  m.def("get_decoded_df", &get_decoded_df, py::arg("df"), py::arg("di"), py::arg("cat_cols"));
  m.def("convert_to_pandas", &convert_to_pandas, py::arg("df"));
  m.def("replace_nans", &replace_nans, py::arg("df"), py::arg("feature_columns"),
        py::arg("categorical_columns"));
  m.def("transform_protdash_output", &transform_protdash_output, py::arg("df"),
        py::arg("response_type") = py::none());
}

}  // namespace

// Globals are bound first and the imports next, so later lookups resolve.
PYBIND11_MODULE(prototype_helpers, m) {
  globals.bind(m);
  bind_imports(m);
  define_helpers(m);
}
