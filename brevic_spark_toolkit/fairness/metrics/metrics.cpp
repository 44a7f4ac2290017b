// Spark fairness computations: base rate, statistical parity difference and smoothed empirical
// differential fairness over intersectional groups.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vmp/fairness/differential_fairness.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Module path of the helper functions and of the shared-counting context type that the operations
// below look up or import.
const char* const kUtils = "brevic_spark_toolkit.fairness.metrics.utils";

// The module's own globals, read at call time so callers can replace them.
vmp::ModuleGlobals globals;

// The condition is passed on even when it is None; "aggregate" is set only when true, so otherwise
// the callee's default of false applies.
py::dict kw_condition(py::handle condition, bool aggregate) {
  py::dict kw;
  kw["condition"] = condition;
  if (aggregate) kw["aggregate"] = true;
  return kw;
}

// `a, b = value` with the host's unpacking errors.
std::pair<py::object, py::object> unpack_two(py::handle value) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    PyErr_Clear();
    vmp::raise_type_error("cannot unpack non-iterable " + vmp::type_name(value) + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  // At most three items are read, so a long or endless iterable still stops: a third item already
  // means too many, e.g. a 3-tuple raises "too many values", a 1-tuple "got 1".
  while (items.size() < 3) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  if (items.size() > 2) vmp::raise_value_error("too many values to unpack (expected 2)");
  if (items.size() < 2) {
    vmp::raise_value_error("not enough values to unpack (expected 2, got " +
                           std::to_string(items.size()) + ")");
  }
  return {items[0], items[1]};
}

// Uses Python's own `/` on the two counts, so for Python numbers a zero total raises
// ZeroDivisionError instead of giving NaN.
py::object true_divide(py::handle a, py::handle b) {
  PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object subtract(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// None (a missing count or setting) as NaN; a number as its value, texts refused.
double number_or_nan(py::handle value) {
  if (value.is_none()) return std::numeric_limits<double>::quiet_NaN();
  // PyFloat_AsDouble signals failure by returning -1.0 with an error set; a genuine -1.0 has no
  // pending error, so both checks are needed.
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// Enters the counters' shared-counting scope for the lifetime of the guard.
class SharedCountingScope {
 public:
  // Builds a fresh helper context and enters it at once; copying is deleted so each scope is
  // exited exactly once.
  SharedCountingScope() : scope_(vmp::import_attr(kUtils, "_SharedCounting")()) {
    scope_.attr("__enter__")();
  }
  ~SharedCountingScope() {
    // A destructor must not throw, possibly during unwinding, so any error from leaving the scope
    // is dropped.
    try {
      scope_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (...) {
    }
  }
  SharedCountingScope(const SharedCountingScope&) = delete;
  SharedCountingScope& operator=(const SharedCountingScope&) = delete;

 private:
  py::object scope_;
};

// Inside the scope, the favourable-count call sums the favourable and the total weights in one
// select and keeps the total. The following total call then gets it back, because it passes the
// identical df, weights and group objects. Swapping the two calls would cost a second Spark
// action.
py::object base_rate(py::object df, py::object label_name, py::object favorable_label,
                     py::object sample_weights_name, py::object group) {
  // The favourable count and the total of one group may come from one aggregation.
  SharedCountingScope shared;
  py::object num_pos =
      vmp::call(globals("compute_num_pos_neg"),
                py::make_tuple(df, label_name, sample_weights_name, favorable_label),
                kw_condition(group, true));
  py::object tot_inst =
      vmp::call(globals("compute_num_instances"), py::make_tuple(df, sample_weights_name),
                kw_condition(group, true));
  return true_divide(num_pos, tot_inst);
}

py::object statistical_parity_difference(py::object df, py::object protected_attribute_names,
                                         py::object label_name, py::object favorable_label,
                                         py::object unprivileged_group, py::object privileged_group,
                                         py::object sample_weights_name) {
  // Gives the reduced frame and the weights column name; when no weights column is named, that
  // name belongs to a generated column of ones.
  auto prepared = unpack_two(
      globals("select_df_cols")(df, protected_attribute_names, label_name, sample_weights_name));
  // Looked up at call time, so a replaced base_rate is used for both groups; each call opens its
  // own counting scope.
  py::object rate = globals("base_rate");
  py::object unprivileged =
      rate(prepared.first, label_name, favorable_label, prepared.second, unprivileged_group);
  py::object privileged =
      rate(prepared.first, label_name, favorable_label, prepared.second, privileged_group);
  return subtract(unprivileged, privileged);
}

py::object smoothed_base_rates(py::object df, py::object protected_attribute_names,
                               py::object label_name, py::object favorable_label,
                               py::object sample_weights_name, py::object concentration) {
  // The check is done with Python's comparison before any conversion; a NaN compares false and is
  // not rejected here.
  int negative = PyObject_RichCompareBool(concentration.ptr(), py::int_(0).ptr(), Py_LT);
  if (negative < 0) throw py::error_already_set();
  if (negative) vmp::raise_value_error("Concentration parameter must be non-negative.");
  const double conc = number_or_nan(concentration);

  // Copied to a list so the names are iterated only once and their count fixes where the sums sit
  // in each row.
  py::list names;
  for (py::handle name : protected_attribute_names) names.append(name);
  // Per-row weights of every row and of its favourable rows; summed per intersectional group they
  // are the group's weighted total and favourable counts. One grouped aggregation yields every
  // group with both counts in a single Spark action, in the engine's order of distinct rows.
  py::str total_name("compute_num_instances"), pos_name("compute_num_pos_neg");
  // With no condition and no aggregation, each helper adds a per-row column named like the strings
  // above: the row's weight, then the weight only where the label equals the favourable label,
  // else 0.
  py::object working =
      vmp::call(globals("compute_num_instances"), py::make_tuple(df, sample_weights_name),
                kw_condition(py::none(), false));
  working = vmp::call(globals("compute_num_pos_neg"),
                      py::make_tuple(working, label_name, sample_weights_name, favorable_label),
                      kw_condition(py::none(), false));
  py::object sum = globals("F").attr("sum");
  // Each collected row holds the group's protected values first and then the two sums, so with two
  // protected names row[2] is the total and row[3] the favourable count.
  py::list groups = vmp::call(working.attr("groupBy"), py::tuple(vmp::column_refs(names)))
                        .attr("agg")(sum(total_name), sum(pos_name))
                        .attr("collect")();
  const size_t n = groups.size();
  // No record, no group: there is no count to read.
  if (n == 0) vmp::raise(PyExc_IndexError, "list index out of range");
  const size_t width = names.size();

  Eigen::ArrayXd counts_total(n), counts_pos(n);
  for (size_t i = 0; i < n; ++i) {
    py::object row = groups[i];
    // A null sum (None) becomes NaN rather than failing.
    counts_total[i] = number_or_nan(row[py::int_(width)]);
    counts_pos[i] = number_or_nan(row[py::int_(width + 1)]);
  }
  Eigen::ArrayXd rates = vmp::fairness::smoothed_base_rates(counts_pos, counts_total, conc);
  // The copy reads n values, so it relies on the kernel returning one rate per group.
  py::array_t<double> out(static_cast<py::ssize_t>(n));
  std::copy(rates.data(), rates.data() + n, out.mutable_data());
  return std::move(out);
}

py::object smoothed_empirical_differential_fairness(
    py::object df, py::object protected_attribute_names, py::object label_name,
    py::object favorable_label, py::object sample_weights_name, py::object concentration) {
  auto prepared = unpack_two(
      globals("select_df_cols")(df, protected_attribute_names, label_name, sample_weights_name));
  // Called through the module globals, so a replacement of _smoothed_base_rates takes effect here.
  py::object sbr =
      globals("_smoothed_base_rates")(prepared.first, protected_attribute_names, label_name,
                                      favorable_label, prepared.second, concentration);
  // NumPy converts (and reports what it cannot convert); the kernel reads its buffer.
  auto rates = py::array_t<double>::ensure(
      globals("np").attr("ascontiguousarray")(sbr, py::str("float64")).attr("ravel")());
  // A view over the NumPy buffer without copying; `rates` keeps that buffer alive for the whole
  // call.
  Eigen::Map<const Eigen::ArrayXd> view(rates.data(), rates.size());
  std::optional<double> epsilon;
  {
    // The kernel reads only the mapped buffer, so no Python object is touched while the GIL is
    // released.
    py::gil_scoped_release release;
    epsilon = vmp::fairness::differential_fairness_epsilon(view);
  }
  // When the kernel yields no value, the same ValueError as max() of an empty sequence is raised.
  if (!epsilon) vmp::raise_value_error("max() arg is an empty sequence");
  // Returned as a NumPy scalar rather than a Python float.
  return globals("np").attr("float64")(*epsilon);
}

// Registers numpy, Spark SQL functions and the three helpers as module names that `globals` reads
// at call time.
void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "F", "pyspark.sql.functions");
  vmp::bind_names(m, kUtils, {"select_df_cols", "compute_num_instances", "compute_num_pos_neg"});
}

void define_operations(py::module_& m) {
  m.def("base_rate", &base_rate, py::arg("df"), py::arg("label_name"), py::arg("favorable_label"),
        py::arg("sample_weights_name"), py::arg("group"),
        "Weighted share of favourable labels in `group` of a frame prepared by select_df_cols.");
  m.def("statistical_parity_difference", &statistical_parity_difference, py::arg("df"),
        py::arg("protected_attribute_names"), py::arg("label_name"), py::arg("favorable_label"),
        py::arg("unprivileged_group"), py::arg("privileged_group"), py::arg("sample_weights_name"),
        "Base rate of the unprivileged group minus base rate of the privileged group.");
  // The leading underscore keeps it out of the public set; it is reached from the function below
  // through the module globals.
  m.def("_smoothed_base_rates", &smoothed_base_rates, py::arg("df"),
        py::arg("protected_attribute_names"), py::arg("label_name"), py::arg("favorable_label"),
        py::arg("sample_weights_name"), py::arg("concentration") = 1.0,
        "Dirichlet-smoothed favourable rate of every intersectional group, in the engine's order "
        "of distinct rows.");
  m.def("smoothed_empirical_differential_fairness", &smoothed_empirical_differential_fairness,
        py::arg("df"), py::arg("protected_attribute_names"), py::arg("label_name"),
        py::arg("favorable_label"), py::arg("sample_weights_name") = py::none(),
        py::arg("concentration") = 1.0,
        "Epsilon: the largest log-ratio of favourable or unfavourable smoothed rates over pairs of "
        "intersectional groups; NaN when any pair gives NaN.");
}

}  // namespace

// Globals are bound to this module before the imported names and the operations are attached to
// it.
PYBIND11_MODULE(metrics, m) {
  globals.bind(m);
  bind_imports(m);
  define_operations(m);
}
