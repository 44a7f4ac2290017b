// The pertinence search: pertinent positives and negatives of one record by a gradient-free,
// momentum-accelerated shrinkage-thresholding method over categories encoded as reals.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "vmp/contrastive/kernels.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace ck = vmp::contrastive;

namespace {

// Lookups such as globals("np"), globals("rankdata") and globals("get_arg_max") resolve names that
// the module init binds.
vmp::ModuleGlobals globals;

using FloatArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// ---------------------------------------------------------------------------------------
// NumPy access

// NumPy's functions that the hot loops call, looked up once.
struct NumpyFunctions {
  py::object asarray, log;
};
// Cached once per process behind a GIL-safe call-once, so hot loops skip two attribute lookups on
// every call.
const NumpyFunctions& numpy() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NumpyFunctions> storage;
  return storage
      .call_once_and_store_result(
          [] { return NumpyFunctions{globals("np").attr("asarray"), globals("np").attr("log")}; })
      .get_stored();
}

// A C-contiguous float64 array of `value` (a copy only where NumPy needs one); a value that
// NumPy cannot convert fails with NumPy's own error.
FloatArray as_floats(py::handle value) {
  // ensure converts what it can without raising; on failure it yields an empty handle with the
  // error cleared, so asarray runs to raise NumPy's own error, and the ValueError covers a result
  // that still cannot be held.
  FloatArray out = FloatArray::ensure(value);
  if (out) return out;
  out = FloatArray::ensure(numpy().asarray(value, py::arg("dtype") = "float64"));
  if (!out) vmp::raise_value_error("values cannot be held as 64-bit floats");
  return out;
}

// The 1×n array is left uninitialised; every caller writes all n cells.
FloatArray new_row(py::ssize_t n) { return FloatArray(std::vector<py::ssize_t>{1, n}); }

// `numpy.resize(value, (1, n))`.
py::object resize_row(py::handle value, py::handle n) {
  // resize repeats the cells cyclically or drops the surplus, so any input yields a 1×n row; an
  // empty input gives zeros.
  return globals("np").attr("resize")(value, py::make_tuple(1, n));
}

// Natural logarithms as NumPy computes them (its vectorised log differs from libm's in the
// last place), all in one call.
std::vector<double> numpy_log(const std::vector<double>& values) {
  // One vectorised np.log call for all values, so the results match NumPy's log exactly; a 0 input
  // gives -inf.
  FloatArray in(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), in.mutable_data());
  FloatArray out = as_floats(numpy().log(in));
  return std::vector<double>(out.data(), out.data() + out.size());
}

// Euclidean norm as `numpy.linalg.norm` computes it: BLAS dot of the flattened cells.
double euclidean_norm(const FloatArray& values) {
  // Arrays that are not 1-D are flattened first, so a 1×n row and an n-vector give the same norm,
  // e.g. [[3, 4]] gives 5.
  FloatArray flat = values.ndim() == 1 ? values : as_floats(values.attr("reshape")(-1));
  return std::sqrt(py::float_(flat.attr("dot")(flat)).cast<double>());
}

// `first, second = value`, with Python's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
  // Stops at the third item, so long or endless iterables fail without being consumed any further.
  std::vector<py::object> items;
  for (py::handle item : value) {
    items.push_back(py::reinterpret_borrow<py::object>(item));
    if (items.size() > 2) vmp::raise_value_error("too many values to unpack (expected 2)");
  }
  if (items.size() < 2)
    vmp::raise_value_error("not enough values to unpack (expected 2, got " +
                           std::to_string(items.size()) + ")");
  return {items[0], items[1]};
}

// A column position of a NumPy axis of `size`, negative from the end, with NumPy's error.
py::ssize_t axis_index(py::handle index, py::ssize_t size, int axis) {
  // Non-integers fail in PyNumber_Index, and a value too large for ssize_t raises IndexError.
  // Example: size 4, index -1 gives 3, index 4 raises IndexError.
  py::ssize_t i = PyNumber_AsSsize_t(
      py::reinterpret_steal<py::object>(PyNumber_Index(index.ptr())).ptr(), PyExc_IndexError);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (i < -size || i >= size)
    vmp::raise(PyExc_IndexError, "index " + std::to_string(i) + " is out of bounds for axis " +
                                     std::to_string(axis) + " with size " + std::to_string(size));
  return i < 0 ? i + size : i;
}

// A 2-D array of Python objects, one row per list of `rows`.
py::array object_rows(const std::vector<py::list>& rows, py::ssize_t width) {
  py::array out(py::dtype("O"),
                std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size()), width});
  // Each cell takes a new reference to its object and drops whatever the fresh array held (null or
  // None), so the array owns its cells.
  auto** cells = static_cast<PyObject**>(out.mutable_data());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Every row must have exactly `width` cells.
    if (vmp::length(rows[r]) != width) vmp::raise_value_error("decoded rows differ in length");
    for (py::ssize_t c = 0; c < width; ++c) {
      PyObject* cell = rows[r][c].ptr();
      Py_INCREF(cell);
      Py_XDECREF(cells[r * width + c]);
      cells[r * width + c] = cell;
    }
  }
  return out;
}

// Largest value as NumPy's max takes it: a NaN anywhere wins.
double nan_max(const double* values, py::ssize_t n) {
  // Reads values[0], so n must be at least 1; the first NaN met is returned at once.
  double best = values[0];
  for (py::ssize_t i = 0; i < n; ++i) {
    if (std::isnan(values[i])) return values[i];
    if (values[i] > best) best = values[i];
  }
  return best;
}

// Class probabilities of one scored batch: a float matrix, one row per scored row.
struct Probabilities {
  FloatArray values;
  py::ssize_t rows = 0, classes = 0;
  // Any array-like is converted to float64; a result that is not 2-D is refused, so a single row
  // must arrive as 1×k.
  explicit Probabilities(py::handle probs) : values(as_floats(probs)) {
    if (values.ndim() != 2)
      vmp::raise_value_error("class probabilities must have one row per scored row");
    rows = values.shape(0);
    classes = values.shape(1);
  }
  const double* row(py::ssize_t r) const { return values.data() + r * classes; }
  // Largest probability of a row other than the target class (the target cleared to 0).
  double best_other(py::ssize_t r, py::ssize_t target) const {
    // Example: [0.2, 0.5, 0.3] with target 1 becomes [0.2, 0, 0.3], giving 0.3; the caller's
    // target must already be in range.
    std::vector<double> cleared(row(r), row(r) + classes);
    cleared[target] = 0.0;
    return nan_max(cleared.data(), classes);
  }
};

// ---------------------------------------------------------------------------------------
// Module functions: the category-to-real lookup, spreads, numeric columns, arg-max

py::dict categorical_to_real(py::object columns, py::object column_counts) {
  // Maps each category to |count − max count| / (max count − 1), so the most frequent category
  // gets 0 and a category seen once gets 1. Example: counts {a: 10, b: 4, c: 1} give a 0.0, b
  // 0.667, c 1.0. With plain Python counts, a largest count of 1 divides by zero and raises
  // ZeroDivisionError.
  py::dict lookup;
  py::object builtin_max = vmp::builtin("max");
  for (py::handle column : columns) {
    py::object counts = column_counts[column];
    py::object max_value = builtin_max(counts.attr("values")());
    py::object divisor = max_value - py::float_(1.0);
    py::dict new_counts;
    for (py::handle item : counts.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      py::object distance = py::reinterpret_steal<py::object>(
          PyNumber_Absolute((py::object(pair[1]) - max_value).ptr()));
      if (!distance) throw py::error_already_set();
      new_counts[pair[0]] = distance / divisor;
    }
    lookup[column] = new_counts;
  }
  return lookup;
}

py::object compute_sd_counts(py::object sd, py::object columns, py::object column_counts,
                             py::object cat_var_lookup) {
  // Replaces sd[column] for each categorical column with ck::categorical_spread of its counts and
  // their reals, mutating the passed object, which is also returned.
  for (py::handle column : columns) {
    py::object counts = column_counts[column];
    py::object reals = cat_var_lookup[column];
    std::vector<double> n, r;
    for (py::handle item : counts.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      n.push_back(py::float_(pair[1]).cast<double>());
      r.push_back(py::float_(reals[pair[0]]).cast<double>());
    }
    // An empty count table raises ZeroDivisionError before the kernel sees empty vectors.
    if (n.empty()) vmp::raise(PyExc_ZeroDivisionError, "division by zero");
    sd[column] = py::float_(ck::categorical_spread(n, r));
  }
  return sd;
}

py::list compute_numeric_columns(py::object base_value, py::object categorical_columns) {
  py::list numeric;
  // Categorical columns are positions here; every other position 0..len−1 is numeric. Example: 4
  // cells with categorical {1, 3} give [0, 2].
  const py::ssize_t n = vmp::length(base_value);
  for (py::ssize_t i = 0; i < n; ++i)
    if (!vmp::contains(categorical_columns, py::int_(i))) numeric.append(py::int_(i));
  return numeric;
}

py::list get_arg_max(py::object probabilities) {
  Probabilities probs(probabilities);
  py::list arg_max;
  for (py::ssize_t r = 0; r < probs.rows; ++r) {
    // The empty-class check fires only when there is a row; zero rows give an empty list.
    if (probs.classes == 0) vmp::raise_value_error("attempt to get argmax of an empty sequence");
    arg_max.append(py::int_(ck::arg_max(probs.row(r), probs.classes)));
  }
  return arg_max;
}

// ---------------------------------------------------------------------------------------
// Row encoding

// The decoding tables of one object: the reals and categories of each categorical column.
struct Decoder {
  // A snapshot of cat_var_lookup and numeric_columns, so one Decoder serves a whole batch; keys
  // and reals are parallel, in the lookup's iteration order.
  struct Column {
    py::object position;
    std::vector<double> reals;
    std::vector<py::object> keys;
  };
  std::vector<Column> categorical;
  std::vector<py::object> numeric;

  explicit Decoder(py::handle self) {
    py::object lookup = self.attr("cat_var_lookup");
    for (py::handle column : self.attr("categorical_columns")) {
      Column c{py::reinterpret_borrow<py::object>(column), {}, {}};
      for (py::handle item : lookup[column].attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        c.keys.push_back(pair[0]);
        c.reals.push_back(py::float_(pair[1]).cast<double>());
      }
      categorical.push_back(std::move(c));
    }
    for (py::handle column : self.attr("numeric_columns"))
      numeric.push_back(py::reinterpret_borrow<py::object>(column));
  }

  // Raw cells of one point of `n` reals: the nearest category, the value itself, or None.
  py::list decode(const double* point, py::ssize_t n) const {
    py::list cells(n);
    // Positions that are neither categorical nor numeric stay None.
    for (py::ssize_t i = 0; i < n; ++i) cells[i] = py::none();
    for (const Column& c : categorical) {
      py::ssize_t at = axis_index(c.position, n, 0);
      if (c.keys.empty()) vmp::raise_value_error("attempt to get argmin of an empty sequence");
      // The real is mapped back to a category by ck::nearest_index over the column's reals; with
      // reals a 0.0, b 0.667, c 1.0, a value of 0.8 lies nearest 0.667 and decodes to b.
      cells[at] = c.keys[ck::nearest_index(c.reals, point[at])];
    }
    for (const py::object& column : numeric) {
      py::ssize_t at = axis_index(column, n, 0);
      // Numeric cells come back as Python floats, even where the record held ints.
      cells[at] = py::float_(point[at]);
    }
    return cells;
  }
};

py::object convert_to_numeric(py::object self, py::object test) {
  // On a contiguous array ravel returns a view, so the caller's array also receives the reals;
  // explain passes a freshly resized row.
  py::object flat = globals("np").attr("ravel")(test);
  py::object lookup = self.attr("cat_var_lookup");
  for (py::handle column : self.attr("categorical_columns"))
    flat[column] = lookup[column][flat[column]];
  return flat.attr("astype")("float64");
}

py::list convert_from_numeric(py::object self, py::object test) {
  FloatArray point = as_floats(test);
  // Any shape is read as its flat cells.
  return Decoder(self).decode(point.data(), point.size());
}

// ---------------------------------------------------------------------------------------
// Operators

double elasticnet_norm_of(const FloatArray& x, double beta) {
  // L2 over all cells plus beta times L1, where L1 is the absolute sum of a vector or the largest
  // absolute column sum of a matrix. Example: [3, −4] with beta 0.1 gives 5 + 0.7 = 5.7; [[3, −4]]
  // gives 5 + 0.4 = 5.4.
  double l1 = 0;
  if (x.ndim() == 1) {
    std::vector<double> absolute(x.size());
    for (py::ssize_t i = 0; i < x.size(); ++i) absolute[i] = std::fabs(x.data()[i]);
    l1 = ck::pairwise_sum(absolute.data(), absolute.size());
  } else if (x.ndim() == 2) {
    // Largest column sum of absolute values; one row, as the searches pass, is the largest entry.
    const py::ssize_t rows = x.shape(0), cols = x.shape(1);
    if (rows == 0 || cols == 0)
      vmp::raise_value_error(
          "zero-size array to reduction operation maximum which has no identity");
    std::vector<double> column(rows), sums(cols);
    for (py::ssize_t c = 0; c < cols; ++c) {
      // A single column is summed pairwise and several columns row by row, the same split as the
      // axis-0 sum in gradient_estimation.
      if (cols == 1) {
        for (py::ssize_t r = 0; r < rows; ++r) column[r] = std::fabs(x.data()[r]);
        sums[c] = ck::pairwise_sum(column.data(), rows);
      } else {
        sums[c] = std::fabs(x.data()[c]);
        for (py::ssize_t r = 1; r < rows; ++r) sums[c] += std::fabs(x.data()[r * cols + c]);
      }
    }
    l1 = nan_max(sums.data(), cols);
  } else {
    vmp::raise_value_error("Improper number of dimensions to norm.");
  }
  return euclidean_norm(x) + beta * l1;
}

double elasticnet_norm(py::object self, py::object x) {
  return elasticnet_norm_of(as_floats(x), py::float_(self.attr("beta")).cast<double>());
}

// The base values laid out over `n` cells, cyclically (NumPy's resize).
std::vector<double> base_values(py::handle self, py::ssize_t n) {
  // Example: base [1, 2] over 5 cells gives [1, 2, 1, 2, 1]; an empty base gives zeros.
  FloatArray base = as_floats(self.attr("base_value"));
  std::vector<double> out(n, 0.0);
  if (base.size() == 0) return out;
  for (py::ssize_t i = 0; i < n; ++i) out[i] = base.data()[i % base.size()];
  return out;
}

void check_same_size(py::ssize_t expected, py::ssize_t got, const char* what) {
  if (expected != got)
    vmp::raise_value_error(std::string("operands could not be broadcast together: ") + what +
                           " has " + std::to_string(got) + " values, expected " +
                           std::to_string(expected));
}

FloatArray ista_of(py::handle self, const FloatArray& input) {
  std::vector<double> base = base_values(self, input.size());
  FloatArray base_array = as_floats(self.attr("base_value"));
  // The check demands exactly one base cell per input cell, so the cyclic layout never repeats
  // here.
  check_same_size(input.size(), base_array.size(), "base_value");
  FloatArray out(std::vector<py::ssize_t>(input.shape(), input.shape() + input.ndim()));
  // ck::ista gets the base and beta and writes the thresholded cells into `out`, which keeps the
  // input's shape.
  ck::ista(input.data(), base.data(), py::float_(self.attr("beta")).cast<double>(),
           out.mutable_data(), input.size());
  return out;
}

py::object ista(py::object self, py::object input) { return ista_of(self, as_floats(input)); }

// A bound attribute laid over `n` cells; empty when the object lacks it.
std::vector<double> optional_bound(py::handle self, const char* name, py::ssize_t n) {
  // A missing LB or UB yields an empty vector, which is passed to the kernel as a null bound.
  if (!py::hasattr(self, name)) return {};
  FloatArray bound = as_floats(self.attr(name));
  // A single bound value applies to every cell.
  if (bound.size() == 1) return std::vector<double>(n, bound.data()[0]);
  check_same_size(n, bound.size(), name);
  return std::vector<double>(bound.data(), bound.data() + n);
}

py::object projection_operator(py::object self, py::object x, py::object delta, py::object mode) {
  FloatArray record = as_floats(x);
  const py::ssize_t n = record.size();
  // Modes other than "pp" and "pn" return delta as it came.
  const bool positive = mode.equal(py::str("pp"));
  const bool negative = !positive && mode.equal(py::str("pn"));
  if (!positive && !negative) return delta;
  std::vector<double> base = base_values(self, n);
  // In place when `delta` is a float64 array; otherwise projected on a copy and written back.
  bool in_place = FloatArray::check_(delta) && py::array(delta).writeable() &&
                  (py::array(delta).flags() & py::array::c_style);
  // in_place holds only for a writeable, C-contiguous float64 array, whose buffer is projected
  // directly; anything else is projected on a converted array.
  FloatArray work = in_place ? py::reinterpret_borrow<FloatArray>(delta) : as_floats(delta);
  // A converted array that does not own its data may share memory with delta, so it is copied
  // before being written.
  if (!in_place && !work.owndata()) work = FloatArray::ensure(work.attr("copy")());
  check_same_size(n, work.size(), "delta");
  if (positive) {
    ck::project_positive(record.data(), base.data(), work.mutable_data(), n);
  } else {
    std::vector<double> lower = optional_bound(self, "LB", n),
                        upper = optional_bound(self, "UB", n);
    ck::project_negative(record.data(), base.data(), lower.empty() ? nullptr : lower.data(),
                         upper.empty() ? nullptr : upper.data(), work.mutable_data(), n);
  }
  // The projected copy is written back into delta in delta's own shape, so delta must accept an
  // Ellipsis assignment; either way the caller's own object is returned.
  if (!in_place) delta[py::ellipsis()] = work.attr("reshape")(delta.attr("shape"));
  return delta;
}

// Decodes points of `n` reals and scores them with one `predict` call; the probabilities.
py::object score_points(py::handle self, const double* points, py::ssize_t count, py::ssize_t n) {
  // The Decoder is built once per batch; all points are decoded to raw cells and scored in a
  // single predict call, whose labels are dropped.
  Decoder decoder(self);
  std::vector<py::list> rows;
  rows.reserve(count);
  for (py::ssize_t p = 0; p < count; ++p) rows.push_back(decoder.decode(points + p * n, n));
  return unpack_pair(self.attr("model").attr("predict")(object_rows(rows, n))).first;
}

// Points as rows of equal numbers of reals: the rows of an array or the arrays of a sequence.
struct PointRows {
  std::vector<double> cells;
  py::ssize_t count = 0, width = 0;
};

PointRows point_rows(py::handle points, const char* what) {
  PointRows rows;
  // For an array of one or more dimensions, rows are its first axis and each row is everything
  // else flattened, so a 2×3 array gives 2 rows of 3.
  if (py::isinstance<py::array>(points) && py::array::ensure(points).ndim() >= 1) {
    FloatArray all = as_floats(points);
    rows.count = all.shape(0);
    rows.width = rows.count ? all.size() / rows.count : 0;
    rows.cells.assign(all.data(), all.data() + all.size());
    return rows;
  }
  // For any other iterable, each item is flattened into one row, and every row must match the
  // first row's width; an empty iterable gives zero rows.
  for (py::handle point : points) {
    FloatArray p = as_floats(point);
    if (rows.count > 0) check_same_size(rows.width, p.size(), what);
    rows.width = p.size();
    rows.cells.insert(rows.cells.end(), p.data(), p.data() + p.size());
    ++rows.count;
  }
  return rows;
}

py::object predict_points(py::object self, py::object data) {
  PointRows points = point_rows(data, "a point");
  return score_points(self, points.cells.data(), points.count, points.width);
}

py::tuple feature_importance(py::object self, py::object x, py::object ref_data) {
  // Each cell's importance is |x − ref| / sd, or 0 where sd is 0; all three must have the same
  // number of cells.
  FloatArray point = as_floats(x), reference = as_floats(ref_data), sd = as_floats(self.attr("sd"));
  const py::ssize_t n = point.size();
  check_same_size(n, reference.size(), "ref_data");
  check_same_size(n, sd.size(), "sd");
  FloatArray importance(n);
  double* imp = importance.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) {
    const double diff = std::fabs(point.data()[i] - reference.data()[i]);
    imp[i] = sd.data()[i] != 0 ? diff / sd.data()[i] : 0.0;
  }
  const double total = ck::pairwise_sum(imp, n);
  py::object ranks = py::none();
  // Ranks are dense and go by descending share, so the largest importance is rank 1 and ties share
  // a rank. Example: importances [2, 0, 2, 1] (total 5) give ranks [1, 3, 1, 2]. When the total is
  // zero the ranks are None.
  if (total != 0) {
    FloatArray negative_scaled(n);
    for (py::ssize_t i = 0; i < n; ++i) negative_scaled.mutable_data()[i] = -(imp[i] / total);
    ranks = globals("rankdata")(negative_scaled, py::arg("method") = "dense");
  }
  return py::make_tuple(importance, ranks);
}

// ---------------------------------------------------------------------------------------
// Loss and gradient estimate

FloatArray losses(py::handle self, const std::vector<double>& candidates, py::ssize_t count,
                  py::ssize_t width, const Probabilities& probs, py::handle mode,
                  py::handle target_label, double weight, py::handle orig_data) {
  check_same_size(count, probs.rows, "x_probs");
  // The target is a column of the probability matrix; negative positions count from the end.
  const py::ssize_t target = axis_index(target_label, probs.classes, 1);
  const bool positive = py::reinterpret_borrow<py::object>(mode).equal(py::str("pp"));
  std::vector<double> shifted(2 * count);
  for (py::ssize_t r = 0; r < count; ++r) {
    // Both logs come from one np.log call over 2·count values, the best other class first and the
    // target second, each shifted by 1e-10 so a zero probability stays finite.
    shifted[r] = probs.best_other(r, target) + 1e-10;
    shifted[count + r] = probs.row(r)[target] + 1e-10;
  }
  std::vector<double> logs = numpy_log(shifted);
  const double kappa = py::float_(self.attr("kappa")).cast<double>();
  // pp measures the distance to the base value, pn the distance to the original record.
  FloatArray reference = positive ? as_floats(self.attr("base_value")) : as_floats(orig_data);
  FloatArray out(count);
  std::vector<double> squares(width);
  for (py::ssize_t r = 0; r < count; ++r) {
    // The pp margin is ln(other) − ln(target) and the pn margin the reverse, then floored at
    // −kappa. Example for pp with target 0.8, other 0.2 and kappa 1: ln 0.2 − ln 0.8 ≈ −1.386 is
    // floored to −1, so with weight 100 the loss is −100 plus the squared distance.
    double margin = positive ? logs[r] - logs[count + r] : logs[count + r] - logs[r];
    // np.maximum: a NaN on either side wins.
    if (std::isnan(kappa) || (!std::isnan(margin) && margin < -kappa)) margin = -kappa;
    const double* candidate = candidates.data() + r * width;
    // A candidate or reference of one value broadcasts over the other, as NumPy subtracts.
    const py::ssize_t cells = std::max(width, reference.size());
    // Cells broadcast as NumPy subtraction does: a side of one value repeats over the other, and
    // otherwise the sizes must match.
    if (width != cells && width != 1) check_same_size(reference.size(), width, "a candidate");
    if (reference.size() != cells && reference.size() != 1)
      check_same_size(width, reference.size(), "the reference");
    if (width == 0 || reference.size() == 0)
      check_same_size(width, reference.size(), "the reference");
    squares.resize(cells);
    for (py::ssize_t i = 0; i < cells; ++i) {
      const double diff =
          candidate[width == 1 ? 0 : i] - reference.data()[reference.size() == 1 ? 0 : i];
      squares[i] = diff * diff;
    }
    // The loss is weight × margin plus the squared Euclidean distance to the reference.
    out.mutable_data()[r] = weight * margin + ck::pairwise_sum(squares.data(), cells);
  }
  return out;
}

py::object model_evaluation(py::object self, py::object x, py::object x_probs, py::object mode,
                            py::object target_label, py::object weight, py::object orig_data) {
  PointRows candidates = point_rows(x, "a candidate");
  return losses(self, candidates.cells, candidates.count, candidates.width, Probabilities(x_probs),
                mode, target_label, py::float_(weight).cast<double>(), orig_data);
}

py::object gradient_estimation(py::object self, py::object mu, py::object x, py::object d,
                               py::object mode, py::object target_label, py::object weight,
                               py::object orig_data) {
  const double step = py::float_(mu).cast<double>();
  // q probes per estimate; fewer than one is refused.
  const py::ssize_t q = py::int_(self.attr("q")).cast<py::ssize_t>();
  const py::ssize_t dims = py::int_(d).cast<py::ssize_t>();
  if (q < 1) vmp::raise_value_error("q must be at least 1");
  FloatArray point = as_floats(x);
  const py::ssize_t n = point.size();
  py::object normal = self.attr("random_state").attr("normal");

  // Row 0 is the point itself, rows 1..q its probes along unit directions.
  FloatArray points(std::vector<py::ssize_t>{q + 1, n});
  double* cells = points.mutable_data();
  std::copy(point.data(), point.data() + n, cells);
  std::vector<double> directions(q * dims);
  for (py::ssize_t j = 0; j < q; ++j) {
    // Each probe draws a fresh normal vector (scale 10) from the instance's random_state and
    // scales it to unit length, so each estimate consumes q draws and later results depend on how
    // many estimates ran before.
    FloatArray u = as_floats(normal(0, 10, d));
    check_same_size(dims, u.size(), "a random direction");
    const double norm = euclidean_norm(u);
    double* dir = directions.data() + j * dims;
    for (py::ssize_t k = 0; k < dims; ++k) dir[k] = u.data()[k] / norm;
    double* probe = cells + (j + 1) * n;
    // Directions have dims cells; over more record cells they repeat cyclically, and with dims 0
    // the probes equal the point.
    for (py::ssize_t k = 0; k < n; ++k)
      probe[k] = point.data()[k] + step * (dims ? dir[k % dims] : 0.0);
  }
  // One predict_points call through the instance scores the point and all q probes; row 0 belongs
  // to x and rows 1..q to the probes.
  py::object probabilities = self.attr("predict_points")(points);
  py::object numpy_probs = numpy().asarray(probabilities);
  py::object x_probs = numpy_probs[py::slice(0, 1, 1)];
  py::object probe_probs = numpy_probs[py::slice(1, q + 1, 1)];
  py::object probes = points[py::slice(1, q + 1, 1)];
  // The probe losses are computed before the loss at x, both through the instance's
  // model_evaluation.
  FloatArray f_tmp = as_floats(
      self.attr("model_evaluation")(probes, probe_probs, mode, target_label, weight, orig_data));
  FloatArray f_0 =
      as_floats(self.attr("model_evaluation")(x, x_probs, mode, target_label, weight, orig_data));
  check_same_size(q, f_tmp.size(), "the probe losses");
  check_same_size(1, f_0.size(), "the loss of x");

  // Column sums of the scaled directions, summed as NumPy sums axis 0.
  std::vector<double> scaled(q * dims);
  // g_k = dims/q · Σ_j (f_j − f_0) · u_jk / mu. Example: q 2, dims 2, mu 0.5, f_0 1, f_1 2, f_2
  // 0.5, u_1 (1, 0), u_2 (0, 1) give scaled rows (2, 0) and (0, −1), sums (2, −1) and an estimate
  // of (2, −1).
  for (py::ssize_t j = 0; j < q; ++j)
    for (py::ssize_t k = 0; k < dims; ++k)
      scaled[j * dims + k] = ((f_tmp.data()[j] - f_0.data()[0]) * directions[j * dims + k]) / step;
  FloatArray estimate(dims);
  for (py::ssize_t k = 0; k < dims; ++k) {
    double sum;
    if (dims == 1) {
      sum = ck::pairwise_sum(scaled.data(), q);
    } else {
      sum = scaled[k];
      for (py::ssize_t j = 1; j < q; ++j) sum += scaled[j * dims + k];
    }
    estimate.mutable_data()[k] = (static_cast<double>(dims) * sum) / static_cast<double>(q);
  }
  return estimate;
}

// ---------------------------------------------------------------------------------------
// The two searches

// Margin of a scored candidate: ln(target) - ln(best other), 1e-10 inside both.
struct Scored {
  // probs is the model's raw answer, candidate_class its argmax and top its largest probability.
  py::object probs, candidate_class;
  double top = 0, margin = 0;
};

Scored score_candidate(py::handle self, const FloatArray& candidate, py::handle target_label) {
  // Decoded through the instance's convert_from_numeric and scored as a one-row object matrix.
  py::list decoded = self.attr("convert_from_numeric")(candidate);
  py::object row = object_rows({decoded}, vmp::length(decoded));
  Scored s;
  s.probs = unpack_pair(self.attr("model").attr("predict")(row)).first;
  Probabilities probs(s.probs);
  if (probs.rows < 1)
    vmp::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
  // The margin uses the search's target column even when another class has won.
  const py::ssize_t target = axis_index(target_label, probs.classes, 1);
  // candidate_class comes from the module's get_arg_max on row 0.
  s.candidate_class = globals("get_arg_max")(s.probs)[py::int_(0)];
  s.top = nan_max(probs.row(0), probs.classes);
  std::vector<double> logs =
      numpy_log({probs.row(0)[target] + 1e-10, probs.best_other(0, target) + 1e-10});
  s.margin = logs[0] - logs[1];
  return s;
}

py::object progress(py::handle self, py::handle max_iter) {
  // The progress bar is shown only while self.debug is truthy; __init__ defaults it to True.
  py::object range = vmp::builtin("range")(max_iter);
  return globals("tqdm")(range, py::arg("disable") = !vmp::truthy(self.attr("debug")));
}

// The settings that a search reads from its object once.
struct SearchSettings {
  // Read once at the start of a search, so changing these attributes mid-search does not affect
  // it.
  double lr, kappa;
  py::object max_iter, mu, d, weight;
  explicit SearchSettings(py::handle self)
      : lr(py::float_(self.attr("lr")).cast<double>()),
        kappa(py::float_(self.attr("kappa")).cast<double>()),
        max_iter(self.attr("max_iter")),
        mu(self.attr("mu")),
        d(self.attr("data_size")),
        weight(self.attr("init_const")) {}
  // lr * (1 - i / max_iter) ** 0.5, as Python evaluates it.
  double step_size(long long i) const {
    // Example with lr 0.01 and max_iter 50: i 0 gives 0.01, i 25 about 0.00707 and i 49 about
    // 0.00141.
    return lr * std::pow(1.0 - static_cast<double>(i) / py::float_(max_iter).cast<double>(), 0.5);
  }
};

FloatArray reshaped_base(py::handle self, py::handle d) {
  // base_value must have data_size cells to reshape to 1 × data_size.
  return as_floats(self.attr("base_value").attr("reshape")(py::make_tuple(1, d)));
}

py::object first_of_pair(py::object pair) { return unpack_pair(pair).first; }

// `values.tolist()` where it has one (a NumPy array: lists of Python numbers), else a list.
py::object plain_list(py::object values) {
  return py::hasattr(values, "tolist") ? values.attr("tolist")() : py::list(values);
}

// One search of either kind over one record: the steps that both searches share.
struct Search {
  py::object self, test_data, target_label;
  const char* mode;
  SearchSettings s;
  FloatArray record;
  py::ssize_t n;
  FloatArray start;

  Search(py::object self_, py::object test_data_, py::object target_label_, const char* mode_)
      : self(self_),
        test_data(test_data_),
        target_label(target_label_),
        mode(mode_),
        s(self_),
        record(as_floats(test_data_)),
        n(record.size()),
        start(reshaped_base(self_, s.d)) {
    // The record and the base must have the same number of cells.
    check_same_size(n, start.size(), "base_value");
  }

  double norm(py::handle x) const {
    // Computed by the instance's elasticnet_norm, so both searches compare norms the same way.
    return py::float_(self.attr("elasticnet_norm")(x)).cast<double>();
  }

  FloatArray checked(py::object values, const char* what) const {
    FloatArray out = as_floats(values);
    check_same_size(n, out.size(), what);
    return out;
  }

  // One iteration from the extrapolated point `y`: the gradient estimated at `at`, a step of
  // the iteration's size, thresholding of the step minus `offset` (none: nothing subtracted),
  // the projection, and the next extrapolated point. Returns the new iterate; `y` is updated.
  FloatArray advance(long long i, FloatArray& y, const FloatArray& previous, const FloatArray& at,
                     const std::vector<double>* offset) const {
    // The gradient comes from the instance's gradient_estimation at `at`, weighted by init_const,
    // which is passed as `const`.
    FloatArray grad = checked(self.attr("gradient_estimation")(
                                  py::arg("mu") = s.mu, py::arg("x") = at, py::arg("d") = s.d,
                                  py::arg("mode") = mode, py::arg("target_label") = target_label,
                                  py::arg("const") = s.weight, py::arg("orig_data") = test_data),
                              "the gradient estimate");
    const double step = s.step_size(i);
    FloatArray shifted = new_row(n);
    for (py::ssize_t k = 0; k < n; ++k) {
      shifted.mutable_data()[k] = y.data()[k] - step * grad.data()[k];
      // get_pp passes the base values as the offset; get_pn passes none.
      if (offset) shifted.mutable_data()[k] -= (*offset)[k];
    }
    FloatArray delta = checked(self.attr("ISTA")(shifted), "the thresholded step");
    delta = checked(self.attr("projection_operator")(test_data, delta, mode), "the projected step");
    // The momentum coefficient i/(i+3) is 0 on the first iteration, so y starts as the projected
    // step; it is 0.25 at i 1 and 0.5 at i 3.
    const double coefficient = static_cast<double>(i) / static_cast<double>(i + 3);
    FloatArray extrapolated = new_row(n);
    for (py::ssize_t k = 0; k < n; ++k)
      extrapolated.mutable_data()[k] =
          delta.data()[k] + coefficient * (delta.data()[k] - previous.data()[k]);
    // The extrapolated point is projected too, so y stays in the projected set.
    y = checked(self.attr("projection_operator")(test_data, extrapolated, mode),
                "the extrapolated point");
    return delta;
  }

  // pn works on a perturbation, and its candidate is the record plus that perturbation.
  FloatArray plus_record(const FloatArray& values) const {
    FloatArray out = new_row(n);
    for (py::ssize_t k = 0; k < n; ++k) out.mutable_data()[k] = values.data()[k] + record.data()[k];
    return out;
  }
};

py::dict get_pp(py::object self, py::object test_data, py::object target_label) {
  Search search(self, test_data, target_label, "pp");
  const std::vector<double> base = base_values(self, search.n);
  FloatArray delta = search.start, y = search.start;
  py::object best_x = test_data;
  // An iterate must beat the record's own norm to replace it; if none does, pp decodes the record
  // itself.
  double best_norm = search.norm(test_data);
  py::object different_point = py::none(), different_class = py::none(),
             different_prob = py::none();
  py::object feature_imp_closest = py::none();

  // range(max_iter) through progress, so i runs from 0 to max_iter − 1 and the step shrinks to
  // lr·sqrt(1/max_iter) on the last pass.
  for (py::handle item : progress(self, search.s.max_iter)) {
    FloatArray previous = delta;
    // The gradient is estimated at y itself, and the base values are subtracted after the step.
    delta = search.advance(item.cast<long long>(), y, previous, y, &base);
    Scored scored = score_candidate(self, delta, target_label);
    // Keeps the latest iterate whose predicted class differs from the target, together with that
    // class and its top probability.
    if (vmp::unequal(target_label, scored.candidate_class)) {
      different_point = delta;
      different_class = scored.candidate_class;
      different_prob = py::float_(scored.top);
    }
    // Accepted only while the target still leads the best other class by kappa in log terms, and
    // only with a smaller elastic-net norm.
    if (scored.margin >= search.s.kappa && search.norm(delta) < best_norm) {
      best_x = delta;
      best_norm = search.norm(delta);
    }
  }

  py::object pp = self.attr("convert_from_numeric")(best_x);
  // Only the importances are kept; the ranks are dropped.
  py::object feature_imp = first_of_pair(self.attr("feature_importance")(best_x, test_data));
  // The differing point is decoded to raw cells, and its importance turned into a plain list, only
  // when one was seen; otherwise those keys stay None.
  if (!different_point.is_none() && vmp::length(different_point) > 0) {
    feature_imp_closest =
        plain_list(first_of_pair(self.attr("feature_importance")(different_point, test_data)));
    different_point = self.attr("convert_from_numeric")(different_point);
  }
  py::dict result;
  result["pp"] = pp;
  result["pp-feature-importance"] = plain_list(feature_imp);
  result["closest-point-to-pp-with-different-class"] = different_point;
  result["different-class"] = different_class;
  result["feature-imp-closest-point"] = feature_imp_closest;
  result["different-class-probability"] = different_prob;
  return result;
}

py::dict get_pn(py::object self, py::object test_data, py::object target_label) {
  Search search(self, test_data, target_label, "pn");
  FloatArray delta = search.start, y = search.start;
  py::object best_x = test_data;
  double best_norm = search.norm(test_data);
  py::object pn = py::none(), pn_class = py::none(), pn_prob = py::none(), feature_imp = py::none();
  bool found = false;

  for (py::handle item : progress(self, search.s.max_iter)) {
    FloatArray previous = delta;
    // The gradient is taken at record + y, and no base offset is subtracted.
    delta = search.advance(item.cast<long long>(), y, previous, search.plus_record(y), nullptr);
    FloatArray candidate = search.plus_record(delta);
    Scored scored = score_candidate(self, candidate, target_label);
    // Accepted when another class leads the target by at least kappa in log terms, e.g. kappa 1,
    // other 0.7 and target 0.2 give ln 0.7 − ln 0.2 ≈ 1.25; the perturbation's norm must also be
    // below the best so far, which starts at the record's own norm.
    if (-scored.margin >= search.s.kappa && search.norm(delta) < best_norm) {
      best_x = candidate;
      best_norm = search.norm(delta);
      pn_class = scored.candidate_class;
      pn_prob = py::float_(scored.top);
      found = true;
    }
  }

  // Without an accepted candidate every result is None.
  if (found) {
    pn = self.attr("convert_from_numeric")(best_x);
    feature_imp = plain_list(first_of_pair(self.attr("feature_importance")(best_x, test_data)));
  }
  py::dict result;
  result["pn"] = pn;
  result["pn-class"] = pn_class;
  result["pn-probability"] = pn_prob;
  result["pn-feature-importance"] = feature_imp;
  return result;
}

// ---------------------------------------------------------------------------------------
// The search object

double real_argument(py::handle value) {
  // PyFloat_AsDouble signals failure with -1.0 plus a pending error, which is raised here.
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

void init(py::object self, py::object model, py::object base_value, py::object categorical_counts,
          py::object sd, py::object lb, py::object ub, py::object data_size, py::object max_iter,
          py::object init_const, py::object kappa, py::object beta, py::object q, py::object lr,
          py::kwargs kwargs) {
  // Reals are bound before any attribute is set.
  const double kappa_value = real_argument(kappa), beta_value = real_argument(beta),
               lr_value = real_argument(lr);
  py::setattr(self, "model", model);
  py::setattr(self, "base_value", base_value);
  // original_base_value keeps the raw base; base_value is replaced below by its 1 × data_size
  // numeric row.
  py::setattr(self, "original_base_value", base_value);
  // The keys of categorical_counts become the categorical columns and are used as positions.
  py::list categorical_columns(categorical_counts.attr("keys")());
  py::setattr(self, "categorical_columns", categorical_columns);
  py::setattr(self, "numeric_columns",
              globals("compute_numeric_columns")(base_value, categorical_columns));
  py::setattr(self, "categorical_variables_counts", categorical_counts);
  py::setattr(self, "sd", sd);
  py::setattr(self, "UB", ub);
  py::setattr(self, "LB", lb);
  py::setattr(self, "data_size", data_size);
  // mu = 1 / data_size by true division; a data_size of 0 raises ZeroDivisionError.
  py::object mu =
      py::reinterpret_steal<py::object>(PyNumber_TrueDivide(py::int_(1).ptr(), data_size.ptr()));
  if (!mu) throw py::error_already_set();
  py::setattr(self, "mu", mu);
  py::setattr(self, "max_iter", max_iter);
  py::setattr(self, "q", q);
  py::setattr(self, "init_const", init_const);
  py::setattr(self, "kappa", py::float_(kappa_value));
  py::setattr(self, "beta", py::float_(beta_value));
  py::setattr(self, "lr", py::float_(lr_value));
  // cat_var_lookup must be set before convert_to_numeric runs below, because that method reads it.
  py::object lookup = globals("categorical_to_real")(categorical_columns, categorical_counts);
  py::setattr(self, "cat_var_lookup", lookup);
  // compute_sd_counts mutates and returns the sd set above, so self.sd ends up with categorical
  // spreads at the categorical positions.
  py::setattr(self, "sd",
              globals("compute_sd_counts")(sd, categorical_columns, categorical_counts, lookup));
  // An object array keeps categories and numbers side by side until convert_to_numeric turns the
  // categories into reals.
  py::object cells = globals("np").attr("array")(base_value, py::arg("dtype") = "object");
  py::setattr(self, "base_value", resize_row(self.attr("convert_to_numeric")(cells), data_size));
  py::setattr(self, "debug",
              kwargs.contains("debug") ? py::object(kwargs["debug"]) : py::object(py::bool_(true)));
  // Seeded from __RANDOM_SEED__ (5), so every new instance draws the same probe sequence.
  py::setattr(self, "random_state",
              globals("np").attr("random").attr("RandomState")(self.attr("__RANDOM_SEED__")));
}

py::object explain(py::object self, py::object test_data, py::object mode) {
  // Exactly one of pp, pn and both holds; any other mode raises ValueError naming the value.
  const bool pp = mode.equal(py::str("pp")), pn = !pp && mode.equal(py::str("pn"));
  const bool both = !pp && !pn && mode.equal(py::str("both"));
  if (!pp && !pn && !both)
    vmp::raise_value_error(vmp::str(
        vmp::format("The mode value {0} is invalid. Valid values are ['pp', 'pn', 'both']", mode)));
  py::object d = self.attr("data_size");
  // Mixed rows stay object arrays, so numbers and categories keep their own types.
  py::object cells = py::isinstance<py::array>(test_data)
                         ? test_data
                         : globals("np").attr("array")(test_data, py::arg("dtype") = "object");
  // The record is laid over data_size cells and scored once; the argmax of its probabilities, the
  // model's own prediction, is the target both searches explain.
  py::object row = resize_row(cells, d);
  py::object probs = unpack_pair(self.attr("model").attr("predict")(row)).first;
  py::object target_label = globals("get_arg_max")(probs)[py::int_(0)];
  py::object numeric = resize_row(self.attr("convert_to_numeric")(row), d);
  if (pp) return self.attr("get_pp")(numeric, target_label);
  if (pn) return self.attr("get_pn")(numeric, target_label);
  // In "both" mode pp runs first and pn continues the same random_state, so pn's result can differ
  // from a "pn"-only call; the two dicts have disjoint keys and are merged.
  py::dict result;
  py::object pp_result = self.attr("get_pp")(numeric, target_label);
  py::object pn_result = self.attr("get_pn")(numeric, target_label);
  result.attr("update")(pp_result);
  result.attr("update")(pn_result);
  return result;
}

void define_pertinence(py::module_& m) {
  // Defaults are max_iter 50, init_const 100, kappa 1.0, beta 0.1, q 50 and lr 0.01; the searches
  // reach every registered method through self.
  vmp::ClassBuilder(m, "Pertinence")
      .attr("__doc__", py::str("Pertinent positive and pertinent negative search for one record."))
      .attr("__RANDOM_SEED__", py::int_(5))
      .method("__init__", &init, py::arg("model"), py::arg("base_value"),
              py::arg("categorical_counts"), py::arg("sd"), py::arg("lb"), py::arg("ub"),
              py::arg("data_size"), py::arg("max_iter") = 50, py::arg("init_const") = 100,
              py::arg("kappa") = 1.0, py::arg("beta") = 0.1, py::arg("q") = 50,
              py::arg("lr") = 0.01)
      .method("explain", &explain, py::arg("test_data"), py::arg("mode") = "both")
      .method("get_pp", &get_pp, py::arg("test_data"), py::arg("target_label"))
      .method("get_pn", &get_pn, py::arg("test_data"), py::arg("target_label"))
      .method("elasticnet_norm", &elasticnet_norm, py::arg("x"))
      .method("predict_points", &predict_points, py::arg("data"))
      .method("model_evaluation", &model_evaluation, py::arg("x"), py::arg("x_probs"),
              py::arg("mode"), py::arg("target_label"), py::arg("const"), py::arg("orig_data"))
      .method("gradient_estimation", &gradient_estimation, py::arg("mu"), py::arg("x"),
              py::arg("d"), py::arg("mode"), py::arg("target_label"), py::arg("const"),
              py::arg("orig_data"))
      .method("ISTA", &ista, py::arg("input"))
      .method("projection_operator", &projection_operator, py::arg("x"), py::arg("delta"),
              py::arg("mode") = "pp")
      .method("feature_importance", &feature_importance, py::arg("x"), py::arg("ref_data"))
      .method("convert_to_numeric", &convert_to_numeric, py::arg("test"))
      .method("convert_from_numeric", &convert_from_numeric, py::arg("test"))
      .build();
}

// tqdm and rankdata are bound for progress and feature_importance.
void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_names(m,
                  "vantel_metrics_plugin.metrics.explainability.explainers.contrastive.model_base",
                  {"ModelBase"});
  vmp::bind_names(m, "tqdm", {"tqdm"});
  vmp::bind_names(m, "scipy.stats", {"rankdata"});
}

// __init__, explain and score_candidate reach these module functions through globals.
void define_functions(py::module_& m) {
  m.def("categorical_to_real", &categorical_to_real, py::arg("columns"), py::arg("column_counts"));
  m.def("compute_sd_counts", &compute_sd_counts, py::arg("sd"), py::arg("columns"),
        py::arg("column_counts"), py::arg("cat_var_lookup"));
  m.def("compute_numeric_columns", &compute_numeric_columns, py::arg("base_value"),
        py::arg("categorical_columns"));
  m.def("get_arg_max", &get_arg_max, py::arg("probabilities"));
}

}  // namespace

PYBIND11_MODULE(pertinence, m) {
  globals.bind(m);
  bind_imports(m);
  define_functions(m);
  define_pertinence(m);
}
