// LIME's undiscretize for the tabular explainer's own stats discretizers. LIME draws every
// continuous sample from a truncated normal through SciPy's generic rvs, which recomputes the
// bin's Gaussian mass and lower tail for each sample. Here they are computed once per bin and
// gathered: the same uniform draws from the same random state, then the same NumPy and SciPy
// element functions on the same values, so the samples are LIME's bit for bit.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "vmp/arrays.hpp"
#include "vmp/bind/lime/instance.hpp"
#include "vmp/pyutil.hpp"

namespace vmp::lime {
namespace {

py::object numpy() { return vmp::import("numpy"); }

using Values = std::vector<double>;

py::array_t<double> to_array(const Values& values) {
  return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

// The entries of a one-dimensional float64 result of NumPy or SciPy.
Values from_array(py::handle value) {
  const vmp::Float64Array array = vmp::float64_array(value);
  if (array.ndim() != 1) vmp::raise_type_error("expected a one-dimensional array of draws");
  return Values(array.data(), array.data() + array.shape(0));
}

// SciPy's _log_sum(p, s), logsumexp([p, s], axis=0), in its own steps: the larger of each pair
// (0 where that is not finite), NumPy's exp of the (2, k) differences, their sum row 0 plus
// row 1, NumPy's log of it, plus the larger. The arrays NumPy sees are the ones SciPy makes.
Values log_sum(const Values& p, const Values& s) {
  py::object np = numpy();
  const size_t k = p.size();
  Values top(k);
  py::array_t<double> shifted({static_cast<py::ssize_t>(2), static_cast<py::ssize_t>(k)});
  auto differences = shifted.mutable_unchecked<2>();
  for (size_t i = 0; i < k; ++i) {
    // NumPy's maximum: the first when it is not smaller or is NaN.
    double larger = (p[i] >= s[i] || std::isnan(p[i])) ? p[i] : s[i];
    if (!std::isfinite(larger)) larger = 0.0;
    top[i] = larger;
    differences(0, i) = p[i] - larger;
    differences(1, i) = s[i] - larger;
  }
  const vmp::Float64Array exps = vmp::float64_array(np.attr("exp")(shifted));
  const auto e = exps.unchecked<2>();
  Values sums(k);
  for (size_t i = 0; i < k; ++i) sums[i] = e(0, i) + e(1, i);
  Values out = from_array(np.attr("log")(to_array(sums)));
  for (size_t i = 0; i < k; ++i) out[i] += top[i];
  return out;
}

// Each bin's statistics as LIME reads them, and their standardised bounds.
struct Bins {
  Values means, stds, low, high;
};

// SciPy's truncnorm._ppf(q, a, b) for samples whose bounds are those of `bins[i]`. The bin's
// Gaussian mass and tail come from SciPy's helpers on the bins; the sample's own steps are the
// same NumPy and SciPy element functions LIME's call applies, on the same arrays.
Values grouped_ppf(const Values& q, const std::vector<long>& bins, const Bins& stats) {
  py::object np = numpy();
  py::object special = vmp::import("scipy.special");
  py::object distns = vmp::import("scipy.stats._continuous_distns");
  py::object norm_logcdf = distns.attr("_norm_logcdf");
  const size_t count = stats.low.size();
  // Bins no sample falls in (equal bounds) get a harmless interval: no warning from an empty
  // mass, and nothing of theirs is gathered.
  Values a(count), b(count), minus_b(count);
  for (size_t k = 0; k < count; ++k) {
    const bool valid = stats.low[k] < stats.high[k];
    a[k] = valid ? stats.low[k] : -1.0;
    b[k] = valid ? stats.high[k] : 1.0;
    minus_b[k] = -b[k];
  }
  const Values mass = from_array(distns.attr("_log_gauss_mass")(to_array(a), to_array(b)));
  const Values lower_tail = from_array(norm_logcdf(to_array(a)));
  const Values upper_tail = from_array(norm_logcdf(to_array(minus_b)));

  Values out(q.size());
  for (const bool left : {true, false}) {
    std::vector<size_t> at;
    Values own;  // q on the left, -q on the right
    at.reserve(q.size());
    own.reserve(q.size());
    for (size_t i = 0; i < q.size(); ++i) {
      if ((a[bins[i]] < 0) != left) continue;
      at.push_back(i);
      own.push_back(left ? q[i] : -q[i]);
    }
    if (at.empty()) continue;
    const Values logs = from_array(np.attr(left ? "log" : "log1p")(to_array(own)));
    Values tail(at.size()), sum(at.size());
    for (size_t j = 0; j < at.size(); ++j) {
      const long bin = bins[at[j]];
      tail[j] = left ? lower_tail[bin] : upper_tail[bin];
      sum[j] = logs[j] + mass[bin];
    }
    const Values x = from_array(special.attr("ndtri_exp")(to_array(log_sum(tail, sum))));
    for (size_t j = 0; j < at.size(); ++j) out[at[j]] = left ? x[j] : -x[j];
  }
  return out;
}

// `q` scaled and shifted as SciPy's rvs does, in NumPy (one rounding per step, as there).
Values scaled(const Values& q, const Values& scale, const Values& loc) {
  py::object np = numpy();
  return from_array(
      np.attr("add")(np.attr("multiply")(to_array(q), to_array(scale)), to_array(loc)));
}

// The grouped draw and SciPy's truncnorm.rvs on bins of every kind (left tail, right tail,
// central, narrow, wide), from the same seed.
bool draws_agree() {
  py::object np = numpy();
  const double bounds[][2] = {{-3.0, -1.0}, {-0.5, 0.7},   {0.2, 2.5}, {-8.0, 8.0},
                              {1e-3, 2e-3}, {-2.0, -1e-9}, {0.0, 0.5}, {-40.0, -38.0}};
  Bins stats;
  for (const auto& bound : bounds) {
    stats.low.push_back(bound[0]);
    stats.high.push_back(bound[1]);
    stats.means.push_back(10.0 * bound[0] + 1.5);
    stats.stds.push_back(0.25 + std::abs(bound[1]));
  }
  std::vector<long> bins;
  Values a, b, loc, scale;
  for (int repeat = 0; repeat < 8; ++repeat) {
    for (int k = 0; k < 8; ++k) {
      const long bin = (k * 3 + repeat) % 8;
      bins.push_back(bin);
      a.push_back(stats.low[bin]);
      b.push_back(stats.high[bin]);
      loc.push_back(stats.means[bin]);
      scale.push_back(stats.stds[bin]);
    }
  }
  py::object state_cls = np.attr("random").attr("RandomState");
  py::object expected =
      vmp::import("scipy.stats")
          .attr("truncnorm")
          .attr("rvs")(to_array(a), to_array(b), py::arg("loc") = to_array(loc),
                       py::arg("scale") = to_array(scale), py::arg("random_state") = state_cls(7));
  const Values uniform =
      from_array(state_cls(7).attr("uniform")(py::arg("size") = py::make_tuple(bins.size())));
  const Values got = scaled(grouped_ppf(uniform, bins, stats), scale, loc);
  return np.attr("array_equal")(expected, to_array(got)).cast<bool>();
}

// Whether the grouped draw is SciPy's here (another SciPy may compute otherwise, or lack the
// helpers used), checked once per process.
bool grouped_draw_matches() {
  static std::optional<bool> matches;
  if (matches) return *matches;
  try {
    matches = draws_agree();
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    matches = false;
  }
  return *matches;
}

// A Python int (not a bool) that fits a long long.
std::optional<long long> plain_int(py::handle value) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return std::nullopt;
  int overflow = 0;
  const long long out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  return out;
}

// A statistic that is a non-empty list of finite Python floats and ints (ints below 2^53):
// NumPy's arithmetic on the array LIME makes of it is its arithmetic on these float64 values.
std::optional<Values> bin_values(py::handle mapping, py::handle key) {
  if (!PyDict_Check(mapping.ptr())) return std::nullopt;
  PyObject* list = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
  if (!list) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  if (!PyList_Check(list) || PyList_GET_SIZE(list) == 0) return std::nullopt;
  Values out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    double value;
    if (PyFloat_Check(item)) {
      value = PyFloat_AS_DOUBLE(item);
    } else if (PyLong_Check(item) && !PyBool_Check(item)) {
      const std::optional<long long> whole = plain_int(item);
      if (!whole || std::llabs(*whole) >= (1LL << 53)) return std::nullopt;
      value = static_cast<double>(*whole);
    } else {
      return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    out.push_back(value);
  }
  return out;
}

// One continuous feature: its column, its samples' bins (LIME's astype(int)) and statistics.
struct FeaturePlan {
  py::object key;
  py::ssize_t column = 0;
  std::vector<long> codes;
  Bins bins;
};

// The plan for every feature, or nothing when anything is outside what the grouped draw takes
// (then LIME's own method runs and raises or draws as it does).
std::optional<std::vector<FeaturePlan>> plan(py::handle discretizer,
                                             const py::array_t<double>& data) {
  py::object means = discretizer.attr("means");
  if (!PyDict_Check(means.ptr())) return std::nullopt;
  py::object stds = discretizer.attr("stds");
  py::object mins = discretizer.attr("mins");
  py::object maxs = discretizer.attr("maxs");
  const auto rows = data.unchecked<2>();
  std::vector<FeaturePlan> out;
  for (py::handle key : means) {
    const std::optional<long long> index = plain_int(key);
    if (!index || *index < 0 || *index >= rows.shape(1)) return std::nullopt;
    auto mean = bin_values(means, key), spread = bin_values(stds, key);
    auto low = bin_values(mins, key), high = bin_values(maxs, key);
    if (!mean || !spread || !low || !high) return std::nullopt;
    const size_t count = mean->size();
    if (spread->size() != count || low->size() != count || high->size() != count)
      return std::nullopt;
    FeaturePlan feature;
    feature.key = borrow(key);
    feature.column = static_cast<py::ssize_t>(*index);
    Bins& bins = feature.bins;
    for (size_t k = 0; k < count; ++k) {
      if (!((*spread)[k] > 0.0)) return std::nullopt;
      bins.low.push_back(((*low)[k] - (*mean)[k]) / (*spread)[k]);
      bins.high.push_back(((*high)[k] - (*mean)[k]) / (*spread)[k]);
      // Inverted bounds make SciPy raise: LIME's own call shows that.
      if (!(bins.low[k] <= bins.high[k])) return std::nullopt;
    }
    bins.means = std::move(*mean);
    bins.stds = std::move(*spread);
    for (py::ssize_t i = 0; i < rows.shape(0); ++i) {
      const double value = rows(i, feature.column);
      // Truncation toward zero lands in [0, count) exactly for these.
      if (!(value > -1.0 && value < static_cast<double>(count))) return std::nullopt;
      feature.codes.push_back(static_cast<long>(value));
    }
    out.push_back(std::move(feature));
  }
  return out;
}

py::object undiscretize(py::object discretizer, py::object data) {
  auto lime_own = [&] { return py::type::of(discretizer).attr("undiscretize")(discretizer, data); };
  if (!py::isinstance<py::array_t<double>>(data) ||
      py::reinterpret_borrow<py::array>(data).ndim() != 2 || !grouped_draw_matches())
    return lime_own();
  std::optional<std::vector<FeaturePlan>> features;
  try {
    features = plan(discretizer, py::reinterpret_borrow<py::array_t<double>>(data));
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
  }
  if (!features) return lime_own();
  py::object random_state = discretizer.attr("random_state");
  auto ret = py::reinterpret_steal<py::array_t<double>>(data.attr("copy")().release());
  auto out = ret.mutable_unchecked<2>();
  for (const FeaturePlan& feature : *features) {
    const Bins& bins = feature.bins;
    // LIME keeps the standardised lower bound where a bin has no width, and draws elsewhere.
    std::vector<size_t> drawn_at;
    std::vector<long> drawn_bins;
    Values scale, loc;
    for (size_t i = 0; i < feature.codes.size(); ++i) {
      const long bin = feature.codes[i];
      out(i, feature.column) = bins.low[bin];
      if (bins.low[bin] == bins.high[bin]) continue;
      drawn_at.push_back(i);
      drawn_bins.push_back(bin);
      scale.push_back(bins.stds[bin]);
      loc.push_back(bins.means[bin]);
    }
    if (drawn_at.empty()) continue;
    const Values uniform =
        from_array(random_state.attr("uniform")(py::arg("size") = py::make_tuple(drawn_at.size())));
    if (uniform.size() != drawn_at.size())
      vmp::raise_value_error("the random state drew " + std::to_string(uniform.size()) +
                             " uniform values for " + std::to_string(drawn_at.size()) + " samples");
    const Values values = scaled(grouped_ppf(uniform, drawn_bins, bins), scale, loc);
    for (size_t j = 0; j < drawn_at.size(); ++j) out(drawn_at[j], feature.column) = values[j];
  }
  return std::move(ret);
}

}  // namespace

void use_grouped_undiscretize(py::object lime_explainer) {
  py::object discretizer = py::getattr(lime_explainer, "discretizer", py::none());
  if (discretizer.is_none()) return;
  py::object discretize = vmp::import("lime.discretize");
  if (!py::type::of(discretizer).is(discretize.attr("StatsDiscretizer"))) return;
  // Only LIME's own undiscretize and draw are replaced, not a patched or subclassed one.
  py::object base = discretize.attr("BaseDiscretizer");
  py::object cls = py::type::of(discretizer);
  if (!cls.attr("undiscretize").is(base.attr("undiscretize")) ||
      !cls.attr("get_undiscretize_values").is(base.attr("get_undiscretize_values")))
    return;
  static PyObject* fn =
      py::cpp_function(&undiscretize, py::name("undiscretize"), py::arg("self"), py::arg("data"))
          .release()
          .ptr();
  discretizer.attr("undiscretize") =
      vmp::import_attr("types", "MethodType")(py::handle(fn), discretizer);
}

}  // namespace vmp::lime
