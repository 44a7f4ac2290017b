// The fair-score solver's module functions on Spark DataFrames. Every per-row quantity is a Spark
// column expression; only group means, sums and the multipliers reach the driver.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "vmp/arrays.hpp"
#include "vmp/bind/solver/faults.hpp"
#include "vmp/bind/solver/held.hpp"
#include "vmp/bind/solver/lists.hpp"
#include "vmp/frames.hpp"
#include "vmp/py.hpp"
#include "vmp/solver/kernels.hpp"

namespace vmp {
namespace solver {
namespace py = pybind11;

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// ---------------------------------------------------------------------------------------
// Small helpers over Python objects

// The module's own globals, read at call time so callers can replace them.
vmp::ModuleGlobals globals;

using vmp::number_result;
py::object cmp(py::handle a, py::handle b, int op) {
  return number_result(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
py::object power(py::handle a, py::handle b) {
  return number_result(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}
py::object index(py::handle v) { return number_result(PyNumber_Index(v.ptr())); }
using vmp::truthy;
// `obj[key]` as an object, so column arithmetic applies; a frame's column by its literal name.
py::object item(py::handle obj, py::handle key) {
  if (PyUnicode_Check(key.ptr())) return obj[vmp::column_ref(key)];
  return obj[key];
}
py::object item(py::handle obj, const char* key) { return obj[py::str(key)]; }

// The short type text of one column (`dtypes` of a one-column selection: schema only).
std::string type_text(py::handle df, py::handle name) {
  py::object dtypes = df.attr("select")(vmp::spark_col(name)).attr("dtypes");
  return vmp::str(dtypes[py::int_(0)][py::int_(1)]);
}
bool contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// Reads one aggregate row (a Row is a tuple) into doubles; null becomes NaN.
std::vector<double> row_values(py::handle row) {
  std::vector<double> out;
  for (py::handle v : row) out.push_back(v.is_none() ? std::nan("") : v.cast<double>());
  return out;
}

py::array_t<double> to_numpy(const VectorXd& v) {
  py::array_t<double> out(v.size());
  auto m = out.mutable_unchecked<1>();
  for (Eigen::Index j = 0; j < v.size(); ++j) m(j) = v(j);
  return out;
}

// ---------------------------------------------------------------------------------------
// Vector column helpers

py::object convert_vector_to_array(py::object df, py::object colname_in, py::object colname_out) {
  if (colname_out.is_none()) colname_out = colname_in;
  const std::string type = type_text(df, colname_in);
  if (contains(type, "array")) {
    // Already arrays: a copy is made only when another output name is asked for.
    if (colname_out.equal(colname_in)) return df;
    return df.attr("withColumn")(colname_out, item(df, colname_in));
  }
  if (contains(type, "vector")) {
    return df.attr("withColumn")(colname_out,
                                 globals("vector_to_array")(vmp::spark_col(colname_in)));
  }
  vmp::raise_value_error("Column " + vmp::str(colname_in) +
                         " is not vector/array datatype, so cannot be converted to array datatype");
}

py::object dot_product(py::object df, py::object A_name, py::object b, py::object Ab_name,
                       py::object return_col) {
  const Py_ssize_t l = py::len(b);
  py::object values = item(df, A_name);
  py::object dot = item(values, py::int_(0)) * item(b, py::int_(0));
  for (Py_ssize_t j = 1; j < l; ++j) dot = dot + item(values, py::int_(j)) * item(b, py::int_(j));
  if (truthy(return_col)) return dot;
  return df.attr("withColumn")(Ab_name, dot);
}

py::object norm(py::object df, py::object col) {
  py::object expr =
      globals("F").attr("sum")(power(item(df, col), py::int_(2))).attr("alias")("SoS");
  py::object row = df.attr("select")(expr).attr("head")();
  return globals("np").attr("sqrt")(row["SoS"]);
}

// ---------------------------------------------------------------------------------------
// Protected-attribute formatting

py::tuple replicate_cols(py::object dfa, py::object colname) {
  py::str colname_rep(vmp::str(colname) + "_rep");
  // The assembler parses its input names: it reads a copy under a plain name.
  py::str input("__fairscore_rep_input");
  py::dict kw;
  kw["inputCols"] = py::list(py::make_tuple(input, input));
  kw["outputCol"] = colname_rep;
  py::object assembler = vmp::call(globals("VectorAssembler"), py::tuple(), kw);
  py::object assembled =
      assembler.attr("transform")(dfa.attr("withColumn")(input, vmp::spark_col(colname)));
  return py::make_tuple(assembled.attr("drop")(input), colname_rep);
}

py::tuple format_A(py::object df, py::object A_name, py::object Aprobabilistic, py::object criteria,
                   py::object ohe_map) {
  std::string A_type = "scalar";
  py::object A_name_out = A_name;
  if (contains(type_text(df, A_name), "vector")) A_type = "vector";
  const bool probabilistic = truthy(Aprobabilistic);
  const bool meo = criteria.equal(py::str("MEO"));

  if (A_type == "scalar") {
    if (probabilistic) {
      if (criteria.equal(py::str("MSP"))) {
        vmp::raise_value_error(
            "If Aprobabilistic is True, A should be a column of vectors of predicted probabilities "
            "(k elements)");
      }
      vmp::raise_value_error(
          "If Aprobabilistic is True, A should be a column of vectors of predicted probabilities "
          "(2k elements)");
    }
    py::str ohe_colname(vmp::str(A_name) + "_ohe");
    bool learned = false;
    py::object F = globals("F");
    if (!ohe_map.is_none()) {
      // A literal map from label to one-hot array, looked up per row inside Spark.
      py::object onehots = ohe_map[ohe_colname];
      py::object labels = ohe_map[A_name];
      py::list f_arr;
      for (auto item : onehots.attr("items")()) {
        py::object pos = item[py::int_(0)];
        f_arr.append(F.attr("lit")(labels[pos]));
        py::list elems;
        for (py::handle e : item[py::int_(1)]) elems.append(F.attr("lit")(e));
        f_arr.append(vmp::call(F.attr("array"), py::tuple(elems)));
      }
      py::object matcher = vmp::call(F.attr("create_map"), py::tuple(f_arr));
      df = df.attr("withColumn")(ohe_colname, matcher[item(df, A_name)]);
    } else {
      // Spark's feature stages parse their column names: they index a copy under a plain name.
      py::str idx_input("__fairscore_group"), idx_output("__fairscore_group_idx");
      py::str idx_name(vmp::str(A_name) + "_idx");
      df = df.attr("withColumn")(idx_input, vmp::spark_col(A_name));
      py::dict kw;
      kw["inputCol"] = idx_input;
      kw["outputCol"] = idx_output;
      kw["stringOrderType"] = "alphabetAsc";
      py::object stridxer = vmp::call(globals("StringIndexer"), py::tuple(), kw);
      py::object indexer_model = stridxer.attr("fit")(df);
      df = indexer_model.attr("transform")(df);
      // The one-hot array straight from the index, what the encoder (dropLast off) and the
      // conversion of its vectors would give: Spark evaluates it natively, where the encoder,
      // the assembler and the conversion each pass every row through a vector.
      const Py_ssize_t groups = py::len(indexer_model.attr("labelsArray")[py::int_(0)]);
      py::list onehot;
      for (Py_ssize_t j = 0; j < groups; ++j) {
        onehot.append(F.attr("when")(cmp(vmp::spark_col(idx_output), py::int_(j), Py_EQ), 1.0)
                          .attr("otherwise")(0.0));
      }
      df = df.attr("withColumn")(ohe_colname, vmp::call(F.attr("array"), py::tuple(onehot)));
      df = df.attr("drop")(idx_input).attr("withColumnRenamed")(idx_output, idx_name);
      learned = true;
      py::dict mdict;
      if (contains(type_text(df, A_name), "string")) {
        // The indexer's labels are the column's own values, in the order of their one-hot
        // positions: no Spark job needed to pair them.
        py::list labels(indexer_model.attr("labelsArray")[py::int_(0)]);
        py::dict label_of, onehot_of;
        const Py_ssize_t k = py::len(labels);
        for (Py_ssize_t j = 0; j < k; ++j) {
          label_of[py::int_(j)] = labels[j];
          py::list onehot;
          for (Py_ssize_t c = 0; c < k; ++c) onehot.append(py::float_(c == j ? 1.0 : 0.0));
          onehot_of[py::int_(j)] = onehot;
        }
        mdict[A_name] = label_of;
        mdict[ohe_colname] = onehot_of;
      } else {
        // Other types are indexed by their text: the labels of the map keep the column's own
        // values, read back with their one-hot vectors.
        py::object map_df =
            df.attr("select")(vmp::spark_col(A_name), vmp::spark_col(ohe_colname))
                .attr("groupBy")(vmp::spark_col(A_name))
                .attr("agg")(
                    F.attr("collect_set")(vmp::spark_col(ohe_colname)).attr("alias")(ohe_colname));
        py::object map_df_dict = vmp::spark_to_pandas(map_df).attr("to_dict")();
        for (auto item : map_df_dict.attr("items")()) {
          py::object key = item[py::int_(0)];
          py::object value = item[py::int_(1)];
          if (key.equal(A_name)) mdict[key] = value;
          if (key.equal(ohe_colname)) {
            py::dict idict;
            for (auto cell : value.attr("items")()) {
              idict[cell[py::int_(0)]] = py::list(cell[py::int_(1)][py::int_(0)]);
            }
            mdict[key] = idict;
          }
        }
      }
      ohe_map = mdict.attr("copy")();
    }
    A_name_out = ohe_colname;
    if (meo) {
      if (learned) {
        A_name_out = py::str(vmp::str(ohe_colname) + "_rep");
        df = df.attr("withColumn")(
            A_name_out, F.attr("concat")(vmp::spark_col(ohe_colname), vmp::spark_col(ohe_colname)));
        df = df.attr("drop")(ohe_colname);
      } else {
        df = df.attr("withColumn")(ohe_colname, F.attr("concat")(vmp::spark_col(ohe_colname),
                                                                 vmp::spark_col(ohe_colname)));
      }
    }
  } else if (meo) {
    if (!probabilistic) {
      py::print(
          "We assume that there k elements in each array, one corresponding to each group "
          "identity");
      py::tuple rep = replicate_cols(df, A_name);
      df = rep[0];
      A_name_out = rep[1];
    } else {
      py::print("We assume that there are 2k columns corresponding to group identities");
    }
  }
  df = convert_vector_to_array(df, A_name_out, py::none());
  return py::make_tuple(df, A_name_out, ohe_map);
}

// ---------------------------------------------------------------------------------------
// Group count and constraint rows

py::object compute_k(py::object df, py::object A_name, py::object criteria) {
  py::object A_value = df.attr("select")(vmp::spark_col(A_name)).attr("first")()[py::int_(0)];
  if (criteria.equal(py::str("MSP"))) return py::int_(py::len(A_value));
  if (criteria.equal(py::str("MEO"))) {
    return py::int_(static_cast<long>(static_cast<double>(py::len(A_value)) * 0.5));
  }
  vmp::raise(PyExc_UnboundLocalError,
             "cannot access local variable 'k' where it is not associated with a value");
}

// Averages of several expressions over all rows, in one Spark job.
std::vector<double> means(py::object df, const std::vector<py::object>& exprs) {
  py::list aggs;
  for (size_t j = 0; j < exprs.size(); ++j) {
    aggs.append(globals("F").attr("avg")(exprs[j]).attr("alias")("_m" + std::to_string(j)));
  }
  return row_values(vmp::call(df.attr("select"), py::tuple(aggs)).attr("head")());
}

py::object assemble(py::object df, const py::list& cols, py::object out_name) {
  py::dict kw;
  kw["inputCols"] = cols;
  kw["outputCol"] = out_name;
  return vmp::call(globals("VectorAssembler"), py::tuple(), kw).attr("transform")(df);
}

py::tuple compute_F_MSP(py::object df, py::object A_name, py::object k, py::object F_name) {
  if (k.is_none()) k = py::int_(py::len(df.attr("head")()[A_name]));
  const long kk = index(k).cast<long>();
  py::list colsF;
  std::vector<py::object> exprs;
  py::object A = vmp::spark_col(A_name);
  for (long j = 0; j < kk; ++j) {
    py::str colF(vmp::str(F_name) + "_" + std::to_string(j));
    colsF.append(colF);
    df = df.attr("withColumn")(colF, item(A, py::int_(j)));
    exprs.push_back(vmp::spark_col(colF));
  }
  const std::vector<double> pA = means(df, exprs);
  for (long j = 0; j < kk; ++j) {
    if (!(pA[j] > 0.0)) raise_setup_fault(Setup::Fault::empty_group, j, py::none(), A_name, kk, 0);
  }
  for (long j = 0; j < kk; ++j) {
    py::object colF = colsF[j];
    df = df.attr("withColumn")(colF, item(df, colF) / py::float_(pA[j]) - py::int_(1));
  }
  df = assemble(df, colsF, F_name);
  df = convert_vector_to_array(df, F_name, py::str(vmp::str(F_name) + "_arr"));
  VectorXd pa = Eigen::Map<const VectorXd>(pA.data(), kk);
  return py::make_tuple(df, colsF, to_numpy(pa));
}

// Pair weight of pair index `pair` (outcome first): (1 - r) * A[pair] or r * A[pair].
py::object pair_weight(py::object df, py::object r_name, py::object A_name, long y, long pair) {
  py::object entry = vmp::spark_col(A_name)[py::int_(pair)];
  if (y == 0) return (py::int_(1) - item(df, r_name)) * entry;
  return item(df, r_name) * entry;
}

// Refuses, before any iteration, groups and (group, outcome) pairs without weight: their
// constraints would divide by zero inside Spark.
void check_meo_weights(const std::vector<double>& pAY, double pY, long k) {
  long group = -1;
  const Setup::Fault fault =
      meo_weights_fault(Eigen::Map<const VectorXd>(pAY.data(), 2 * k), pY, k, &group);
  raise_setup_fault(fault, group, py::none(), py::none(), 2 * k, pY);
}

py::tuple compute_F_MEO(py::object df, py::object r_name, py::object A_name, py::object k,
                        py::object F_name) {
  if (k.is_none()) {
    k = py::int_(static_cast<long>(py::len(df.attr("head")()[A_name]) / 2.0));
  }
  const long kk = index(k).cast<long>();
  py::list colsF;
  std::vector<py::object> exprs{vmp::spark_col(r_name)};
  std::vector<long> ys;
  for (long y = 0; y < 2; ++y) {
    for (long a = 0; a < kk; ++a) {
      const long pair = y * kk + a;
      py::str colF(vmp::str(F_name) + "_" + std::to_string(a) + "_" + std::to_string(y));
      colsF.append(colF);
      ys.push_back(y);
      df = df.attr("withColumn")(colF, pair_weight(df, r_name, A_name, y, pair));
      exprs.push_back(vmp::spark_col(colF));
    }
  }
  const std::vector<double> m = means(df, exprs);
  const double pY = m[0];
  std::vector<double> pAY(m.begin() + 1, m.end());
  check_meo_weights(pAY, pY, kk);
  for (long pair = 0; pair < 2 * kk; ++pair) {
    py::object colF = colsF[pair];
    py::object q = ys[pair] == 0 ? (py::int_(1) - item(df, r_name)) / py::float_(1.0 - pY)
                                 : item(df, r_name) / py::float_(pY);
    df = df.attr("withColumn")(colF, item(df, colF) / py::float_(pAY[pair]) - q);
  }
  df = assemble(df, colsF, F_name);
  df = convert_vector_to_array(df, F_name, py::str(vmp::str(F_name) + "_arr"));
  VectorXd pay = Eigen::Map<const VectorXd>(pAY.data(), 2 * kk);
  return py::make_tuple(df, colsF, py::float_(pY), to_numpy(pay));
}

py::tuple compute_B(py::object dfA, py::object r_name, py::object A_name, py::object B_name,
                    py::object k) {
  const long kk = index(k).cast<long>();
  py::list colsB;
  for (long y = 0; y < 2; ++y) {
    for (long a = 0; a < kk; ++a) {
      py::str colB(vmp::str(B_name) + "_" + std::to_string(a) + "_" + std::to_string(y));
      colsB.append(colB);
      dfA = dfA.attr("withColumn")(colB, pair_weight(dfA, r_name, A_name, y, y * kk + a));
    }
  }
  dfA = assemble(dfA, colsB, B_name);
  dfA = convert_vector_to_array(dfA, B_name, py::none());
  return py::make_tuple(dfA, colsB);
}

// ---------------------------------------------------------------------------------------
// ADMM steps and score transformation

py::object solve_mu_cubic(py::object r, py::object rho, py::object c) {
  py::object inv_rho = py::int_(1) / rho;
  py::object a2 = -(py::int_(2) * c + inv_rho);
  py::object a1 = power(c, py::int_(2)) + (c - py::int_(1)) / rho;
  py::object a0 = (c + r / rho) / rho;
  py::object p_3 = py::int_(3) * a1 - power(a2, py::int_(2));
  py::object q_2 =
      (py::int_(2) * power(a2, py::int_(3)) - py::int_(9) * a2 * a1 + py::int_(27) * a0) /
      py::int_(2);
  py::object radius = globals("F").attr("sqrt")(-p_3);
  const double two_pi = 2.0 * globals("np").attr("pi").cast<double>();
  py::object angle =
      (globals("F").attr("acos")(q_2 / p_3 / radius) - py::float_(two_pi)) / py::int_(3);
  return (py::int_(2) * radius * globals("F").attr("cos")(angle) - a2) / py::int_(3);
}

// Sufficient statistics of a regression of `label` on the array column: n, F'F and F'label.
struct GramStats {
  double n = 0;
  MatrixXd gram;
  VectorXd b;
};

py::list gram_exprs(py::object arr, long k) {
  py::list out;
  for (long a = 0; a < k; ++a) {
    for (long b = a; b < k; ++b)
      out.append(globals("F").attr("sum")(item(arr, py::int_(a)) * item(arr, py::int_(b))));
  }
  return out;
}

MatrixXd gram_from(const std::vector<double>& v, size_t offset, long k) {
  MatrixXd G(k, k);
  size_t pos = offset;
  for (long a = 0; a < k; ++a) {
    for (long b = a; b < k; ++b) G(a, b) = G(b, a) = v[pos++];
  }
  return G;
}

py::object optimize_lambda_Lasso(py::object df, py::object epsilon, py::object rho,
                                 py::object F_name, py::object c_name) {
  const double lambda = (epsilon / rho).cast<double>();
  // Dimension from the assembler's metadata when present, else from the first row.
  long k = -1;
  py::object meta = df.attr("schema")[F_name].attr("metadata");
  if (meta.contains("ml_attr") && meta["ml_attr"].contains("num_attrs")) {
    k = meta["ml_attr"]["num_attrs"].cast<long>();
  } else {
    k = static_cast<long>(
        py::len(df.attr("select")(vmp::spark_col(F_name)).attr("first")()[py::int_(0)]));
  }
  py::object arr = globals("vector_to_array")(vmp::spark_col(F_name));
  py::object label = vmp::spark_col(c_name).attr("cast")("double");
  py::list aggs;
  aggs.append(globals("F").attr("count")(globals("F").attr("lit")(1)));
  // Rows whose label and features are both present: Spark's fit refuses the others.
  aggs.append(globals("F").attr("count")(
      globals("F").attr("when")(label.attr("isNotNull")() & arr.attr("isNotNull")(), 1)));
  for (long a = 0; a < k; ++a)
    aggs.append(globals("F").attr("sum")(item(arr, py::int_(a)) * label));
  for (auto e : gram_exprs(arr, k)) aggs.append(e);
  const std::vector<double> v =
      row_values(vmp::call(df.attr("select"), py::tuple(aggs)).attr("head")());
  // A NaN or infinite label or feature makes its sums non-finite.
  bool finite = v[1] == v[0];
  for (size_t j = 2; j < v.size(); ++j) finite = finite && std::isfinite(v[j]);
  if (!finite) {
    vmp::raise_value_error("The Lasso step needs a finite value in every row of columns " +
                           vmp::str(F_name) + " and " + vmp::str(c_name));
  }
  VectorXd b = Eigen::Map<const VectorXd>(v.data() + 2, k);
  MatrixXd G = gram_from(v, 2 + k, k);
  VectorXd l = lasso_gram(G, b, v[0], lambda, VectorXd::Zero(k));
  return globals("DenseVector")(to_list(l));
}

py::object transform_scores(py::object df, py::object r_name, py::object mu_name) {
  py::object mu = item(df, mu_name);
  py::object r = item(df, r_name);
  py::object one_plus_mu = py::float_(1.0) + mu;
  py::object root =
      globals("F").attr("sqrt")(power(one_plus_mu, py::float_(2.0)) - py::float_(4.0) * r * mu);
  // Where 1 + mu > 0 the smaller root is taken in the form that does not cancel for small mu.
  py::object stable = (py::float_(2.0) * r) / (one_plus_mu + root);
  py::object written = (one_plus_mu - root) / (py::float_(2.0) * mu);
  py::object nonzero = cmp(mu, py::float_(0.0), Py_NE);
  py::object rp = globals("F")
                      .attr("when")(nonzero & cmp(one_plus_mu, py::float_(0.0), Py_GT), stable)
                      .attr("when")(nonzero, written)
                      .attr("otherwise")(r);
  return df.attr("withColumn")(py::str(vmp::str(r_name) + "_transformed"), rp);
}

// ---------------------------------------------------------------------------------------
// Dual ADMM solver
//
// The solver works on a narrow frame of its own, one row per input row: "r", the constraint row
// ("f0", "f1", ...), "u" and "mu". Each step computes the next such frame from the last and sums
// over it in one aggregation. The first step comes with the set-up: it holds "A" (the formatted
// protected array) in place of F, whose group shares it learns, together with the moments from
// which F'F and its own sums follow.
//
// A step is a few projections, so that a value that later ones read several times is computed
// once per row (as one expression the cubic step would repeat its input hundreds of times, and
// Spark's planner walks every copy). Their columns are Spark SQL in which only the solver's own
// column names and numbers written by sql_double appear. The multipliers of a step are read from
// an array literal at an index that Spark cannot fold (it is always the entry's position): Spark
// keeps array literals out of the code it generates, so that code stays the same from step to
// step, compiled once and kept optimised by the JVM; numbers written into it would make every step
// compile and warm up new code.

// A double as a Spark SQL literal that reads back as the same double.
std::string sql_double(double v) {
  if (std::isnan(v)) return "CAST('NaN' AS DOUBLE)";
  if (std::isinf(v)) return v > 0 ? "CAST('Infinity' AS DOUBLE)" : "CAST('-Infinity' AS DOUBLE)";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return "(" + std::string(buf, res.ptr) + "D)";
}

std::string indexed(const char* name, long j) { return name + std::to_string(j); }
std::string entry(long j) { return "A[" + std::to_string(j) + "]"; }

using Texts = std::vector<std::string>;

Texts operator+(Texts a, const Texts& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string joined(const Texts& parts, const char* sep) {
  std::string out;
  for (size_t j = 0; j < parts.size(); ++j) out += (j ? sep : "") + parts[j];
  return out;
}

// A projection's columns, Spark SQL texts for `selectExpr`: one call hands them all over, where
// column objects would cost a call each to make.
py::tuple columns(const Texts& exprs) {
  py::list out;
  for (const auto& e : exprs) out.append(py::str(e));
  return py::tuple(out);
}

py::object project(py::object frame, const py::tuple& cols) {
  return vmp::call(frame.attr("selectExpr"), cols);
}

// The projections and sums of one solve.
class Passes {
 public:
  Passes(bool msp, long k, py::object rho) : msp_(msp), k_(k), dim_(msp ? k : 2 * k) {
    rho_ = sql_double(rho.cast<double>());
    inv_rho_ = sql_double((py::int_(1) / rho).cast<double>());
    two_pi_ = sql_double(2.0 * globals("np").attr("pi").cast<double>());
    for (long j = 0; j < dim_; ++j) f_.push_back(indexed("f", j));

    // The first state: mu of the first step (zero multipliers), u = 0.
    first_ = cubic(zero(), {}, {"r", "A", "CAST(0 AS DOUBLE) AS u"});

    // Its sums: rows, rows with mu, rows whose protected entries are all numbers, the shares (pY
    // first for "MEO"), then the moments of z (see msp_map, meo_map): z_a z_b for a <= b, z_a mu,
    // and mu^2.
    Texts z;
    for (long j = 0; j < dim_; ++j) {
      z.push_back(msp_ ? entry(j) : (j < k_ ? "(1 - r) * " : "r * ") + entry(j));
    }
    if (msp_) {
      z.push_back("CAST(1 AS DOUBLE)");
    } else {
      z.push_back("(1 - r)");
      z.push_back("r");
    }
    z_count_ = z.size();
    Texts zcols{"mu"},
        aggs{"count(1)", "count(mu)", "count(CASE WHEN " + zero() + " = 0 THEN 1 END)"};
    for (size_t j = 0; j < z_count_; ++j) zcols.push_back(z[j] + " AS " + indexed("z", j));
    if (!msp_) aggs.push_back("avg(r)");
    for (long j = 0; j < dim_; ++j) aggs.push_back("avg(" + indexed("z", j) + ")");
    for (size_t a = 0; a < z_count_; ++a) {
      for (size_t b = a; b < z_count_; ++b) {
        aggs.push_back("sum(" + indexed("z", a) + " * " + indexed("z", b) + ")");
      }
    }
    for (size_t a = 0; a < z_count_; ++a) aggs.push_back("sum(" + indexed("z", a) + " * mu)");
    aggs.push_back("sum(mu * mu)");
    first_sums_ = {columns(Texts{"r", "A", "mu"} + zcols), columns(aggs)};

    // A later step, after "dot" = F l: u <- u + mu - F l, then mu of the cubic step for
    // c = F l - u.
    step_ =
        cubic("(dot - (u + mu - dot))", {"u + mu - dot AS u1"}, Texts{"r"} + f_ + Texts{"u1 AS u"});

    // Its sums, in the layout of pass_sums: rows with mu, F'mu, F'u, mu^2, u^2, mu u.
    Texts step_aggs{"count(mu)"};
    for (const char* v : {"mu", "u"}) {
      for (long j = 0; j < dim_; ++j) step_aggs.push_back("sum(" + f_[j] + " * " + v + ")");
    }
    step_aggs.insert(step_aggs.end(), {"sum(mu * mu)", "sum(u * u)", "sum(mu * u)"});
    step_sums_ = columns(step_aggs);
  }
  long dim() const { return dim_; }

  // Once the shares are known: F from "A" and "r" as compute_F_MSP and compute_F_MEO form it,
  // for the first later step.
  void set_shares(const VectorXd& shares, double pY) {
    Texts cols{"r"};
    for (long j = 0; j < dim_; ++j) {
      const std::string p = sql_double(shares(j));
      std::string f;
      if (msp_) {
        f = entry(j) + " / " + p + " - 1";
      } else if (j < k_) {
        f = "(1 - r) * " + entry(j) + " / " + p + " - (1 - r) / " + sql_double(1.0 - pY);
      } else {
        f = "r * " + entry(j) + " / " + p + " - r / " + sql_double(pY);
      }
      cols.push_back(f + " AS " + f_[j]);
    }
    from_first_ = columns(cols + Texts{"u", "mu"});
  }

  py::object first_state(py::object frame) const {
    for (const auto& level : first_) frame = project(frame, level);
    return frame;
  }
  py::object first_sums(py::object state) const {
    return project(project(state, first_sums_[0]), first_sums_[1]);
  }

  // The next state from `state` and the multipliers l.
  py::object next_state(py::object state, const VectorXd& l, bool from_first) const {
    Texts values, terms;
    for (long j = 0; j < dim_; ++j) values.push_back(sql_double(l(j)));
    const std::string multipliers = "array(" + joined(values, ", ") + ")";
    for (long j = 0; j < dim_; ++j) {
      terms.push_back(f_[j] + " * " + multipliers + "[spark_partition_id() * 0 + " +
                      std::to_string(j) + "]");
    }
    py::object frame = from_first ? project(state, from_first_) : state;
    frame = project(frame, columns({"*", joined(terms, " + ") + " AS dot"}));
    for (const auto& level : step_) frame = project(frame, level);
    return frame;
  }
  py::object step_sums(py::object state) const { return project(state, step_sums_); }

 private:
  // F l for zero multipliers: 0 where every entry of the row is a number, null or NaN where one
  // is not, as the first step's inner product would be.
  std::string zero() const {
    Texts terms;
    for (long j = 0; j < dim_; ++j) terms.push_back(entry(j) + " * (0D)");
    return "(" + joined(terms, " + ") + ")";
  }

  // The cubic step of `solve_mu_cubic` for c given as `c` (inline, it is short) and "r", as
  // projections that add `extra` to the first and end with `keep` and "mu". The same operations
  // in the same order, except that acos(x) is taken as atan2(sqrt((1 - x)(1 + x)), x) and the
  // powers as products: Spark computes acos and pow in StrictMath, which costs more than all the
  // rest of a pass.
  std::vector<py::tuple> cubic(const std::string& c, const Texts& extra, const Texts& keep) const {
    const std::string rad = "sqrt(-p3)", x = "(q2 / p3 / sqrt(-p3))";
    return {columns(Texts{"*"} + extra +
                    Texts{"-(2 * " + c + " + " + inv_rho_ + ") AS a2",
                          c + " * " + c + " + (" + c + " - 1) / " + rho_ + " AS a1",
                          "(" + c + " + r / " + rho_ + ") / " + rho_ + " AS a0"}),
            columns({"*", "3 * a1 - a2 * a2 AS p3",
                     "(2 * (a2 * a2 * a2) - 9 * a2 * a1 + 27 * a0) / 2 AS q2"}),
            columns(keep + Texts{"(2 * " + rad + " * cos((atan2(sqrt((1 - " + x + ") * (1 + " + x +
                                 ")), " + x + ") - " + two_pi_ + ") / 3) - a2) / 3 AS mu"})};
  }

  bool msp_;
  long k_, dim_;
  size_t z_count_ = 0;
  std::string rho_, inv_rho_, two_pi_;
  Texts f_;
  std::vector<py::tuple> first_, step_, first_sums_;
  py::tuple from_first_, step_sums_;
};

// The one row of an aggregation's result.
std::vector<double> sums_of(py::object frame) {
  return row_values(frame.attr("collect")()[py::int_(0)]);
}

// Each working state is local-checkpointed lazily, so the one aggregation job of a step both
// computes the state (from the previous one, held by the executors) and sums over it, and no plan
// reaches back further than the previous state.
py::object hold(vmp::solver::HeldStates& states, py::object frame) {
  py::dict kw;
  kw["eager"] = false;
  py::object state = vmp::call(frame.attr("localCheckpoint"), py::tuple(), kw);
  states.add(state.attr("_jdf").attr("logicalPlan")().attr("rdd")());
  return state;
}

// The first step with the set-up: one pass over the caller's rows holds the first state and
// gives the row count, the group shares and the moments from which F'F and the first step's sums
// follow.
Setup first_pass(vmp::solver::HeldStates& states, py::object* state, const Passes& q, py::object df,
                 py::object r_name, py::object A_name, bool msp, long k) {
  py::object frame = df.attr("select")(item(df, r_name).attr("cast")("double").attr("alias")("r"),
                                       item(df, A_name).attr("alias")("A"));
  *state = hold(states, q.first_state(frame));
  const Setup out = setup_from_sums(sums_of(q.first_sums(*state)), msp, k);
  raise_setup_fault(out.fault, out.group, r_name, A_name, q.dim(), out.pY);
  return out;
}

// One later step: the next state from the last and the multipliers l, and its sums.
PassSums step_pass(vmp::solver::HeldStates& states, py::object* state, const Passes& q,
                   const VectorXd& l, bool from_first) {
  *state = hold(states, q.next_state(*state, l, from_first));
  return pass_sums(sums_of(q.step_sums(*state)), q.dim());
}

py::tuple solve_dual_ADMM_cubic(py::object df, py::object r_name, py::object A_name,
                                py::object epsilon, py::object criteria, py::object /*y*/,
                                py::object rho, py::object tolRel, py::object tolAbs,
                                py::object iterMax) {
  py::object k = globals("compute_k")(df, A_name, criteria);
  const long kk = index(k).cast<long>();
  if (kk < 1) {
    vmp::raise_value_error("The protected column " + vmp::str(A_name) +
                           " holds no group entries in its first row");
  }
  const bool msp = criteria.equal(py::str("MSP"));
  Passes queries(msp, kk, rho);
  const double lambda = (epsilon / rho).cast<double>();  // after the cubic's own 1/rho
  const double rho_d = rho.cast<double>();
  const double tol_rel = tolRel.cast<double>(), tol_abs = tolAbs.cast<double>();

  vmp::solver::HeldStates states;
  py::object state;
  const Setup setup = first_pass(states, &state, queries, df, r_name, A_name, msp, kk);
  queries.set_shares(setup.shares, setup.pY);
  const double n = setup.n;
  const AdmmResult result = admm(
      setup, lambda, rho_d, tol_rel, tol_abs,
      [&iterMax](long it) { return py::int_(it) < iterMax; },
      [&](const VectorXd& l, long it) {
        PassSums sums = step_pass(states, &state, queries, l, it == 0);
        states.drop_superseded();
        if (!complete(sums, n)) refuse_missing_mu(r_name);
        return sums;
      });
  const long it = result.it;
  const VectorXd& l = result.l;
  if (py::int_(it).equal(iterMax)) {
    py::print("Maximum number of iterations reached (" + vmp::str(iterMax) +
              "). Try increasing iterMax.");
  }
  const VectorXd lambdat =
      msp ? lambdat_msp(l, setup.shares) : lambdat_meo(l, setup.shares, setup.pY);
  return py::make_tuple(to_numpy(lambdat), py::int_(it));
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "F", "pyspark.sql.functions");
  vmp::bind_names(m, "pyspark.ml.feature", {"OneHotEncoder", "StringIndexer", "VectorAssembler"});
  vmp::bind_names(m, "pyspark.ml.linalg", {"DenseVector"});
  vmp::bind_names(m, "pyspark.ml.regression", {"LinearRegression"});
  vmp::bind_names(m, "pyspark.ml.functions", {"vector_to_array"});
  vmp::bind_names(m, "itertools", {"product"});
  vmp::bind_module(m, "np", "numpy");
}

void define_functions(py::module_& m) {
  m.def("transform_scores", &transform_scores, py::arg("df"), py::arg("r_name"), py::arg("mu_name"),
        "Compute transformed scores given original scores r and dual variables mu");
  m.def("format_A", &format_A, py::arg("df"), py::arg("A_name"), py::arg("Aprobabilistic") = false,
        py::arg("criteria") = "MSP", py::arg("ohe_map") = py::none(),
        "Check and format the protected-attribute column");
  m.def("convert_vector_to_array", &convert_vector_to_array, py::arg("df"), py::arg("colname_in"),
        py::arg("colname_out") = py::none(), "Turn a vector column into an array column");
  m.def("dot_product", &dot_product, py::arg("df"), py::arg("A_name"), py::arg("b"),
        py::arg("Ab_name"), py::arg("return_col") = false,
        "Row-wise inner product of an array column with a fixed vector");
  m.def("compute_B", &compute_B, py::arg("dfA"), py::arg("r_name"), py::arg("A_name"),
        py::arg("B_name"), py::arg("k"), "Compute matrix B mapping lambdat to mu");
  m.def("compute_F_MSP", &compute_F_MSP, py::arg("df"), py::arg("A_name") = "A",
        py::arg("k") = py::none(), py::arg("F_name") = "F",
        "Compute matrix F mapping lambda to mu in MSP case");
  m.def("compute_F_MEO", &compute_F_MEO, py::arg("df"), py::arg("r_name") = "r",
        py::arg("A_name") = "A", py::arg("k") = py::none(), py::arg("F_name") = "F",
        "Compute matrix F mapping lambda to mu in MEO case");
  m.def("solve_mu_cubic", &solve_mu_cubic, py::arg("r"), py::arg("rho"), py::arg("c"),
        "Optimize mu by solving cubic equation resulting from optimality condition");
  m.def("optimize_lambda_Lasso", &optimize_lambda_Lasso, py::arg("df"), py::arg("epsilon"),
        py::arg("rho"), py::arg("F_name"), py::arg("c_name"),
        "Optimize lambda given mu, u using Lasso");
  m.def("norm", &norm, py::arg("df"), py::arg("col"), "Euclidean norm of a column");
  m.def("solve_dual_ADMM_cubic", &solve_dual_ADMM_cubic, py::arg("df"), py::arg("r_name"),
        py::arg("A_name"), py::arg("epsilon"), py::arg("criteria"), py::arg("y") = py::none(),
        py::arg("rho") = 0.2, py::arg("tolRel") = 1e-4, py::arg("tolAbs") = 1e-5,
        py::arg("iterMax") = 1e4,
        "Use ADMM to solve dual problem corresponding to utility maximization");
  m.def("compute_k", &compute_k, py::arg("df"), py::arg("A_name"), py::arg("criteria"),
        "Number of protected groups");
}

}  // namespace
}  // namespace solver
}  // namespace vmp

PYBIND11_MODULE(rescore_solver, m) {
  vmp::solver::globals.bind(m);
  vmp::solver::bind_imports(m);
  vmp::solver::define_functions(m);
}
