// Array glue of the drift checks (see vmp/bind/drift/payload.hpp).
#include "vmp/bind/drift/payload.hpp"

#include <cerrno>
#include <cmath>
#include <memory>
#include <string_view>
#include <cstdlib>
#include <vector>

#include "vmp/drift/kernels.hpp"
#include "vmp/py.hpp"

namespace vmp {
namespace drift {

namespace {

std::string dtype_kind(py::handle series) {
  return py::str(series.attr("dtype").attr("kind")).cast<std::string>();
}

long itemsize(py::handle series) { return series.attr("dtype").attr("itemsize").cast<long>(); }

std::string inferred(py::handle series) {
  py::object infer = vmp::import_attr("pandas.api.types", "infer_dtype");
  py::dict kw;
  kw["skipna"] = false;
  return vmp::call(infer, py::make_tuple(series), kw).cast<std::string>();
}

template <typename T>
py::array_t<T> to_numpy(py::handle series, const char* dtype) {
  py::dict kw;
  kw["dtype"] = py::str(dtype);
  py::object arr = vmp::call(series.attr("to_numpy"), py::tuple(), kw);
  return py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(arr);
}

// The text of a canonical Python int (what `str` prints for an int64) as its value.
bool parse_int_text(const std::string& s, std::int64_t* out) {
  std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i >= s.size()) return false;
  if (s[i] == '0' && (s.size() > i + 1 || i == 1)) return false;  // "01", "-0"
  for (std::size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

// The double whose `repr` is exactly `s`, if any.
bool parse_float_text(const std::string& s, double* out) {
  py::object builtins_float = vmp::import_attr("builtins", "float");
  py::object value;
  try {
    value = builtins_float(py::str(s));
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    return false;
  }
  if (py::repr(value).cast<std::string>() != s) return false;
  *out = value.cast<double>();
  return true;
}

py::array_t<std::int32_t> lookup(const std::vector<std::uint64_t>& keys, const std::vector<std::int32_t>& positions,
                                 const std::uint64_t* values, std::size_t n) {
  KeyIndex index(keys, positions);
  py::array_t<std::int32_t> codes(n);
  std::int32_t* c = codes.mutable_data();
  {
    py::gil_scoped_release release;
    index.lookup(values, n, c);
  }
  return codes;
}

// Codes through pandas' hash index: `targets` looked up among `uniq`, then mapped to positions.
py::array_t<std::int32_t> index_lookup(py::list uniq, const std::vector<std::int32_t>& positions, py::handle targets) {
  py::object Index = vmp::import_attr("pandas", "Index");
  py::dict kw;
  kw["dtype"] = py::str("object");
  py::object index = vmp::call(Index, py::make_tuple(uniq), kw);
  auto found = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
      index.attr("get_indexer")(targets));
  std::size_t n = static_cast<std::size_t>(found.size());
  py::array_t<std::int32_t> codes(n);
  const std::int64_t* f = found.data();
  std::int32_t* c = codes.mutable_data();
  for (std::size_t i = 0; i < n; ++i) c[i] = f[i] < 0 ? -1 : positions[f[i]];
  return codes;
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

namespace {

// Texts of the values of any column, through pandas: booleans held as objects take the boolean
// rule, everything else its printed text.
py::array_t<std::int32_t> generic_text_codes(py::handle series, const std::vector<std::string>& texts,
                                             bool fold_bool);

py::array_t<std::int32_t> bool_codes(py::handle series, const std::vector<std::string>& texts, bool fold_bool) {
  std::vector<std::uint64_t> kk;
  std::vector<std::int32_t> pos;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string t = fold_bool ? lower(texts[i]) : texts[i];
    if (t == (fold_bool ? "true" : "True")) kk.push_back(1), pos.push_back(i);
    if (t == (fold_bool ? "false" : "False")) kk.push_back(0), pos.push_back(i);
  }
  auto values = to_numpy<bool>(series, "bool");
  const std::size_t n = static_cast<std::size_t>(values.size());
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = values.data()[i] ? 1 : 0;
  return lookup(kk, pos, v.data(), n);
}

py::array_t<std::int32_t> generic_text_codes(py::handle series, const std::vector<std::string>& texts,
                                             bool fold_bool) {
  if (dtype_kind(series) == "O" && inferred(series) == "boolean") return bool_codes(series, texts, fold_bool);
  py::object targets = series.attr("astype")(py::str("str"));
  bool fold = fold_bool && vmp::import_attr("pandas.api.types", "is_bool_dtype")(series).cast<bool>();
  if (fold) targets = targets.attr("str").attr("lower")();
  py::list uniq;
  std::vector<std::int32_t> positions;
  py::set seen;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    py::str t(fold ? lower(texts[i]) : texts[i]);
    if (seen.contains(t)) continue;
    seen.add(t);
    uniq.append(t);
    positions.push_back(static_cast<std::int32_t>(i));
  }
  return index_lookup(uniq, positions, targets);
}

// Contiguous object array of a series' values.
py::array object_values(py::handle series) {
  py::dict kw;
  kw["dtype"] = py::str("object");
  py::object arr = vmp::call(series.attr("to_numpy"), py::tuple(), kw);
  return py::array(vmp::import_attr("numpy", "ascontiguousarray")(arr));
}

// UTF-8 view of a str object, or false (surrogates) with the error cleared.
bool utf8_of(PyObject* o, std::string_view* out) {
  Py_ssize_t len = 0;
  const char* u = PyUnicode_AsUTF8AndSize(o, &len);
  if (!u) {
    PyErr_Clear();
    return false;
  }
  *out = std::string_view(u, static_cast<std::size_t>(len));
  return true;
}

// Codes of str objects among `texts`: Python's cached str hash finds the candidate, a text
// comparison confirms it. Elements that are not str are listed in `others` (code -1).
class StrLookup {
 public:
  explicit StrLookup(const std::vector<std::string>& texts) : exact_(texts) {
    std::vector<std::uint64_t> hashes;
    for (const auto& t : texts) {
      py::str s(t);
      objects_.push_back(s);
      hashes.push_back(static_cast<std::uint64_t>(PyObject_Hash(s.ptr())));
    }
    by_hash_ = std::make_unique<KeyIndex>(hashes);
  }

  void run(PyObject* const* data, std::size_t n, std::int32_t* codes, std::vector<std::int64_t>* others) const {
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* o = data[i];
      if (!PyUnicode_Check(o)) {
        codes[i] = -1;
        if (others) others->push_back(static_cast<std::int64_t>(i));
        continue;
      }
      Py_hash_t h = PyObject_Hash(o);
      std::int32_t c = h == -1 ? -1 : by_hash_->find(static_cast<std::uint64_t>(h));
      if (c >= 0 && PyUnicode_Compare(o, objects_[c].ptr()) == 0) {
        codes[i] = c;
        continue;
      }
      if (PyErr_Occurred()) PyErr_Clear();
      // A hash shared by two texts: settle it on the text itself.
      std::string_view view;
      codes[i] = (c >= 0 && utf8_of(o, &view)) ? exact_.find(view) : -1;
    }
  }

 private:
  TextIndex exact_;
  std::vector<py::str> objects_;
  std::unique_ptr<KeyIndex> by_hash_;
};

}  // namespace

py::array_t<std::int32_t> codes_by_text(py::handle series, py::handle keys, bool fold_bool) {
  std::vector<std::string> texts;
  for (py::handle k : keys) texts.push_back(text_of(k));
  const std::string kind = dtype_kind(series);
  const std::size_t n = static_cast<std::size_t>(py::len(series));
  std::vector<std::uint64_t> kk;
  std::vector<std::int32_t> pos;

  if ((kind == "i" || kind == "u") && !(kind == "u" && itemsize(series) == 8)) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::int64_t v;
      if (parse_int_text(texts[i], &v)) kk.push_back(static_cast<std::uint64_t>(v)), pos.push_back(i);
    }
    auto values = to_numpy<std::int64_t>(series, "int64");
    return lookup(kk, pos, reinterpret_cast<const std::uint64_t*>(values.data()), n);
  }
  // Narrower floats widen exactly and print as the Python float they hold, which is how their
  // learned keys print ("0.10000000149011612" for a float32 0.1, never "0.1").
  if (kind == "f" && itemsize(series) <= 8) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      double v;
      if (parse_float_text(texts[i], &v)) kk.push_back(text_bits(v)), pos.push_back(i);
    }
    auto values = to_numpy<double>(series, "float64");
    return lookup(kk, pos, reinterpret_cast<const std::uint64_t*>(values.data()), n);
  }
  if (kind == "b") return bool_codes(series, texts, fold_bool);
  if (kind != "O") return generic_text_codes(series, texts, fold_bool);

  // Object column: texts are looked up directly; other values go through their printed text.
  py::array values = object_values(series);
  PyObject* const* data = static_cast<PyObject* const*>(values.data());
  py::array_t<std::int32_t> codes(n);
  std::int32_t* c = codes.mutable_data();
  std::vector<std::int64_t> others;
  StrLookup(texts).run(data, n, c, &others);
  if (!others.empty()) {
    py::array_t<std::int64_t> where(others.size(), others.data());
    auto sub = generic_text_codes(series.attr("iloc")[where], texts, fold_bool);
    for (std::size_t j = 0; j < others.size(); ++j) c[others[j]] = sub.data()[j];
  }
  return codes;
}

py::array_t<std::int32_t> codes_by_value(py::handle series, py::handle values) {
  const std::string kind = dtype_kind(series);
  const std::size_t n = static_cast<std::size_t>(py::len(series));
  std::vector<py::object> vals;
  for (py::handle v : values) vals.push_back(py::reinterpret_borrow<py::object>(v));
  const bool numeric = kind == "i" || kind == "u" || kind == "f";
  if (numeric) {
    bool all_int = (kind == "i" || kind == "u") && !(kind == "u" && itemsize(series) == 8);
    for (auto& v : vals) all_int = all_int && PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr());
    std::vector<std::uint64_t> kk;
    std::vector<std::int32_t> pos;
    if (all_int) {
      for (std::size_t i = 0; i < vals.size(); ++i) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(vals[i].ptr(), &overflow);
        if (!overflow) kk.push_back(static_cast<std::uint64_t>(v)), pos.push_back(i);
      }
      auto arr = to_numpy<std::int64_t>(series, "int64");
      return lookup(kk, pos, reinterpret_cast<const std::uint64_t*>(arr.data()), n);
    }
    for (std::size_t i = 0; i < vals.size(); ++i) {
      PyObject* p = vals[i].ptr();
      bool is_number = PyFloat_Check(p) || PyLong_Check(p) ||
                       py::isinstance(vals[i], vmp::import_attr("numpy", "number")) ||
                       py::isinstance(vals[i], vmp::import_attr("numpy", "bool_"));
      if (!is_number) continue;  // texts never equal numbers
      double d = py::float_(vals[i]).cast<double>();
      if (d != d) continue;  // NaN equals nothing
      kk.push_back(value_bits(d)), pos.push_back(i);
    }
    auto arr = to_numpy<double>(series, "float64");
    std::vector<std::uint64_t> bits(n);
    for (std::size_t i = 0; i < n; ++i) bits[i] = value_bits(arr.data()[i]);
    return lookup(kk, pos, bits.data(), n);
  }
  bool all_text = !vals.empty();
  for (auto& v : vals) all_text = all_text && PyUnicode_Check(v.ptr());
  if (kind == "O" && all_text) {
    // Texts equal only texts: other values never match.
    std::vector<std::string> texts;
    for (auto& v : vals) texts.push_back(v.cast<std::string>());
    py::array arr = object_values(series);
    py::array_t<std::int32_t> codes(n);
    StrLookup(texts).run(static_cast<PyObject* const*>(arr.data()), n, codes.mutable_data(), nullptr);
    return codes;
  }
  // Other columns: Python equality through pandas' hash index (first of equal values wins).
  py::list uniq;
  std::vector<std::int32_t> positions;
  py::dict seen;
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (PyFloat_Check(vals[i].ptr()) && vals[i].cast<double>() != vals[i].cast<double>()) continue;
    if (seen.contains(vals[i])) continue;
    seen[vals[i]] = py::int_(i);
    uniq.append(vals[i]);
    positions.push_back(static_cast<std::int32_t>(i));
  }
  return index_lookup(uniq, positions, series);
}

bool surely_present(py::handle series) {
  // Masked extension types (Int64, boolean, Float64) may hold <NA> whatever their kind says:
  // leave them to the missing-value filter.
  if (!py::isinstance(series.attr("dtype"), vmp::import_attr("numpy", "dtype"))) return false;
  const std::string kind = dtype_kind(series);
  if (kind == "i" || kind == "u" || kind == "b") return true;
  if (kind == "f" && itemsize(series) == 8) {
    auto values = to_numpy<double>(series, "float64");
    const double* v = values.data();
    for (py::ssize_t i = 0; i < values.size(); ++i)
      if (std::isnan(v[i])) return false;
    return true;
  }
  if (kind != "O") return false;
  py::array values = object_values(series);
  PyObject* const* data = static_cast<PyObject* const*>(values.data());
  const std::size_t n = static_cast<std::size_t>(values.size());
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* o = data[i];
    if (PyUnicode_Check(o) || PyLong_Check(o)) continue;
    if (PyFloat_Check(o) && !std::isnan(PyFloat_AS_DOUBLE(o))) continue;
    return false;
  }
  return true;
}

py::object float_values(py::handle series) {
  const std::string kind = dtype_kind(series);
  if (kind != "i" && kind != "u" && kind != "f") return py::none();
  return to_numpy<double>(series, "float64");
}

py::array_t<std::int64_t> on_result_rows(const py::array_t<std::uint8_t>& flags, py::handle payload_index,
                                         py::handle result_index, py::object current, bool fill) {
  const std::size_t n_result = static_cast<std::size_t>(py::len(result_index));
  const std::size_t n = static_cast<std::size_t>(flags.size());
  py::array_t<std::int64_t> out(n_result);
  std::int64_t* o = out.mutable_data();
  const std::uint8_t* f = flags.data();
  const bool* cur = nullptr;
  py::array_t<bool> cur_arr;
  if (!current.is_none()) {
    cur_arr = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(current);
    cur = cur_arr.data();
  }
  for (std::size_t i = 0; i < n_result; ++i) o[i] = cur ? cur[i] : fill;
  if (payload_index.attr("equals")(result_index).cast<bool>() && n == n_result) {
    for (std::size_t i = 0; i < n; ++i) o[i] = cur ? (o[i] | (f[i] != 0)) : (f[i] != 0);
    return out;
  }
  auto pos = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
      result_index.attr("get_indexer")(payload_index));
  const std::int64_t* p = pos.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < 0) continue;
    o[p[i]] = cur ? (o[p[i]] | (f[i] != 0)) : (f[i] != 0);
  }
  return out;
}

py::array_t<bool> current_column(py::handle result_df, py::handle id) {
  py::object column = result_df[id];
  py::dict kw;
  kw["dtype"] = py::str("bool");
  py::object arr = vmp::call(column.attr("to_numpy"), py::tuple(), kw);
  return py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(arr);
}

}  // namespace drift
}  // namespace vmp

namespace vmp {
namespace drift {

void store_verdicts(py::handle result_df, py::handle id, const py::array_t<std::uint8_t>& flags,
                    py::handle payload_index, bool keep_current, bool fill) {
  py::object result_index = result_df.attr("index");
  // Write straight into the column's own int64 buffer when pandas hands out a writable view of
  // it; otherwise build the column and assign it.
  if (result_df.attr("columns").contains(id)) {
    py::object column = result_df[id];
    if (py::hasattr(column, "dtype") && py::str(column.attr("dtype")).cast<std::string>() == "int64") {
      py::array view = column.attr("to_numpy")();
      if (view.ndim() == 1 && view.writeable() && view.strides(0) == static_cast<py::ssize_t>(sizeof(std::int64_t))) {
        std::int64_t* o = static_cast<std::int64_t*>(view.mutable_data());
        const std::size_t n_result = static_cast<std::size_t>(view.size());
        const std::size_t n = static_cast<std::size_t>(flags.size());
        const std::uint8_t* f = flags.data();
        if (payload_index.attr("equals")(result_index).cast<bool>() && n == n_result) {
          if (keep_current)
            for (std::size_t i = 0; i < n; ++i) o[i] = (o[i] != 0) | (f[i] != 0);
          else
            for (std::size_t i = 0; i < n; ++i) o[i] = f[i] != 0;
          return;
        }
        auto pos = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
            result_index.attr("get_indexer")(payload_index));
        const std::int64_t* p = pos.data();
        if (keep_current) {
          for (std::size_t i = 0; i < n_result; ++i) o[i] = o[i] != 0;
        } else {
          for (std::size_t i = 0; i < n_result; ++i) o[i] = fill;
        }
        for (std::size_t i = 0; i < n; ++i) {
          if (p[i] < 0) continue;
          o[p[i]] = keep_current ? ((o[p[i]] != 0) | (f[i] != 0)) : (f[i] != 0);
        }
        return;
      }
    }
  }
  py::object current = keep_current ? py::object(current_column(result_df, id)) : py::object(py::none());
  result_df[id] = on_result_rows(flags, payload_index, result_index, current, fill);
}

}  // namespace drift
}  // namespace vmp
