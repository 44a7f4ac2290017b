// The toolkit's fair-score post-processing transformer. Its fitted state is plain values in the
// instance dict, so it pickles without any frame or session.
#include <pybind11/pybind11.h>

#include <limits>
#include <string>

#include "vmp/py.hpp"

namespace vmp {
namespace solver {
namespace py = pybind11;

namespace {

// Working columns of the rescoring; the caller's frame never sees them.
const char* const kMu = "__fairscore_mu";

// The module's own globals, read at call time so callers can replace them (the solver module
// among them, so its functions can be replaced too).
vmp::ModuleGlobals globals;
py::object solver_fn(const char* name) { return globals("rescore_solver").attr(name); }
py::object sql(const char* name) { return vmp::import_attr("pyspark.sql.functions", name); }
std::string repr_text(py::handle v) { return vmp::str(py::repr(v)); }

bool is_real(py::handle v) {
  if (PyBool_Check(v.ptr())) return false;
  return py::isinstance(v, vmp::import_attr("numbers", "Real"));
}

bool is_vector_column(py::handle df, py::handle name) {
  py::object dtypes = df.attr("select")(vmp::spark_col(name)).attr("dtypes");
  return vmp::str(dtypes[py::int_(0)][py::int_(1)]).find("vector") != std::string::npos;
}

// r_name, A_name and the kept columns, each once, in that order.
py::list output_columns(py::object r_name, py::object A_name, py::object keep_cols) {
  py::list cols;
  auto add = [&cols](py::handle c) {
    if (!cols.contains(c)) cols.append(c);
  };
  add(r_name);
  add(A_name);
  if (!keep_cols.is_none()) {
    for (py::handle c : keep_cols) add(c);
  }
  return cols;
}

py::list copy_of(const py::list& cols) {
  py::list out;
  for (py::handle c : cols) out.append(c);
  return out;
}

void init(py::object self, py::object epsilon, py::object criteria, py::object Aprobabilistic,
          py::object iterMax) {
  if (!py::isinstance<py::str>(criteria) ||
      !(criteria.equal(py::str("MSP")) || criteria.equal(py::str("MEO")))) {
    vmp::raise_value_error("criteria must be \"MSP\" or \"MEO\", got " + repr_text(criteria));
  }
  if (!is_real(epsilon)) {
    vmp::raise_type_error("epsilon must be a real number, got " + vmp::type_name(epsilon));
  }
  if (!(epsilon.cast<double>() > 0.0)) {
    vmp::raise_value_error("epsilon must be positive, got " + repr_text(epsilon));
  }
  if (!is_real(iterMax)) {
    vmp::raise_type_error("iterMax must be a real number, got " + vmp::type_name(iterMax));
  }
  py::setattr(self, "epsilon", epsilon);
  py::setattr(self, "criteria", criteria);
  py::setattr(self, "Aprobabilistic", Aprobabilistic);
  py::setattr(self, "iterMax", iterMax);
}

void check_fitted(py::handle self, const char* operation) {
  if (!py::hasattr(self, "lambdat")) {
    vmp::raise(PyExc_RuntimeError, std::string("This FairScoreTransformer is not fitted yet: call "
                                               "fit(df, r_name, A_name) before ") +
                                       operation + ".");
  }
}

// Group labels in group order, from the one-hot map that the formatting learned.
py::object groups_from_map(py::object ohe_map, py::object A_name) {
  if (ohe_map.is_none()) return py::none();
  py::dict labels = ohe_map[A_name];
  py::dict onehots = ohe_map[py::str(vmp::str(A_name) + "_ohe")];
  py::list groups;
  for (size_t j = 0; j < py::len(labels); ++j) groups.append(py::none());
  py::object generic = vmp::import_attr("numpy", "generic");
  for (auto item : labels) {
    py::list onehot = onehots[item.first];
    size_t pos = 0;
    for (size_t j = 0; j < py::len(onehot); ++j) {
      if (onehot[j].cast<double>() == 1.0) pos = j;
    }
    py::object label = py::reinterpret_borrow<py::object>(item.second);
    if (py::isinstance(label, generic)) label = label.attr("item")();
    groups[pos] = label;
  }
  return groups;
}

// The one-hot map for the current protected column name, rebuilt from the fitted labels.
py::object map_for(py::object groups, py::object A_name) {
  if (groups.is_none()) return py::none();
  py::dict labels, onehots;
  const size_t k = py::len(groups);
  for (size_t j = 0; j < k; ++j) {
    labels[py::int_(j)] = groups[py::int_(j)];
    py::list onehot;
    for (size_t c = 0; c < k; ++c) onehot.append(c == j ? 1.0 : 0.0);
    onehots[py::int_(j)] = onehot;
  }
  py::dict out;
  out[A_name] = labels;
  out[py::str(vmp::str(A_name) + "_ohe")] = onehots;
  return out;
}

py::object fit(py::object self, py::object df, py::object r_name, py::object A_name) {
  py::object criteria = self.attr("criteria");
  py::list cols = output_columns(r_name, A_name, py::none());
  py::dict drop_kw;
  drop_kw["subset"] = vmp::column_refs(cols);
  py::object data = vmp::call(df.attr("select")(*vmp::column_refs(cols)).attr("na").attr("drop"),
                              py::tuple(), drop_kw);
  const bool vector_input = is_vector_column(data, A_name);
  py::tuple formatted = solver_fn("format_A")(data, A_name, self.attr("Aprobabilistic"), criteria);
  py::object groups = groups_from_map(formatted[2], A_name);
  py::dict kw;
  kw["iterMax"] = self.attr("iterMax");
  py::tuple result;
  try {
    result = vmp::call(
        solver_fn("solve_dual_ADMM_cubic"),
        py::make_tuple(formatted[0], r_name, formatted[1], self.attr("epsilon"), criteria), kw);
  } catch (py::error_already_set& e) {
    // The solver names a group by its position; name it by its label where there is one.
    if (!e.matches(PyExc_ValueError) || groups.is_none() || !py::hasattr(e.value(), "group")) throw;
    py::object pos = e.value().attr("group");
    const std::string old_name = "Protected group " + vmp::str(pos) + " ";
    const std::string new_name = "Protected group " + repr_text(groups[pos]) + " ";
    std::string msg = vmp::str(e.value());
    if (msg.rfind(old_name, 0) == 0) msg = new_name + msg.substr(old_name.size());
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_ValueError)(msg);
    exc.attr("group") = pos;
    exc.attr("__cause__") = e.value();
    vmp::raise_instance(exc);
  }
  py::list lambdat;
  for (py::handle v : result[0]) lambdat.append(py::float_(v.cast<double>()));
  py::setattr(self, "lambdat", lambdat);
  py::setattr(self, "n_iter", py::int_(result[1].cast<long>()));
  py::setattr(self, "groups", groups);
  py::setattr(self, "vector_input", py::bool_(vector_input));
  return self;
}

// The frame with the transformed scores under r_name + "_transformed", beside `cols`.
py::object rescore(py::object self, py::object df, py::object r_name, py::object A_name,
                   const py::list& cols) {
  py::object data = df.attr("select")(*vmp::column_refs(cols));
  const bool vector_input = is_vector_column(data, A_name);
  if (vector_input != self.attr("vector_input").cast<bool>()) {
    vmp::raise_value_error("The protected column " + vmp::str(A_name) + " holds " +
                           (vector_input ? "vectors" : "group labels") +
                           ", but the transformer was fitted on " +
                           (vector_input ? "group labels" : "vectors"));
  }
  py::object groups = self.attr("groups");
  py::object criteria = self.attr("criteria");
  py::tuple formatted = solver_fn("format_A")(data, A_name, self.attr("Aprobabilistic"), criteria,
                                              map_for(groups, A_name));
  py::object frame = formatted[0];
  py::object lambdat = self.attr("lambdat");
  py::object mu;
  if (criteria.equal(py::str("MSP"))) {
    mu = solver_fn("dot_product")(frame, formatted[1], lambdat, py::none(), true);
  } else {
    // mu = B . lambdat, B holding each row's weights (1 - r) A[i] and r A[i] of the pairs; built
    // as one expression, so a row without a group gives null instead of failing an assembler.
    auto col = [](py::handle name) { return vmp::spark_col(name); };
    py::object A = col(formatted[1]);
    py::object r = col(r_name);
    const size_t k = py::len(lambdat) / 2;
    py::object sums[2] = {py::float_(0.0), py::float_(0.0)};
    for (size_t y = 0; y < 2; ++y) {
      for (size_t a = 0; a < k; ++a) {
        py::object term =
            py::object(A[py::int_(y * k + a)]) * py::object(lambdat[py::int_(y * k + a)]);
        sums[y] = a == 0 ? term : sums[y] + term;
      }
    }
    mu = (py::int_(1) - r) * sums[0] + r * sums[1];
  }
  frame = frame.attr("withColumn")(kMu, mu);
  frame = solver_fn("transform_scores")(frame, r_name, kMu);
  py::str out(vmp::str(r_name) + "_transformed");
  // A row without a multiplier (a group not seen in fit, a null group) is not rescored.
  auto col = [](py::handle name) { return vmp::spark_col(name); };
  py::object rescored = sql("when")(col(py::str(kMu)).attr("isNull")(), sql("lit")(py::none()))
                            .attr("otherwise")(col(out));
  frame = frame.attr("withColumn")(out, rescored);
  py::list selected = copy_of(cols);
  selected.append(out);
  return frame.attr("select")(*vmp::column_refs(selected));
}

py::object predict_proba(py::object self, py::object df, py::object r_name, py::object A_name,
                         py::object keep_cols) {
  check_fitted(self, "predict_proba");
  return rescore(self, df, r_name, A_name, output_columns(r_name, A_name, keep_cols));
}

py::object binarised(py::object r_name, py::object cutoff) {
  py::object scores = vmp::spark_col(py::str(vmp::str(r_name) + "_transformed"));
  const double c = cutoff.cast<double>();
  return py::reinterpret_steal<py::object>(
             PyObject_RichCompare(scores.ptr(), py::float_(c).ptr(), Py_GT))
      .attr("cast")("int");
}

py::object predict(py::object self, py::object df, py::object r_name, py::object A_name,
                   py::object keep_cols, py::object cutoff) {
  check_fitted(self, "predict");
  py::list cols = output_columns(r_name, A_name, keep_cols);
  py::object frame = rescore(self, df, r_name, A_name, cols);
  py::str out(vmp::str(r_name) + "_transformed_predictions");
  frame = frame.attr("withColumn")(out, binarised(r_name, cutoff));
  py::list selected = copy_of(cols);
  selected.append(out);
  return frame.attr("select")(*vmp::column_refs(selected));
}

py::object score(py::object self, py::object df, py::object r_name, py::object A_name,
                 py::object y_name, py::object cutoff) {
  check_fitted(self, "score");
  py::list cols = output_columns(r_name, A_name, py::make_tuple(y_name));
  py::object frame = rescore(self, df, r_name, A_name, cols);
  py::object pred = binarised(r_name, cutoff).attr("cast")("double");
  py::object label = vmp::spark_col(y_name).attr("cast")("double");
  py::object hit = sql("when")(pred.attr("__eq__")(label), 1.0).attr("otherwise")(0.0);
  py::object acc = frame.attr("select")(sql("avg")(hit)).attr("head")()[py::int_(0)];
  return acc.is_none() ? py::float_(std::numeric_limits<double>::quiet_NaN()) : py::float_(acc);
}

}  // namespace

void define(py::module_& m) {
  globals.bind(m);
  vmp::bind_names(
      m, "brevic_spark_toolkit.fairness.algorithms.postprocessing.fair_score_transformer_helpers",
      {"rescore_solver"});
  vmp::ClassBuilder(m, "FairScoreTransformer")
      .attr(
          "__doc__",
          py::str("Post-processing transformer that rescores predicted probabilities so that they "
                  "meet mean statistical parity (\"MSP\") or mean equalized odds (\"MEO\") within "
                  "epsilon."))
      .method("__init__", &init, py::arg("epsilon"), py::arg("criteria"),
              py::arg("Aprobabilistic") = false, py::arg("iterMax") = 1000.0)
      .method("fit", &fit, py::arg("df"), py::arg("r_name"), py::arg("A_name"))
      .method("predict_proba", &predict_proba, py::arg("df"), py::arg("r_name"), py::arg("A_name"),
              py::arg("keep_cols") = py::list())
      .method("predict", &predict, py::arg("df"), py::arg("r_name"), py::arg("A_name"),
              py::arg("keep_cols") = py::list(), py::arg("cutoff") = 0.5)
      .method("score", &score, py::arg("df"), py::arg("r_name"), py::arg("A_name"),
              py::arg("y_name"), py::arg("cutoff") = 0.5)
      .build();
}

}  // namespace solver
}  // namespace vmp

PYBIND11_MODULE(fair_score_transformer, m) { vmp::solver::define(m); }
