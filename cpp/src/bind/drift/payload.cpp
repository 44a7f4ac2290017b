// Array glue of the drift checks (see vmp/bind/drift/payload.hpp).
#include "vmp/bind/drift/payload.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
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
  py::object builtins_float = vmp::builtin("float");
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

py::array_t<std::int32_t> lookup(const std::vector<std::uint64_t>& keys,
                                 const std::vector<std::int32_t>& positions,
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
py::array_t<std::int32_t> index_lookup(py::list uniq, const std::vector<std::int32_t>& positions,
                                       py::handle targets) {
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

// Contiguous object array of a series' values.
py::array object_values(py::handle series) {
  py::dict kw;
  kw["dtype"] = py::str("object");
  py::object arr = vmp::call(series.attr("to_numpy"), py::tuple(), kw);
  return py::array(vmp::import_attr("numpy", "ascontiguousarray")(arr));
}

// UTF-8 bytes of a str. Lone surrogates pass through as their own bytes (into `spare`), the
// same on the document side and the payload side, so such a text still finds itself.
std::string_view text_view(PyObject* o, std::string* spare) {
  Py_ssize_t len = 0;
  if (const char* u = PyUnicode_AsUTF8AndSize(o, &len))
    return std::string_view(u, static_cast<std::size_t>(len));
  PyErr_Clear();
  py::object bytes =
      py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  spare->assign(PyBytes_AS_STRING(bytes.ptr()),
                static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
  return *spare;
}

bool looks_like_float(const std::string& s) {
  if (s.empty() || s.size() > 40) return false;
  for (char ch : s)
    if (!std::isdigit(static_cast<unsigned char>(ch)) && std::strchr(".eE+-infa", ch) == nullptr)
      return false;
  return true;
}

// An integer text beyond int64 whose value a double holds exactly.
bool big_int_as_double(const std::string& s, double* out) {
  std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i >= s.size() || s.size() > 400) return false;
  for (std::size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  py::object value = py::reinterpret_steal<py::object>(PyLong_FromString(s.c_str(), nullptr, 10));
  if (!value) throw py::error_already_set();
  double d = PyLong_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (!value.equal(py::float_(d))) return false;
  *out = d;
  return true;
}

// The learned keys as category texts: the text of each key, its truth value, and its number
// (whole numbers by their integer value, so that 3 and 3.0 are one category).
CategoryKeys category_keys(py::handle keys, bool fold_bool) {
  std::vector<std::int64_t> ints;
  std::vector<std::int32_t> int_codes, float_codes;
  std::vector<double> floats;
  std::vector<std::string> texts;
  std::int32_t true_code = -1, false_code = -1;
  std::int32_t code = 0;
  for (py::handle key : keys) {
    py::str text(key);
    std::string spare;
    std::string s(text_view(text.ptr(), &spare));
    const std::string b = fold_bool ? lower(s) : s;
    if (b == (fold_bool ? "true" : "True") && true_code < 0) true_code = code;
    if (b == (fold_bool ? "false" : "False") && false_code < 0) false_code = code;
    std::int64_t v;
    double d;
    if (parse_int_text(s, &v)) {
      ints.push_back(v), int_codes.push_back(code);
    } else if (looks_like_float(s) && parse_float_text(s, &d)) {
      if (whole_int64(d, &v))
        ints.push_back(v), int_codes.push_back(code);
      else if (d == d)
        floats.push_back(d), float_codes.push_back(code);
    } else if (big_int_as_double(s, &d)) {
      floats.push_back(d), float_codes.push_back(code);
    }
    texts.push_back(std::move(s));
    ++code;
  }
  return CategoryKeys(ints, int_codes, floats, float_codes, true_code, false_code,
                      std::move(texts));
}

// Category of one object that is not a str: truth values, numbers and NumPy scalars by value,
// anything else by its printed text.
std::int32_t object_category(PyObject* o, const CategoryKeys& keys) {
  if (PyBool_Check(o)) return keys.of_bool(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) return keys.of_int(v);
    double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred())
      PyErr_Clear();
    else if (py::reinterpret_borrow<py::object>(o).equal(py::float_(d)))
      return keys.of_double(d);
  }
  if (PyFloat_Check(o)) return keys.of_double(PyFloat_AS_DOUBLE(o));
  py::handle value(o);
  if (py::isinstance(value, vmp::import_attr("numpy", "bool_")))
    return keys.of_bool(PyObject_IsTrue(o) == 1);
  if (py::isinstance(value, vmp::import_attr("numpy", "integer")))
    return object_category(py::int_(py::reinterpret_borrow<py::object>(value)).ptr(), keys);
  if (py::isinstance(value, vmp::import_attr("numpy", "floating")))
    return keys.of_double(py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>());
  py::str text(value);
  std::string spare;
  return keys.of_text(text_view(text.ptr(), &spare));
}

// The str elements of an object column numbered by distinct text (first appearance), so that
// each text is matched against the keys once. Other elements are listed apart.
struct TextFactors {
  py::array values;                  // keeps the elements alive
  py::array_t<std::int32_t> codes;   // per row: number of its text, -1 for other elements
  std::vector<PyObject*> uniques;    // one element per text (borrowed from `values`)
  std::vector<std::int64_t> others;  // rows whose element is not a str
};

bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (PyUnicode_IS_READY(a) && PyUnicode_IS_READY(b)) {
    if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b) ||
        PyUnicode_KIND(a) != PyUnicode_KIND(b))
      return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(a)) * PyUnicode_KIND(a)) == 0;
  }
  const int r = PyUnicode_Compare(a, b);
  if (r == -1 && PyErr_Occurred()) PyErr_Clear();
  return r == 0;
}

TextFactors factorise_texts(py::array values) {
  TextFactors out;
  out.values = values;
  const std::size_t n = static_cast<std::size_t>(values.size());
  PyObject* const* data = static_cast<PyObject* const*>(values.data());
  out.codes = py::array_t<std::int32_t>(static_cast<py::ssize_t>(n));
  std::int32_t* codes = out.codes.mutable_data();
  std::vector<Py_hash_t> hashes;
  std::vector<std::int32_t> slots(64, -1);
  std::size_t mask = slots.size() - 1;
  auto grow = [&] {
    std::vector<std::int32_t> bigger(slots.size() * 2, -1);
    const std::size_t m = bigger.size() - 1;
    for (std::size_t u = 0; u < out.uniques.size(); ++u) {
      std::size_t h = static_cast<std::size_t>(hashes[u]) & m;
      while (bigger[h] >= 0) h = (h + 1) & m;
      bigger[h] = static_cast<std::int32_t>(u);
    }
    slots.swap(bigger);
    mask = m;
  };
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* o = data[i];
    if (!PyUnicode_Check(o)) {
      codes[i] = -1;
      out.others.push_back(static_cast<std::int64_t>(i));
      continue;
    }
    Py_hash_t h = reinterpret_cast<PyASCIIObject*>(o)->hash;  // cached once computed
    if (h == -1 && (h = PyObject_Hash(o)) == -1) throw py::error_already_set();
    std::size_t slot = static_cast<std::size_t>(h) & mask;
    std::int32_t found = -1;
    while (slots[slot] >= 0) {
      const std::int32_t u = slots[slot];
      PyObject* other = out.uniques[u];
      if (hashes[u] == h && same_text(other, o)) {
        found = u;
        break;
      }
      slot = (slot + 1) & mask;
    }
    if (found < 0) {
      found = static_cast<std::int32_t>(out.uniques.size());
      out.uniques.push_back(o);
      hashes.push_back(h);
      slots[slot] = found;
      if (out.uniques.size() * 2 > slots.size()) grow();
    }
    codes[i] = found;
  }
  return out;
}

const char* const kFactorsCapsule = "vmp.drift.text_factors";

// Factors of an object column, shared through the check cache by every constraint that reads
// the same column in one check.
std::shared_ptr<TextFactors> text_factors(py::handle series, py::handle cache) {
  py::array values = object_values(series);
  if (cache.is_none()) return std::make_shared<TextFactors>(factorise_texts(values));
  py::tuple key =
      py::make_tuple(py::str("texts"), py::int_(reinterpret_cast<std::uintptr_t>(values.data())),
                     py::int_(values.size()));
  py::dict entries = py::reinterpret_borrow<py::dict>(cache);
  if (entries.contains(key)) {
    py::object held = entries[key];
    if (PyCapsule_IsValid(held.ptr(), kFactorsCapsule))
      return *static_cast<std::shared_ptr<TextFactors>*>(
          PyCapsule_GetPointer(held.ptr(), kFactorsCapsule));
  }
  auto factors = std::make_shared<TextFactors>(factorise_texts(values));
  auto* boxed = new std::shared_ptr<TextFactors>(factors);
  py::object held = py::reinterpret_steal<py::object>(
      PyCapsule_New(boxed, kFactorsCapsule, [](PyObject* capsule) {
        delete static_cast<std::shared_ptr<TextFactors>*>(
            PyCapsule_GetPointer(capsule, kFactorsCapsule));
      }));
  if (!held) {
    delete boxed;
    throw py::error_already_set();
  }
  entries[key] = held;
  return factors;
}

template <typename T, typename Fn>
py::array_t<std::int32_t> codes_of_array(py::handle series, const char* dtype, Fn category) {
  auto values = to_numpy<T>(series, dtype);
  const std::size_t n = static_cast<std::size_t>(values.size());
  py::array_t<std::int32_t> codes(static_cast<py::ssize_t>(n));
  const T* v = values.data();
  std::int32_t* c = codes.mutable_data();
  {
    py::gil_scoped_release release;
    for (std::size_t i = 0; i < n; ++i) c[i] = category(v[i]);
  }
  return codes;
}

py::array_t<std::int32_t> object_codes(py::handle series, const CategoryKeys& keys,
                                       py::handle cache) {
  std::shared_ptr<TextFactors> factors = text_factors(series, cache);
  std::vector<std::int32_t> of_unique(factors->uniques.size());
  std::string spare;
  for (std::size_t u = 0; u < of_unique.size(); ++u)
    of_unique[u] = keys.of_text(text_view(factors->uniques[u], &spare));
  const std::size_t n = static_cast<std::size_t>(factors->codes.size());
  py::array_t<std::int32_t> codes(static_cast<py::ssize_t>(n));
  const std::int32_t* f = factors->codes.data();
  std::int32_t* c = codes.mutable_data();
  {
    py::gil_scoped_release release;
    for (std::size_t i = 0; i < n; ++i) c[i] = f[i] >= 0 ? of_unique[f[i]] : -1;
  }
  PyObject* const* data = static_cast<PyObject* const*>(factors->values.data());
  for (std::int64_t i : factors->others) c[i] = object_category(data[i], keys);
  return codes;
}

}  // namespace

py::object check_cache(py::handle result_df) {
  PyObject* cache = PyObject_GetAttrString(result_df.ptr(), kCheckCacheAttr);
  if (!cache) {
    PyErr_Clear();
    return py::none();
  }
  py::object held = py::reinterpret_steal<py::object>(cache);
  return PyDict_CheckExact(cache) ? held : py::object(py::none());
}

py::array_t<std::int32_t> codes_by_text(py::handle series, py::handle keys, bool fold_bool,
                                        py::handle cache) {
  const CategoryKeys categories = category_keys(keys, fold_bool);
  const std::string kind = dtype_kind(series);
  if ((kind == "i" || kind == "u") && !(kind == "u" && itemsize(series) == 8))
    return codes_of_array<std::int64_t>(series, "int64",
                                        [&](std::int64_t v) { return categories.of_int(v); });
  if (kind == "u")
    return codes_of_array<std::uint64_t>(series, "uint64", [&](std::uint64_t v) {
      if (v <= static_cast<std::uint64_t>(INT64_MAX))
        return categories.of_int(static_cast<std::int64_t>(v));
      std::int32_t c = categories.of_text(std::to_string(v));
      const double d = static_cast<double>(v);
      return (c < 0 && d < 18446744073709551616.0 && static_cast<std::uint64_t>(d) == v)
                 ? categories.of_double(d)
                 : c;
    });
  // Narrower floats widen exactly and print as the Python float they hold, which is how their
  // learned keys print ("0.10000000149011612" for a float32 0.1, never "0.1").
  if (kind == "f" && itemsize(series) <= 8)
    return codes_of_array<double>(series, "float64",
                                  [&](double v) { return categories.of_double(v); });
  if (kind == "b")
    return codes_of_array<bool>(series, "bool", [&](bool v) { return categories.of_bool(v); });
  if (kind == "O") return object_codes(series, categories, cache);
  // Dates, durations and the like: by their printed text.
  return object_codes(series.attr("astype")(py::str("str")), categories, py::none());
}

py::array_t<std::int32_t> codes_by_value(py::handle series, py::handle values, py::handle cache) {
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
    std::string spare;
    for (auto& v : vals) texts.emplace_back(text_view(v.ptr(), &spare));
    const TextIndex index(std::move(texts));
    std::shared_ptr<TextFactors> factors = text_factors(series, cache);
    std::vector<std::int32_t> of_unique(factors->uniques.size());
    for (std::size_t u = 0; u < of_unique.size(); ++u)
      of_unique[u] = index.find(text_view(factors->uniques[u], &spare));
    py::array_t<std::int32_t> codes(static_cast<py::ssize_t>(n));
    const std::int32_t* f = factors->codes.data();
    std::int32_t* c = codes.mutable_data();
    for (std::size_t i = 0; i < n; ++i) c[i] = f[i] >= 0 ? of_unique[f[i]] : -1;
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

namespace {

bool objects_present(py::array values) {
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

bool floats_present(const py::array_t<double>& values) {
  const double* v = values.data();
  const std::size_t n = static_cast<std::size_t>(values.size());
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) nan |= v[i] != v[i];
  return !nan;
}

// `found(values)`, kept in the check cache with the array it was found for (which stays
// alive beside it, so its address cannot name another array meanwhile).
template <typename Array, typename Fn>
bool cached_answer(py::handle cache, const char* what, Array values, Fn found) {
  if (cache.is_none()) return found(values);
  py::tuple key =
      py::make_tuple(py::str(what), py::int_(reinterpret_cast<std::uintptr_t>(values.data())),
                     py::int_(values.size()));
  py::dict entries = py::reinterpret_borrow<py::dict>(cache);
  if (entries.contains(key)) return py::tuple(entries[key])[1].cast<bool>();
  const bool answer = found(values);
  entries[key] = py::make_tuple(values, py::bool_(answer));
  return answer;
}

}  // namespace

bool surely_present(py::handle series, py::handle cache) {
  // Masked extension types (Int64, boolean, Float64) may hold <NA> whatever their kind says:
  // leave them to the missing-value filter.
  if (!py::isinstance(series.attr("dtype"), vmp::import_attr("numpy", "dtype"))) return false;
  const std::string kind = dtype_kind(series);
  if (kind == "i" || kind == "u" || kind == "b") return true;
  if (kind == "f" && itemsize(series) == 8)
    return cached_answer(cache, "floats present", to_numpy<double>(series, "float64"),
                         &floats_present);
  if (kind != "O") return false;
  if (cache.is_none()) return objects_present(object_values(series));
  // Inside a manager's check the column's texts are numbered anyway: only the other elements
  // need a look.
  std::shared_ptr<TextFactors> factors = text_factors(series, cache);
  PyObject* const* data = static_cast<PyObject* const*>(factors->values.data());
  for (std::int64_t i : factors->others) {
    PyObject* o = data[i];
    if (PyLong_Check(o) || (PyFloat_Check(o) && !std::isnan(PyFloat_AS_DOUBLE(o)))) continue;
    return false;
  }
  return true;
}

py::object float_values(py::handle series) {
  const std::string kind = dtype_kind(series);
  if (kind != "i" && kind != "u" && kind != "f") return py::none();
  return to_numpy<double>(series, "float64");
}

namespace {

// Verdicts of the payload rows placed on the result frame's rows by row label, as 0 and 1.
// Result rows that the payload lacks get `fill`, or keep their value in `current` when it is
// given; with `current`, a payload row's verdict is OR-ed into it.
py::array_t<std::int64_t> on_result_rows(const py::array_t<std::uint8_t>& flags,
                                         py::handle payload_index, py::handle result_index,
                                         py::object current, bool fill) {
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

// The current violation column of `result_df` as truth values.
py::array_t<bool> current_column(py::handle result_df, py::handle id) {
  py::object column = result_df[id];
  py::dict kw;
  kw["dtype"] = py::str("bool");
  py::object arr = vmp::call(column.attr("to_numpy"), py::tuple(), kw);
  return py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(arr);
}

}  // namespace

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
    if (py::hasattr(column, "dtype") &&
        py::str(column.attr("dtype")).cast<std::string>() == "int64") {
      py::array view = column.attr("to_numpy")();
      if (view.ndim() == 1 && view.writeable() &&
          view.strides(0) == static_cast<py::ssize_t>(sizeof(std::int64_t))) {
        std::int64_t* o = static_cast<std::int64_t*>(view.mutable_data());
        const std::size_t n_result = static_cast<std::size_t>(view.size());
        const std::size_t n = static_cast<std::size_t>(flags.size());
        const std::uint8_t* f = flags.data();
        if (payload_index.attr("equals")(result_index).cast<bool>() && n == n_result) {
          py::gil_scoped_release release;
          if (keep_current) {
            // Flags only turn on: rows without a violation keep their value untouched.
            for (std::size_t i = 0; i < n; ++i)
              if (f[i] != 0) o[i] = 1;
            return;
          }
          // Stores only where the value changes: a column mostly keeps its 0s, and reading it
          // costs less than writing it back.
          for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t v = f[i] != 0;
            if (o[i] != v) o[i] = v;
          }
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
  py::object current =
      keep_current ? py::object(current_column(result_df, id)) : py::object(py::none());
  result_df[id] = on_result_rows(flags, payload_index, result_index, current, fill);
}

}  // namespace drift
}  // namespace vmp
