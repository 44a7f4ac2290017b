// Weighted counting of group members and favourable labels as Spark column expressions.
#include <pybind11/pybind11.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;

const char* const kInstancesColumn = "compute_num_instances";
const char* const kPosNegColumn = "compute_num_pos_neg";

py::object fn(const char* name) { return globals("F").attr(name); }
py::object col(py::handle name) { return vmp::spark_col(name); }
py::object lit(py::handle value) { return fn("lit")(value); }

py::object binary(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
py::object and_(py::handle a, py::handle b) {
  PyObject* r = PyNumber_And(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
py::object or_(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Or(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// One map of a group: every named column holds its value. Null-safe, so a null protected value
// matches the rows whose value is null and forms a group of its own.
py::object map_mask(py::handle group) {
  py::object mask = py::none();
  for (py::handle item : group.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object term = col(kv[0]).attr("eqNullSafe")(kv[1]);
    mask = mask.is_none() ? term : and_(mask, term);
  }
  return mask.is_none() ? lit(py::bool_(true)) : mask;
}

// A condition is a list of maps (a row belongs when it matches any of them), a single map, or
// none for all rows.
py::object condition_mask(py::handle condition) {
  if (condition.is_none()) return py::none();
  if (PyDict_Check(condition.ptr())) return map_mask(condition);
  py::object mask = py::none();
  for (py::handle group : condition) {
    py::object term = map_mask(group);
    mask = mask.is_none() ? term : or_(mask, term);
  }
  return mask.is_none() ? lit(py::bool_(false)) : mask;
}

py::object favourable_mask(py::handle label_name, py::handle favorable_label,
                           py::handle condition) {
  py::object label = binary(col(label_name), favorable_label, Py_EQ);
  py::object mask = condition_mask(condition);
  return mask.is_none() ? label : and_(mask, label);
}

// Per-row weight of the rows that `mask` selects, 0 for the others.
py::object masked_weight(py::handle mask, py::handle sample_weights_name) {
  py::object weight = col(sample_weights_name);
  if (mask.is_none()) return weight;
  return fn("when")(mask, weight).attr("otherwise")(lit(py::int_(0)));
}

py::object weighted_sum(py::handle mask, py::handle sample_weights_name) {
  return fn("coalesce")(fn("sum")(masked_weight(mask, sample_weights_name)), lit(py::int_(0)));
}

// Sum of the weights of the selected rows in one aggregation; 0 (not null) when none match.
py::object weighted_count(py::object df, py::handle mask, py::handle sample_weights_name) {
  if (!mask.is_none()) df = df.attr("filter")(mask);
  py::object total = fn("coalesce")(fn("sum")(col(sample_weights_name)), lit(py::int_(0)));
  py::list rows = df.attr("select")(total).attr("collect")();
  return rows[0][py::int_(0)];
}

// A base rate asks for a group's favourable count and then its total: inside a shared-counting
// scope both come from one aggregation, the total kept for the very next request of the same
// frame, weights and condition objects. The scope lives for one base rate on one thread, so a
// kept total is never older than the favourable count it was computed with.
struct SharedCount {
  py::object df, weights, condition, total;
};

// The scopes this thread has entered, innermost last. Weak references: a scope object that
// Python deletes drops out by itself, whatever order its enter/exit calls came in.
thread_local std::vector<std::weak_ptr<SharedCount>> entered_scopes;

// Held as a strong reference while in use: Python code run meanwhile may delete the object.
std::shared_ptr<SharedCount> current_scope() {
  while (!entered_scopes.empty()) {
    if (auto count = entered_scopes.back().lock()) return count;
    entered_scopes.pop_back();
  }
  return nullptr;
}

class SharedCounting {
 public:
  SharedCounting() : count_(std::make_shared<SharedCount>()) {}
  SharedCounting(const SharedCounting&) = delete;
  SharedCounting& operator=(const SharedCounting&) = delete;
  SharedCounting& enter() {
    entered_scopes.push_back(count_);
    return *this;
  }
  // Leaves this object's innermost entry on this thread; leaving a scope not entered does
  // nothing.
  void exit(py::args) {
    for (auto it = entered_scopes.rbegin(); it != entered_scopes.rend(); ++it) {
      if (it->lock() == count_) {
        entered_scopes.erase(std::next(it).base());
        break;
      }
    }
    *count_ = SharedCount();
  }

 private:
  std::shared_ptr<SharedCount> count_;
};

bool same_request(const SharedCount& kept, py::handle df, py::handle weights,
                  py::handle condition) {
  return kept.total && kept.df.is(df) && kept.weights.is(weights) && kept.condition.is(condition);
}

py::object select_df_cols(py::object df, py::object protected_attribute_names,
                          py::object label_name, py::object sample_weights_name) {
  // Each column once, in order: a name listed twice would make later references ambiguous.
  py::list names;
  auto add = [&names](py::handle name) {
    if (!vmp::contains(names, name)) names.append(name);
  };
  for (py::handle name : protected_attribute_names) add(name);
  add(label_name);
  py::list columns;
  for (py::handle name : names) columns.append(col(name));
  py::object weights_name = sample_weights_name;
  if (weights_name.is_none()) {
    // Equal weights under a name no selected column takes.
    std::string name = "sample_weights";
    while (vmp::contains(names, py::str(name))) name = "_" + name;
    weights_name = py::str(name);
    columns.append(lit(py::int_(1)).attr("alias")(weights_name));
  } else if (!vmp::contains(names, weights_name)) {
    columns.append(col(weights_name));
  }
  py::object selected = vmp::call(df.attr("select"), py::tuple(columns));
  return py::make_tuple(selected, weights_name);
}

py::object compute_num_instances(py::object df, py::object sample_weights_name,
                                 py::object condition, py::object aggregate) {
  std::shared_ptr<SharedCount> scope = vmp::truthy(aggregate) ? current_scope() : nullptr;
  if (scope && same_request(*scope, df, sample_weights_name, condition)) {
    py::object total = scope->total;
    *scope = SharedCount();
    return total;
  }
  py::object mask = condition_mask(condition);
  if (vmp::truthy(aggregate)) return weighted_count(df, mask, sample_weights_name);
  return df.attr("withColumn")(kInstancesColumn, masked_weight(mask, sample_weights_name));
}

py::object compute_num_pos_neg(py::object df, py::object label_name, py::object sample_weights_name,
                               py::object favorable_label, py::object condition,
                               py::object aggregate) {
  std::shared_ptr<SharedCount> scope = vmp::truthy(aggregate) ? current_scope() : nullptr;
  if (scope) {
    py::object group = condition_mask(condition);
    py::object favourable = favourable_mask(label_name, favorable_label, condition);
    py::list rows = df.attr("select")(weighted_sum(favourable, sample_weights_name),
                                      weighted_sum(group, sample_weights_name))
                        .attr("collect")();
    py::object row = rows[0];
    *scope = SharedCount{df, sample_weights_name, condition, row[py::int_(1)]};
    return row[py::int_(0)];
  }
  py::object mask = favourable_mask(label_name, favorable_label, condition);
  if (vmp::truthy(aggregate)) return weighted_count(df, mask, sample_weights_name);
  return df.attr("withColumn")(kPosNegColumn, masked_weight(mask, sample_weights_name));
}

void bind_imports(py::module_& m) { vmp::bind_module(m, "F", "pyspark.sql.functions"); }

void define_utils(py::module_& m) {
  m.def("select_df_cols", &select_df_cols, py::arg("df"), py::arg("protected_attribute_names"),
        py::arg("label_name"), py::arg("sample_weights_name") = py::none(),
        "The protected attributes, the label and a weights column (all 1 when no weights column is "
        "named); returns the frame and the weights column name.");
  m.def("compute_num_instances", &compute_num_instances, py::arg("df"),
        py::arg("sample_weights_name"), py::arg("condition") = py::none(),
        py::arg("aggregate") = false,
        "Weighted count of the rows in `condition`: a number when `aggregate`, else the frame with "
        "the per-row weights in column \"compute_num_instances\".");
  m.def("compute_num_pos_neg", &compute_num_pos_neg, py::arg("df"), py::arg("label_name"),
        py::arg("sample_weights_name"), py::arg("favorable_label"),
        py::arg("condition") = py::none(), py::arg("aggregate") = false,
        "Weighted count of the favourable rows in `condition`: a number when `aggregate`, else the "
        "frame with the per-row weights in column \"compute_num_pos_neg\".");
  py::class_<SharedCounting>(m, "_SharedCounting",
                             "Context in which a favourable count and the following total of the "
                             "same group share one aggregation.")
      .def(py::init<>())
      .def("__enter__", &SharedCounting::enter, py::return_value_policy::reference_internal)
      .def("__exit__", &SharedCounting::exit);
}

}  // namespace

PYBIND11_MODULE(utils, m) {
  globals.bind(m);
  bind_imports(m);
  define_utils(m);
}
