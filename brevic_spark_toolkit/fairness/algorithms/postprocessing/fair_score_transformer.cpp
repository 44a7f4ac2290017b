// The toolkit's fair-score post-processing transformer. Its fitted state is plain values in the
// instance dict, so it pickles without any frame or session.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "vmp/arrays.hpp"
#include "vmp/bind/solver/faults.hpp"
#include "vmp/bind/solver/held.hpp"
#include "vmp/bind/solver/lists.hpp"
#include "vmp/py.hpp"
#include "vmp/solver/blocks.hpp"
#include "vmp/solver/kernels.hpp"

namespace vmp {
namespace solver {
namespace py = pybind11;

namespace {

using Eigen::VectorXd;

// Working columns of the rescoring; the caller's frame never sees them.
const char* const kMu = "__fairscore_mu";

// The module's own globals, read at call time so callers can replace them (the solver module
// among them, so its functions can be replaced too).
vmp::ModuleGlobals globals;
py::object solver_fn(const char* name) { return globals("rescore_solver").attr(name); }
std::string repr_text(py::handle v) { return vmp::str(py::repr(v)); }

long index_of(py::handle v) { return vmp::number_result(PyNumber_Index(v.ptr())).cast<long>(); }

bool is_real(py::handle v) {
  if (PyBool_Check(v.ptr())) return false;
  return py::isinstance(v, globals("Real"));
}

// The short type text of one column (`dtypes` of a one-column selection: schema only).
std::string type_of(py::handle df, py::handle name) {
  py::object dtypes = df.attr("select")(vmp::spark_col(name)).attr("dtypes");
  return vmp::str(dtypes[py::int_(0)][py::int_(1)]);
}

bool is_vector_column(py::handle df, py::handle name) {
  return type_of(df, name).find("vector") != std::string::npos;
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
  py::object generic = globals("np").attr("generic");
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

// ---------------------------------------------------------------------------------------
// The fit's solve on working blocks
//
// The solve keeps each partition's per-row state (the score, u + mu, and the row's group or its
// protected entries) as one flat block, held by the executors as a local checkpoint. The first
// pass builds the blocks through Arrow and sums what the set-up needs: from the label column
// itself, where it also learns the groups (the string indexer's "alphabetAsc" order), or else
// from the frame format_A leaves. Every later step is one job that maps each block to the next in
// C++ and holds the result, its sums reaching the driver through an accumulator. So a step plans
// no query and copies no row through Spark's row format. The iteration, its sums and its
// multipliers are the solver's own (solve_dual_ADMM_cubic with its default rho and tolerances).

constexpr double kRho = 0.2, kTolRel = 1e-4, kTolAbs = 1e-5;

StepSetting step_setting(bool msp, long k) {
  StepSetting s;
  s.msp = msp;
  s.k = k;
  s.rho = kRho;
  s.inv_rho = 1.0 / kRho;
  s.two_pi = 2.0 * globals("np").attr("pi").cast<double>();
  return s;
}

std::vector<double> doubles(py::handle values) {
  std::vector<double> out;
  for (py::handle v : values) out.push_back(v.cast<double>());
  return out;
}

// Named here too, or the overload below would hide the one for the solver's vectors.
using vmp::solver::to_list;
py::list to_list(const std::vector<double>& values) {
  py::list out;
  for (double v : values) out.append(v);
  return out;
}

// Hands a partition's sums to the driver under the partition's index.
void report(py::handle acc, long index, const std::vector<double>& sums) {
  acc.attr("add")(py::make_tuple(py::make_tuple(index, to_list(sums))));
}

// A contiguous copy of a NumPy conversion of an Arrow array (nulls as NaN).
std::vector<double> arrow_doubles(py::handle array) {
  py::dict kw;
  kw["zero_copy_only"] = false;
  py::array_t<double, py::array::c_style | py::array::forcecast> a(
      vmp::call(array.attr("to_numpy"), py::tuple(), kw));
  return std::vector<double>(a.data(), a.data() + a.size());
}

// A RecordBatch of one binary column "b" holding `block`.
py::list block_batch(const std::vector<char>& block) {
  py::object pa = globals("pa");
  py::bytes data(block.data(), block.size());
  py::list values, columns, names;
  values.append(data);
  columns.append(pa.attr("array")(values, pa.attr("binary")()));
  names.append("b");
  py::dict kw;
  kw["names"] = names;
  py::list out;
  out.append(vmp::call(pa.attr("RecordBatch").attr("from_arrays"), py::make_tuple(columns), kw));
  return out;
}

long partition_id() {
  return globals("TaskContext").attr("get")().attr("partitionId")().cast<long>();
}

// The first pass over one partition (mapInArrow): Arrow batches of "r" and the protected array
// "A" in, one row holding the partition's block out.
py::list first_blocks(py::object acc, bool msp, long k, long holding, py::object batches) {
  if (k < 1 || (holding != 0 && holding != 1)) {
    vmp::raise_value_error("The fair-score fit's first pass needs a group count and a holding");
  }
  const StepSetting s = step_setting(msp, k);
  const long dim = dim_of(s);
  std::vector<double> r, entries;
  std::vector<bool> bad;
  for (py::handle batch : batches) {
    std::vector<double> rb = arrow_doubles(batch.attr("column")(0));
    py::object a = batch.attr("column")(1);
    py::array_t<std::int32_t, py::array::c_style | py::array::forcecast> offsets(
        a.attr("offsets").attr("to_numpy")());
    std::vector<double> values = arrow_doubles(a.attr("values"));
    const bool nulls = a.attr("null_count").cast<long>() > 0;
    // Validity as one array, read per row in C++.
    using Flags = py::array_t<bool, py::array::c_style | py::array::forcecast>;
    const Flags valid = nulls ? Flags(a.attr("is_valid")().attr("to_numpy")(false)) : Flags();
    const auto* off = offsets.data();
    const std::size_t rows = rb.size();
    if (static_cast<std::size_t>(offsets.size()) != rows + 1 ||
        (nulls && static_cast<std::size_t>(valid.size()) != rows)) {
      vmp::raise(PyExc_RuntimeError, "protected arrays whose offsets do not match their rows");
    }
    for (std::size_t i = 0; i < rows; ++i) {
      const long from = off[i], len = off[i + 1] - off[i];
      const bool is_valid = !nulls || valid.data()[i];
      const bool ok = is_valid && len == dim && from >= 0 &&
                      static_cast<std::size_t>(from + len) <= values.size();
      bad.push_back(!ok);
      for (long j = 0; j < dim; ++j) entries.push_back(ok ? values[from + j] : 0.0);
    }
    r.insert(r.end(), rb.begin(), rb.end());
  }
  std::vector<char> block;
  const std::vector<double> sums =
      write_first(r.data(), entries.data(), static_cast<std::int64_t>(r.size()), bad,
                  static_cast<Holding>(holding), s, &block);
  report(acc, partition_id(), sums);
  return block_batch(block);
}

// The first pass over one partition of group labels (mapInArrow): Arrow batches of "r" and the
// label "A" in, one row holding the partition's block out. The groups are numbered in sorted
// label order; the labels go to the driver with the sums.
py::list first_label_blocks(py::object acc, py::object batches) {
  const StepSetting s = step_setting(true, 1);
  std::vector<double> r;
  std::vector<std::int32_t> group;
  std::unordered_map<std::string, std::int32_t> number;
  py::list labels;
  for (py::handle batch : batches) {
    std::vector<double> rb = arrow_doubles(batch.attr("column")(0));
    py::object encoded = batch.attr("column")(1).attr("dictionary_encode")();
    py::object indices = encoded.attr("indices");
    if (indices.attr("null_count").cast<long>() > 0) {
      vmp::raise_value_error("The fair-score fit met a null group label");
    }
    std::vector<std::int32_t> renumber;
    for (py::handle label : encoded.attr("dictionary").attr("to_pylist")()) {
      const std::string key = label.cast<std::string>();
      auto found = number.find(key);
      if (found == number.end()) {
        found = number.emplace(key, static_cast<std::int32_t>(py::len(labels))).first;
        labels.append(label);
      }
      renumber.push_back(found->second);
    }
    py::array_t<std::int32_t, py::array::c_style | py::array::forcecast> at(
        indices.attr("to_numpy")());
    if (static_cast<std::size_t>(at.size()) != rb.size()) {
      vmp::raise(PyExc_RuntimeError, "group labels whose count does not match the scores");
    }
    for (py::ssize_t i = 0; i < at.size(); ++i) {
      const std::int32_t j = at.data()[i];
      group.push_back(j >= 0 && static_cast<std::size_t>(j) < renumber.size() ? renumber[j] : -1);
    }
    r.insert(r.end(), rb.begin(), rb.end());
  }
  // Renumbered in label order, not in the order met: the driver may read one attempt's labels
  // against the block of another attempt at this partition (speculative or retried), which met
  // the same rows in another order (rows after a shuffle have none).
  const std::map<std::string, std::int32_t> sorted(number.begin(), number.end());
  std::vector<std::int32_t> rank(sorted.size());
  py::list in_order;
  for (const auto& entry : sorted) {
    rank[static_cast<std::size_t>(entry.second)] = static_cast<std::int32_t>(py::len(in_order));
    in_order.append(labels[static_cast<std::size_t>(entry.second)]);
  }
  for (std::int32_t& g : group) {
    if (g >= 0) g = rank[static_cast<std::size_t>(g)];
  }
  std::vector<char> block;
  const GroupedSums sums =
      write_first_grouped(r.data(), group.data(), static_cast<std::int64_t>(r.size()),
                          static_cast<long>(py::len(in_order)), s, &block);
  acc.attr("add")(py::make_tuple(
      py::make_tuple(partition_id(), in_order, to_list(sums.groups), to_list(sums.overall))));
  return block_batch(block);
}

// One later step over one partition's blocks (mapPartitionsWithIndex, raw bytes in and out).
py::list step_blocks(py::object acc, bool msp, long k, py::object l, py::object shares, double pY,
                     py::object renumber, long index, py::object blocks) {
  if (k < 1) vmp::raise_value_error("The fair-score fit's step needs a group count");
  const StepSetting s = step_setting(msp, k);
  const std::vector<double> lv = doubles(l), sv = doubles(shares);
  const VectorXd lvec = Eigen::Map<const VectorXd>(lv.data(), lv.size());
  const VectorXd svec = Eigen::Map<const VectorXd>(sv.data(), sv.size());
  // The first step numbers the groups of blocks built from labels as all partitions do.
  std::vector<std::int32_t> numbers;
  const bool renumbering = !renumber.is_none();
  if (renumbering) {
    // A partition that gave no block has no numbering either.
    for (py::handle j : renumber.attr("get")(index, py::tuple())) {
      numbers.push_back(j.cast<std::int32_t>());
    }
  }
  py::list out;
  for (py::handle item : blocks) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(item.ptr(), &data, &size) != 0) throw py::error_already_set();
    // A buffer not aligned for doubles is read from an aligned copy.
    std::vector<double> aligned;
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(double) != 0) {
      aligned.resize(static_cast<std::size_t>(size) / sizeof(double) + 1);
      std::memcpy(aligned.data(), data, static_cast<std::size_t>(size));
      data = reinterpret_cast<char*>(aligned.data());
    }
    BlockView view;
    const std::string fault = read_block(data, static_cast<std::size_t>(size), &view);
    const bool sized = view.holding == Holding::groups || view.dim == dim_of(s);
    if (!fault.empty() || !sized || lvec.size() != dim_of(s) || svec.size() != dim_of(s)) {
      vmp::raise(PyExc_RuntimeError,
                 "The fair-score fit read " +
                     (fault.empty() ? std::string("a block of another size") : fault) +
                     " as its working state");
    }
    py::object next = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, size));
    if (!next) throw py::error_already_set();
    std::vector<double> sums;
    {
      py::gil_scoped_release unlocked;
      sums = write_step(view, lvec, svec, pY, s, PyBytes_AS_STRING(next.ptr()),
                        renumbering ? &numbers : nullptr);
    }
    report(acc, index, sums);
    out.append(next);
  }
  return out;
}

// Marks the blocks of `jrdd` (a JavaRDD) to be held once a job computes them.
void hold(vmp::solver::HeldStates& held, py::object jrdd) {
  py::object rdd = jrdd.attr("rdd")();
  held.add(rdd);
  rdd.attr("localCheckpoint")();
}

// What the last job's tasks reported, each partition once (a retried task reports again), in
// partition order, so the result does not depend on the order in which tasks finish; the
// accumulator is emptied.
std::map<long, py::tuple> reports(py::object acc) {
  std::map<long, py::tuple> parts;
  for (py::handle item : acc.attr("value")) {
    const long index = item[py::int_(0)].cast<long>();
    if (!parts.count(index)) parts[index] = py::reinterpret_borrow<py::tuple>(item);
  }
  acc.attr("value") = py::tuple();
  return parts;
}

// The partitions' sums of the last job, added up in partition order.
std::vector<double> collected_sums(py::object acc, std::size_t count) {
  std::vector<double> total(count, 0.0);
  for (const auto& part : reports(acc)) {
    const std::vector<double> sums = doubles(part.second[1]);
    if (sums.size() != count) {
      vmp::raise(PyExc_RuntimeError, "The fair-score fit got sums of another size from a task");
    }
    for (std::size_t j = 0; j < count; ++j) total[j] += sums[j];
  }
  return total;
}

py::object with_signature(py::object fn, const char* parameter) {
  py::object parameter_cls = globals("Parameter");
  py::object param = parameter_cls(parameter, parameter_cls.attr("POSITIONAL_OR_KEYWORD"));
  // Spark reads the signature of what mapInArrow runs; a C++ function has none of its own.
  fn.attr("__signature__") = globals("Signature")(py::make_tuple(param));
  return fn;
}

// What a first pass leaves: the held blocks, the sums that setup_from_sums reads (shares as
// sums) and, for blocks built from labels, each partition's numbering of its groups.
struct FirstPass {
  py::object jrdd;
  std::vector<double> sums;
  py::object renumber = py::none();
};

// Runs the first pass `fn` over `input` (columns "r" and "A") as one job that leaves its blocks
// held; returns the blocks as a JavaRDD of their bytes.
py::object build_blocks(vmp::solver::HeldStates& held, py::object sc, py::object input,
                        py::object fn) {
  py::object built = input.attr("mapInArrow")(with_signature(fn, "batches"), "b binary");
  py::object encoder = sc.attr("_jvm")
                           .attr("org")
                           .attr("apache")
                           .attr("spark")
                           .attr("sql")
                           .attr("Encoders")
                           .attr("BINARY")();
  py::object jrdd = built.attr("_jdf").attr("as")(encoder).attr("javaRDD")();
  hold(held, jrdd);
  jrdd.attr("count")();
  return jrdd;
}

py::object block_input(py::object frame, py::object r_name, py::object A_name) {
  return frame.attr("select")(vmp::spark_col(r_name).attr("cast")("double").attr("alias")("r"),
                              vmp::spark_col(A_name).attr("alias")("A"));
}

// The first pass over the protected array that format_A leaves (k groups).
FirstPass first_pass_on_entries(vmp::solver::HeldStates& held, py::object acc, py::object sc,
                                py::object frame, py::object r_name, py::object A_name, bool msp,
                                long k, Holding holding) {
  py::object fn = globals("partial")(globals("_shipped").attr("first_blocks"), acc, msp, k,
                                     static_cast<long>(holding));
  FirstPass out;
  out.jrdd = build_blocks(held, sc, block_input(frame, r_name, A_name), fn);
  out.sums = collected_sums(acc, setup_sum_count(msp, msp ? k : 2 * k));
  return out;
}

// The first pass over a column of string labels: learns the groups, in the string indexer's
// "alphabetAsc" order (by UTF-16 code units, as Java compares strings), into `groups`.
FirstPass first_pass_on_labels(vmp::solver::HeldStates& held, py::object acc, py::object sc,
                               py::object data, py::object r_name, py::object A_name, bool msp,
                               py::list* groups) {
  py::object fn = globals("partial")(globals("_shipped").attr("first_label_blocks"), acc);
  FirstPass out;
  out.jrdd = build_blocks(held, sc, block_input(data, r_name, A_name), fn);
  const std::map<long, py::tuple> parts = reports(acc);
  std::map<std::string, py::object> ordered;
  for (const auto& part : parts) {
    for (py::handle label : part.second[1]) {
      ordered.emplace(label.attr("encode")("utf-16-be", "surrogatepass").cast<std::string>(),
                      py::reinterpret_borrow<py::object>(label));
    }
  }
  std::map<std::string, long> position;
  for (const auto& entry : ordered) {
    position[entry.first] = static_cast<long>(py::len(*groups));
    groups->append(entry.second);
  }
  const long k = static_cast<long>(py::len(*groups));
  std::vector<double> group_sums(static_cast<std::size_t>(k) * kGroupStats, 0.0);
  std::vector<double> overall(kOverallStats, 0.0);
  py::dict renumber;
  for (const auto& part : parts) {
    py::list numbers;
    const std::vector<double> local = doubles(part.second[2]);
    const std::vector<double> all = doubles(part.second[3]);
    std::size_t j = 0;
    for (py::handle label : part.second[1]) {
      const long g =
          position[label.attr("encode")("utf-16-be", "surrogatepass").cast<std::string>()];
      numbers.append(g);
      for (std::size_t t = 0; t < kGroupStats; ++t) {
        group_sums[static_cast<std::size_t>(g) * kGroupStats + t] += local.at(j * kGroupStats + t);
      }
      ++j;
    }
    for (std::size_t t = 0; t < kOverallStats; ++t) overall[t] += all.at(t);
    renumber[py::int_(part.first)] = numbers;
  }
  out.renumber = renumber;
  if (k > 0) out.sums = group_setup_sums(group_sums, overall, msp, k);
  return out;
}

struct BlockSolve {
  VectorXd lambdat;
  long it = 0;
};

// The set-up from the first pass's sums, then the ADMM steps on the blocks. A group fault names
// the group by its label where `groups` holds them.
BlockSolve solve_on_blocks(vmp::solver::HeldStates& held, py::object acc, py::object sc,
                           FirstPass first, py::object r_name, py::object A_name, py::object groups,
                           bool msp, long k, py::object epsilon, py::object iterMax) {
  const long dim = msp ? k : 2 * k;
  std::vector<double> v = first.sums;
  // The first pass sums the shares; the set-up reads them as means.
  const double n = v[0];
  for (long j = 0; j < dim + (msp ? 0 : 1); ++j) v[3 + j] /= n;
  const Setup setup = setup_from_sums(v, msp, k);
  raise_setup_fault(setup.fault, setup.group, r_name, A_name, dim, setup.pY, groups);

  py::object partial = globals("partial");
  py::object raw = globals("NoOpSerializer")();
  py::object rdd_class = globals("RDD");
  py::object step_fn = globals("_shipped").attr("step_blocks");
  const py::list shares = to_list(setup.shares);
  const double lambda = (epsilon / py::float_(kRho)).cast<double>();
  py::object jrdd = first.jrdd;
  const AdmmResult result = admm(
      setup, lambda, kRho, kTolRel, kTolAbs, [&iterMax](long it) { return py::int_(it) < iterMax; },
      [&](const VectorXd& l, long it) {
        py::object renumber = it == 0 ? first.renumber : py::none();
        py::object blocks = rdd_class(jrdd, sc, raw);
        py::object next = blocks.attr("mapPartitionsWithIndex")(
            partial(step_fn, acc, msp, k, to_list(l), shares, setup.pY, renumber));
        next.attr("_jrdd_deserializer") = raw;
        jrdd = next.attr("_jrdd");
        hold(held, jrdd);
        jrdd.attr("count")();
        held.drop_superseded();
        const PassSums sums = pass_sums(collected_sums(acc, 2 * dim + 4), dim);
        if (!complete(sums, n)) refuse_missing_mu(r_name);
        return sums;
      });
  BlockSolve out;
  out.it = result.it;
  out.lambdat =
      msp ? lambdat_msp(result.l, setup.shares) : lambdat_meo(result.l, setup.shares, setup.pY);
  return out;
}

py::object fit(py::object self, py::object df, py::object r_name, py::object A_name) {
  py::object criteria = self.attr("criteria");
  py::list cols = output_columns(r_name, A_name, py::none());
  py::dict drop_kw;
  drop_kw["subset"] = vmp::column_refs(cols);
  py::object data = vmp::call(df.attr("select")(*vmp::column_refs(cols)).attr("na").attr("drop"),
                              py::tuple(), drop_kw);
  const std::string a_type = type_of(data, A_name);
  const bool vector_input = a_type.find("vector") != std::string::npos;
  const bool msp = criteria.equal(py::str("MSP"));
  py::object iterMax = self.attr("iterMax");
  py::object sc = data.attr("sparkSession").attr("sparkContext");
  // One accumulator per fit carries every pass's sums.
  py::object acc =
      sc.attr("accumulator")(py::tuple(), globals("AddingAccumulatorParam")(py::tuple()));
  py::object groups = py::none();
  vmp::solver::HeldStates held;
  long k = 0;
  FirstPass first;
  py::object A_formatted = A_name;
  if (!vector_input && !truthy(self.attr("Aprobabilistic")) && a_type == "string") {
    py::list labels;
    first = first_pass_on_labels(held, acc, sc, data, r_name, A_name, msp, &labels);
    groups = labels;
    k = static_cast<long>(py::len(labels));
  } else {
    py::tuple formatted =
        solver_fn("format_A")(data, A_name, self.attr("Aprobabilistic"), criteria);
    groups = groups_from_map(formatted[2], A_name);
    A_formatted = formatted[1];
    k = groups.is_none() ? 0 : static_cast<long>(py::len(groups));
    if (k < 1) k = index_of(solver_fn("compute_k")(formatted[0], formatted[1], criteria));
    if (k >= 1) {
      first = first_pass_on_entries(held, acc, sc, formatted[0], r_name, A_formatted, msp, k,
                                    groups.is_none() ? Holding::entries : Holding::groups);
    }
  }
  if (k < 1) {
    vmp::raise_value_error("The protected column " + vmp::str(A_name) +
                           " holds no group entries in its first row");
  }
  const BlockSolve result = solve_on_blocks(held, acc, sc, first, r_name, A_formatted, groups, msp,
                                            k, self.attr("epsilon"), iterMax);
  if (py::int_(result.it).equal(iterMax)) {
    py::print("Maximum number of iterations reached (" + vmp::str(iterMax) +
              "). Try increasing iterMax.");
  }
  py::setattr(self, "lambdat", to_list(result.lambdat));
  py::setattr(self, "n_iter", py::int_(result.it));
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
  auto col = [](py::handle name) { return vmp::spark_col(name); };
  py::object mu;
  if (criteria.equal(py::str("MSP"))) {
    mu = solver_fn("dot_product")(frame, formatted[1], lambdat, py::none(), true);
  } else {
    // mu = B . lambdat, B holding each row's weights (1 - r) A[i] and r A[i] of the pairs; built
    // as one expression, so a row without a group gives null instead of failing an assembler.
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
  py::object rescored =
      globals("F")
          .attr("when")(col(py::str(kMu)).attr("isNull")(), globals("F").attr("lit")(py::none()))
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
  return vmp::number_result(PyObject_RichCompare(scores.ptr(), py::float_(c).ptr(), Py_GT))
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
  py::object hit =
      globals("F").attr("when")(pred.attr("__eq__")(label), 1.0).attr("otherwise")(0.0);
  py::object acc = frame.attr("select")(globals("F").attr("avg")(hit)).attr("head")()[py::int_(0)];
  return acc.is_none() ? py::float_(std::numeric_limits<double>::quiet_NaN()) : py::float_(acc);
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "F", "pyspark.sql.functions");
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_module(m, "pa", "pyarrow");
  vmp::bind_names(m, "functools", {"partial"});
  vmp::bind_names(m, "inspect", {"Parameter", "Signature"});
  vmp::bind_names(m, "numbers", {"Real"});
  vmp::bind_names(m, "pyspark", {"TaskContext"});
  vmp::bind_names(m, "pyspark.accumulators", {"AddingAccumulatorParam"});
  vmp::bind_names(m, "pyspark.rdd", {"RDD"});
  vmp::bind_names(m, "pyspark.serializers", {"NoOpSerializer"});
  vmp::bind_names(
      m, "brevic_spark_toolkit.fairness.algorithms.postprocessing.fair_score_transformer_helpers",
      {"rescore_solver"});
}

void define_transformer(py::module_& m) {
  // Spark pickles the first pass and the steps by reference.
  py::module_ shipped = vmp::shipped_functions(m);
  shipped.def("first_blocks", &first_blocks, py::arg("acc"), py::arg("msp"), py::arg("k"),
              py::arg("holding"), py::arg("batches"));
  shipped.def("first_label_blocks", &first_label_blocks, py::arg("acc"), py::arg("batches"));
  shipped.def("step_blocks", &step_blocks, py::arg("acc"), py::arg("msp"), py::arg("k"),
              py::arg("l"), py::arg("shares"), py::arg("pY"), py::arg("renumber"), py::arg("index"),
              py::arg("blocks"));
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

}  // namespace
}  // namespace solver
}  // namespace vmp

PYBIND11_MODULE(fair_score_transformer, m) {
  vmp::solver::globals.bind(m);
  vmp::solver::bind_imports(m);
  vmp::solver::define_transformer(m);
}
