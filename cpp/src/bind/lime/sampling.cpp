// LIME's undiscretize for the tabular explainer's own stats discretizers. LIME draws every
// continuous sample from a truncated normal through SciPy's generic rvs, which recomputes the
// bin's Gaussian mass and lower tail for each sample. Here they are computed once per bin and
// gathered: the same uniform draws from the same random state, then the same NumPy and SciPy
// element functions on the same values, so the samples are LIME's bit for bit.
#include <pybind11/numpy.h>

#include <cmath>
#include <optional>
#include <vector>

#include "vmp/bind/lime/instance.hpp"
#include "vmp/pyutil.hpp"

namespace vmp::lime {
namespace {

py::object numpy() { return vmp::import("numpy"); }

py::object all_slice() { return py::slice(py::none(), py::none(), py::none()); }

// SciPy's truncnorm._ppf(q, a, b) with a and b given per bin and `bins` naming each sample's bin.
py::object grouped_ppf(py::object q, py::object bins, py::object a, py::object b) {
  py::object np = numpy();
  py::object special = vmp::import("scipy.special");
  py::object distns = vmp::import("scipy.stats._continuous_distns");
  py::object norm_logcdf = distns.attr("_norm_logcdf");
  py::object log_sum = distns.attr("_log_sum");
  // Bins no sample of the draw falls in (equal bounds) get a harmless interval: no warning
  // from an empty mass, and nothing of theirs is gathered.
  py::object valid = np.attr("less")(a, b);
  py::object a_safe = np.attr("where")(valid, a, -1.0);
  py::object b_safe = np.attr("where")(valid, b, 1.0);
  py::object mass = distns.attr("_log_gauss_mass")(a_safe, b_safe);
  py::object left_bins = np.attr("less")(a_safe, 0);
  py::object tail =
      np.attr("where")(left_bins, norm_logcdf(a_safe), norm_logcdf(np.attr("negative")(b_safe)));
  py::object left = left_bins[bins];
  py::object right = np.attr("logical_not")(left);
  py::object out = np.attr("empty_like")(q);
  py::object q_left = q[left];
  if (py::len(q_left) > 0) {
    py::object at = bins[left];
    py::object log_phi = log_sum(tail[at], np.attr("log")(q_left) + mass[at]);
    out[left] = special.attr("ndtri_exp")(log_phi);
  }
  py::object q_right = q[right];
  if (py::len(q_right) > 0) {
    py::object at = bins[right];
    py::object log_phi =
        log_sum(tail[at], np.attr("log1p")(np.attr("negative")(q_right)) + mass[at]);
    out[right] = np.attr("negative")(special.attr("ndtri_exp")(log_phi));
  }
  return out;
}

// The grouped draw and SciPy's truncnorm.rvs on bins of every kind (left tail, right tail,
// central, narrow, wide), from the same seed.
bool draws_agree() {
  py::object np = numpy();
  py::list a_list, b_list, loc_list, scale_list;
  const double bounds[][2] = {{-3.0, -1.0}, {-0.5, 0.7},   {0.2, 2.5}, {-8.0, 8.0},
                              {1e-3, 2e-3}, {-2.0, -1e-9}, {0.0, 0.5}, {-40.0, -38.0}};
  py::list bins;
  for (int repeat = 0; repeat < 8; ++repeat)
    for (int k = 0; k < 8; ++k) bins.append((k * 3 + repeat) % 8);
  for (const auto& bound : bounds) {
    a_list.append(bound[0]);
    b_list.append(bound[1]);
    loc_list.append(10.0 * bound[0] + 1.5);
    scale_list.append(0.25 + std::abs(bound[1]));
  }
  py::object a = np.attr("array")(a_list), b = np.attr("array")(b_list);
  py::object loc = np.attr("array")(loc_list), scale = np.attr("array")(scale_list);
  py::object at = np.attr("array")(bins);
  py::object state_cls = np.attr("random").attr("RandomState");
  py::object expected =
      vmp::import("scipy.stats")
          .attr("truncnorm")
          .attr("rvs")(a[at], b[at], py::arg("loc") = loc[at], py::arg("scale") = scale[at],
                       py::arg("random_state") = state_cls(7));
  py::object uniform =
      state_cls(7).attr("uniform")(py::arg("size") = py::make_tuple(py::len(bins)));
  py::object got = grouped_ppf(uniform, at, a, b) * scale[at] + loc[at];
  return np.attr("array_equal")(expected, got).cast<bool>();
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

// One continuous feature's plan: its column and the per-bin statistics as LIME reads them.
struct FeaturePlan {
  py::object key;
  py::object codes;                   // the column's bins, as LIME's astype(int)
  py::object means, stds, low, high;  // per bin; low/high the standardised bounds
};

// A Python int (not a bool) that fits a long long.
std::optional<long long> plain_int(py::handle value) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return std::nullopt;
  int overflow = 0;
  const long long out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  return out;
}

// The statistic as NumPy reads it, when it is a one-dimensional list of finite real numbers.
std::optional<py::object> bin_values(py::handle mapping, py::handle key) {
  if (!PyDict_Check(mapping.ptr())) return std::nullopt;
  PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
  if (!value) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  py::object np = numpy();
  py::object array = np.attr("array")(py::handle(value));
  // Float64 and (exactly convertible) integers: NumPy's arithmetic on either gives what it
  // gives on their float64 values.
  const auto typed = py::reinterpret_borrow<py::array>(array);
  const bool integers = typed.dtype().kind() == 'i';
  if (!(py::isinstance<py::array_t<double>>(array) || integers) || typed.ndim() != 1 ||
      typed.shape(0) == 0)
    return std::nullopt;
  array = array.attr("astype")("float64");
  if (!np.attr("all")(np.attr("isfinite")(array)).cast<bool>()) return std::nullopt;
  if (integers && np.attr("max")(np.attr("abs")(array)).cast<double>() >= 9007199254740992.0)
    return std::nullopt;
  return array;
}

// The plan for every feature, or nothing when anything is outside what the grouped draw takes
// (then LIME's own method runs and raises or draws as it does).
std::optional<std::vector<FeaturePlan>> plan(py::handle discretizer, py::handle data) {
  py::object np = numpy();
  py::object means = discretizer.attr("means");
  if (!PyDict_Check(means.ptr())) return std::nullopt;
  py::object stds = discretizer.attr("stds");
  py::object mins = discretizer.attr("mins");
  py::object maxs = discretizer.attr("maxs");
  const py::ssize_t columns = py::reinterpret_borrow<py::array>(data).shape(1);
  std::vector<FeaturePlan> out;
  for (py::handle key : means) {
    const std::optional<long long> index = plain_int(key);
    if (!index || *index < 0 || *index >= columns) return std::nullopt;
    auto mean = bin_values(means, key), std_ = bin_values(stds, key);
    auto low = bin_values(mins, key), high = bin_values(maxs, key);
    if (!mean || !std_ || !low || !high) return std::nullopt;
    const size_t bins = py::len(*mean);
    if (py::len(*std_) != bins || py::len(*low) != bins || py::len(*high) != bins)
      return std::nullopt;
    if (!np.attr("all")(np.attr("greater")(*std_, 0)).cast<bool>()) return std::nullopt;
    FeaturePlan feature;
    feature.key = borrow(key);
    feature.means = *mean;
    feature.stds = *std_;
    feature.low = (*low - *mean) / *std_;
    feature.high = (*high - *mean) / *std_;
    // Inverted bounds make SciPy raise: LIME's own call shows that.
    if (!np.attr("all")(np.attr("less_equal")(feature.low, feature.high)).cast<bool>())
      return std::nullopt;
    py::object column = data[py::make_tuple(all_slice(), key)];
    if (!np.attr("all")(np.attr("isfinite")(column)).cast<bool>()) return std::nullopt;
    feature.codes = column.attr("astype")(builtin("int"));
    if (py::len(feature.codes) > 0 &&
        (np.attr("min")(feature.codes).cast<long>() < 0 ||
         np.attr("max")(feature.codes).cast<long>() >= static_cast<long>(bins)))
      return std::nullopt;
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
    features = plan(discretizer, data);
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
  }
  if (!features) return lime_own();
  py::object np = numpy();
  py::object random_state = discretizer.attr("random_state");
  py::object ret = data.attr("copy")();
  for (const FeaturePlan& feature : *features) {
    py::object low = feature.low[feature.codes];
    py::object high = feature.high[feature.codes];
    py::object unequal = np.attr("not_equal")(low, high);
    py::object bins = feature.codes[unequal];
    const size_t draws = py::len(bins);
    // LIME keeps the standardised bound where a bin has no width.
    py::object values = low;
    if (draws > 0) {
      py::object uniform = random_state.attr("uniform")(py::arg("size") = py::make_tuple(draws));
      py::object drawn = grouped_ppf(uniform, bins, feature.low, feature.high);
      values[unequal] = drawn * feature.stds[bins] + feature.means[bins];
    }
    ret[py::make_tuple(all_slice(), feature.key)] = values;
  }
  return ret;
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
