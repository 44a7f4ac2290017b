// The Shapley response of one explained batch: a local explanation record per row and a global
// explanation map per aggregation method; and its conversion back to SHAP's Explanation objects.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vmp/bind/shap/common.hpp"
#include "vmp/py.hpp"
#include "vmp/recursion_guard.hpp"
#include "vmp/shap/aggregation.hpp"

namespace py = pybind11;
namespace se = vmp::shap_explainers;

namespace {

// Bound when the module loads; this holds numpy, pandas, shap's Explanation and the shared and
// entity constants that bind_imports names.
vmp::ModuleGlobals globals;
const char* const kClass = "ShapleyExplanation";

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A new list of the items of `items` (pybind11's own list conversion keeps a list as it is).
py::list new_list(py::handle items) {
  // PySequence_List always builds a new list, so each record gets its own feature_names and
  // editing one record leaves the others alone. A null result means Python has already set an
  // error, which is rethrown.
  PyObject* copy = PySequence_List(items.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

// What a cell is told apart by, looked up once per column rather than once per cell.
struct CellKinds {
  // These are looked up once per column in plain_column and reused for every cell.
  py::object generic, ndarray, missing;  // NumPy scalars, NumPy arrays, pandas' missing marker
};

// A cell value in plain form: NumPy scalars and arrays become Python numbers and lists, the
// pandas missing marker becomes none; anything else is returned as it is.
py::object plain_cell(py::handle value, const CellKinds& kinds) {
  // Exact built-in scalars, None and bool return at once; this is the common case for object
  // columns.
  PyObject* p = value.ptr();
  if (value.is_none() || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
      PyUnicode_CheckExact(p))
    return py::reinterpret_borrow<py::object>(value);
  // For example, np.int64(3) becomes 3 and a NumPy array [1, 2] becomes the list [1, 2].
  if (py::isinstance(value, kinds.generic) || py::isinstance(value, kinds.ndarray))
    return value.attr("tolist")();
  // pd.NA is matched by identity, as it is a single shared object.
  if (value.is(kinds.missing)) return py::none();
  // Lists and tuples are walked item by item and both come out as lists. Each nested level is
  // entered under a RecursionGuard.
  if (PyList_Check(p) || PyTuple_Check(p)) {
    vmp::RecursionGuard guard(value, " in a cell's values");
    py::list out;
    for (py::handle item : value) out.append(plain_cell(item, kinds));
    return out;
  }
  // Other values, such as dicts or text subclasses, come back unchanged and are not walked into.
  return py::reinterpret_borrow<py::object>(value);
}

// A frame column's values in plain form, in row order.
py::list plain_column(py::handle frame, py::handle name) {
  py::object column = frame[name];
  py::list values = column.attr("tolist")();
  // Numeric NumPy columns already give plain numbers; other kinds (objects, pandas' own
  // types with their missing marker) may hold NumPy values.
  py::object np = globals("np");
  py::object dtype = column.attr("dtype");
  std::string kind = vmp::str(dtype.attr("kind"));
  bool plain = py::isinstance(dtype, np.attr("dtype")) &&
               (kind == "f" || kind == "i" || kind == "u" || kind == "b");
  if (!plain) {
    const CellKinds kinds{np.attr("generic"), np.attr("ndarray"), globals("pd").attr("NA")};
    // Cells are replaced in place by index in the list that tolist returned.
    for (size_t i = 0; i < values.size(); ++i) values[i] = plain_cell(values[i], kinds);
  }
  return values;
}

bool regression(py::handle self) {
  return se::is_regression(globals, self.attr("config").attr("problem_type"));
}

// A column name that is set and that the rows hold.
bool held_column(py::handle data_rows, py::handle name) {
  // A falsy name such as None or "" counts as not held, so an unset config column is simply left
  // out.
  return vmp::truthy(name) && vmp::contains(data_rows.attr("columns"), name);
}

void init(py::object self, py::object data_rows, py::object shap_values, py::object base_values,
          py::object config, py::object algorithm, py::object aggregation_methods,
          py::object class_names) {
  py::setattr(self, "data_rows", data_rows);
  // Stored as contiguous float64, so DoubleArray::ensure in get_global_explanation can view the
  // buffer as it is.
  py::setattr(self, "shap_values", globals("np").attr("ascontiguousarray")(shap_values, "float64"));
  py::setattr(self, "base_values", base_values);
  py::setattr(self, "config", config);
  py::setattr(self, "algorithm", algorithm);
  py::setattr(self, "aggregation_methods", aggregation_methods);
  py::setattr(self, "class_names", class_names);
}

// Builds one record per data row and returns the pair (record_ids, records); record_ids stays
// empty when no record id column is held.
py::tuple get_local_explanations(py::object self) {
  py::object data_rows = self.attr("data_rows");
  py::object config = self.attr("config");
  py::object values = self.attr("shap_values");
  const bool is_regression = regression(self);
  // Per-row view: classification's C x N x F read as N x C x F.
  py::list row_values =
      (is_regression ? values : values.attr("transpose")(1, 0, 2)).attr("tolist")();
  py::object features = config.attr("features");
  py::list feature_columns;
  // Each feature column is converted once, and the per-row loop only indexes it.
  for (py::handle name : features) feature_columns.append(plain_column(data_rows, name));
  py::object base_values = self.attr("base_values");
  py::object shap_type = globals("ExplainabilityMetricType").attr("SHAP").attr("value");
  py::object algorithm = self.attr("algorithm");

  struct Extra {
    const char* key;
    py::object column;
  };
  std::vector<Extra> extras;
  // Prediction and probability are added to records only when the config names a column that the
  // rows hold.
  for (auto [key, attr] : {std::pair{"prediction", "prediction_column"},
                           std::pair{"probability", "probability_column"}}) {
    py::object name = config.attr(attr);
    if (held_column(data_rows, name)) extras.push_back({key, plain_column(data_rows, name)});
  }
  py::object record_id_column = config.attr("record_id_column");
  py::object ids = held_column(data_rows, record_id_column)
                       ? py::object(plain_column(data_rows, record_id_column))
                       : py::object(py::none());

  const size_t n = vmp::length(data_rows);
  // Fewer value rows than data rows raises IndexError. Surplus value rows are ignored, since the
  // loop runs over the data rows only.
  if (row_values.size() < n)
    vmp::raise(PyExc_IndexError, "There are SHAP values for " + std::to_string(row_values.size()) +
                                     " rows but " + std::to_string(n) + " data rows");
  py::list record_ids, records;
  for (size_t i = 0; i < n; ++i) {
    py::dict record;
    record["explanation_type"] = shap_type;
    record["algorithm"] = algorithm;
    record["feature_names"] = new_list(features);
    py::list feature_values;
    for (py::handle column : feature_columns) feature_values.append(column[py::int_(i)]);
    record["feature_values"] = feature_values;
    // Regression records share the one base_values object, while classification records each get a
    // fresh list of it.
    record["base_values"] = is_regression ? base_values : py::object(new_list(base_values));
    for (const Extra& extra : extras) record[extra.key] = extra.column[py::int_(i)];
    record["shap_values"] = row_values[i];
    records.append(record);
    // Ids are collected only when the id column is held; otherwise get_response leaves out
    // record_ids.
    if (!ids.is_none()) record_ids.append(ids[py::int_(i)]);
  }
  return py::make_tuple(record_ids, records);
}

// Expects a rows-by-features matrix and maps its buffer into a row-major Eigen matrix without
// copying. The std::invalid_argument thrown by aggregate_rows is turned into a Python ValueError,
// and the result comes back as a list of floats.
py::list aggregate(const DoubleArray& matrix, vmp::shap::Aggregation method) {
  if (matrix.ndim() != 2)
    vmp::raise_value_error("SHAP values of " + std::to_string(matrix.ndim()) +
                           " dimensions cannot be aggregated per feature");
  Eigen::Map<const vmp::shap::RowMatrix> values(matrix.data(), matrix.shape(0), matrix.shape(1));
  Eigen::RowVectorXd result;
  try {
    result = vmp::shap::aggregate_rows(values, method);
  } catch (const std::invalid_argument& e) {
    vmp::raise_value_error(e.what());
  }
  py::list out;
  for (Eigen::Index j = 0; j < result.size(); ++j) out.append(result(j));
  return out;
}

// Keys each aggregation method's value to its aggregate. Regression gets one list per method, and
// classification gets one list per class in class order.
py::dict get_global_explanation(py::object self) {
  py::object config = self.attr("config");
  py::dict global;
  global["feature_names"] = new_list(config.attr("features"));
  global["class_names"] = self.attr("class_names");
  global["total_records"] = py::int_(vmp::length(self.attr("data_rows")));
  py::object methods = globals("ShapAggregationMethod");
  const bool is_regression = regression(self);
  DoubleArray values = DoubleArray::ensure(self.attr("shap_values"));
  // A null result from ensure means the conversion failed with a Python error already set.
  if (!values) throw py::error_already_set();
  // Methods are matched by identity against the enum members, and an unknown member raises
  // ValueError. A method listed twice writes the same key twice.
  for (py::handle m : self.attr("aggregation_methods")) {
    vmp::shap::Aggregation method;
    if (m.is(methods.attr("MEAN_ABS"))) {
      method = vmp::shap::Aggregation::MeanAbs;
    } else if (m.is(methods.attr("MAX_ABS"))) {
      method = vmp::shap::Aggregation::MaxAbs;
    } else if (m.is(methods.attr("MEAN_SQ"))) {
      method = vmp::shap::Aggregation::MeanSq;
    } else {
      vmp::raise_value_error("There is no aggregate for the aggregation method " + vmp::str(m));
    }
    if (is_regression) {
      global[m.attr("value")] = aggregate(values, method);
    } else {
      if (values.ndim() != 3)
        vmp::raise_value_error("Classification SHAP values must have three dimensions, got " +
                               std::to_string(values.ndim()));
      py::list per_class;
      for (py::ssize_t c = 0; c < values.shape(0); ++c)
        per_class.append(aggregate(DoubleArray::ensure(values[py::int_(c)]), method));
      global[m.attr("value")] = per_class;
    }
  }
  return global;
}

// Runs the two private builders through vmp::private_op and adds record_ids only when at least one
// id was collected.
py::dict get_response(py::object self) {
  py::tuple local = vmp::private_op(self, kClass, "get_local_explanations")();
  py::object global = vmp::private_op(self, kClass, "get_global_explanation")();
  py::dict response;
  response["explanations"] = local[1];
  response["global_explanation"] = global;
  if (vmp::length(local[0]) > 0) response["record_ids"] = local[0];
  return response;
}

// ---------------------------------------------------------------------------------------
// SHAP's Explanation objects

py::object get_shapley_explanation(py::object, py::object metrics_result) {
  py::object np = globals("np");
  py::object explanation_cls = globals("Explanation");
  py::object types = globals("ExplanationType");
  py::list local;
  py::object records = metrics_result.attr("get")("explanations");
  if (vmp::truthy(records)) {
    // Feature names come from the first record only.
    py::object feature_names = records[py::int_(0)].attr("get")("feature_names");
    py::list shap_values, base_values, feature_values;
    for (py::handle record : records) {
      shap_values.append(record.attr("get")("shap_values"));
      base_values.append(record.attr("get")("base_values"));
      feature_values.append(record.attr("get")("feature_values"));
    }
    py::object values = np.attr("array")(shap_values);
    py::object bases = np.attr("array")(base_values);
    auto make = [&](py::object v, py::object b) {
      py::dict kwargs;
      kwargs["values"] = v;
      kwargs["base_values"] = b;
      // The feature-value array is rebuilt on each call, so every per-class Explanation gets its
      // own copy.
      kwargs["data"] = np.attr("array")(feature_values);
      kwargs["feature_names"] = feature_names;
      return vmp::call(explanation_cls, py::tuple(), kwargs);
    };
    // Three dimensions means classification records of rows by classes by features, transposed to
    // classes first. For example, values of shape (5,2,3) give 2 Explanations of 5 by 3, each with
    // base column c of the 5 by 2 bases.
    if (values.attr("ndim").cast<int>() == 3) {
      py::object by_class = values.attr("transpose")(1, 0, 2);
      const py::ssize_t classes = by_class.attr("shape")[py::int_(0)].cast<py::ssize_t>();
      for (py::ssize_t c = 0; c < classes; ++c) {
        py::object column =
            bases[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(c))];
        local.append(make(by_class[py::int_(c)], column));
      }
    } else {
      local.append(make(values, bases));
    }
  }
  py::dict global;
  py::object global_map = metrics_result.attr("get")("global_explanation");
  // Every listed method value is tried, and methods whose aggregate is missing or empty are
  // skipped.
  for (py::handle value : globals("ShapAggregationMethod").attr("values")()) {
    py::object aggregate = global_map.attr("get")(value);
    if (!vmp::truthy(aggregate)) continue;
    py::list wrapped;
    // Each element is wrapped in a one-element array. A regression aggregate [0.2, 0.5] becomes
    // [array([0.2]), array([0.5])], while a per-class list becomes an array of shape (1,
    // features).
    for (py::handle element : aggregate) {
      py::list one;
      one.append(element);
      wrapped.append(np.attr("array")(one));
    }
    py::dict kwargs;
    kwargs["values"] = wrapped;
    kwargs["feature_names"] = global_map.attr("get")("feature_names");
    global[value] = vmp::call(explanation_cls, py::tuple(), kwargs);
  }
  // class_names is copied even when it is None.
  global["class_names"] = global_map.attr("get")("class_names");
  py::dict result;
  result[types.attr("LOCAL").attr("value")] = local;
  result[types.attr("GLOBAL").attr("value")] = global;
  return result;
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "pd", "pandas");
  vmp::bind_names(m, "shap", {"Explanation"});
  vmp::bind_names(m, se::kSharedConstants, {"ProblemType", "ExplainabilityMetricType"});
  vmp::bind_names(m, se::kEntityConstants, {"ShapAggregationMethod", "ExplanationType"});
}

void define_explanation(py::module_& m) {
  // Unlike the explainer, this class has no base class.
  vmp::ClassBuilder(m, kClass)
      .attr("__doc__", py::str("The Shapley response of one explained batch of records."))
      .method("__init__", &init, py::arg("data_rows"), py::arg("shap_values"),
              py::arg("base_values"), py::arg("config"), py::arg("algorithm"),
              py::arg("aggregation_methods"), py::arg("class_names"))
      .method("get_response", &get_response)
      .private_method("get_local_explanations", &get_local_explanations)
      .private_method("get_global_explanation", &get_global_explanation)
      .class_method("get_shapley_explanation", &get_shapley_explanation, py::arg("cls"),
                    py::arg("metrics_result"))
      .build();
}

}  // namespace

// Globals first, then the imports the methods look up at call time, then the class.
PYBIND11_MODULE(shapley_explanation, m) {
  globals.bind(m);
  bind_imports(m);
  define_explanation(m);
}
