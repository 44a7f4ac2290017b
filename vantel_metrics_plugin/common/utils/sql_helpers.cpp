// SQL condition fragments for categorical values and numeric ranges, and the joining of two.
// Pieces that come from callers are quoted or checked so they cannot change the condition's shape.
#include <pybind11/pybind11.h>

#include <cmath>
#include <initializer_list>
#include <string>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Holds the module's globals once the module init binds it; numeric_bound reads "np" from it at
// call time, so a replaced module global takes effect.
vmp::ModuleGlobals globals;

// Lowers only the ASCII letters A to Z and leaves every other byte as it is, multibyte UTF-8
// included.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Matches case-insensitively but exactly, with no trimming: "Not Like" passes as "not like", while
// " like" with a leading blank is refused.
bool one_of(const std::string& word, std::initializer_list<const char*> allowed) {
  std::string key = lower(word);
  for (const char* a : allowed) {
    if (key == a) return true;
  }
  return false;
}

// Checked words are written as the caller spelled them.
std::string comparison_operator(py::handle op) {
  std::string text = vmp::str(op);
  // The operator goes into the query unquoted, so only the listed words pass, and None is refused
  // whatever its text form.
  if (op.is_none() || !one_of(text, {"=", "!=", "<>", "<", "<=", ">", ">=", "like", "not like"})) {
    vmp::raise_value_error("Unsupported comparison operator: '" + text + "'");
  }
  return text;
}

std::string joining_word(py::handle word) {
  // Like comparison_operator, the word is checked case-insensitively and is returned in the
  // caller's spelling, so "OR" reaches the query as "OR".
  std::string text = vmp::str(word);
  if (word.is_none() || !one_of(text, {"and", "or"})) {
    vmp::raise_value_error("Unsupported logical operator: '" + text + "'");
  }
  return text;
}

// Scans left to right and never rescans inserted text, so doubling "`" in "a`b" gives "a``b" in
// one pass; each call here passes a one-character `from`.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// `name` with every backquote doubled, as Spark SQL reads a quoted identifier.
std::string identifier(py::handle name) {
  // For example, a`b becomes `a``b`, so a backquote in the name cannot end the quoted identifier
  // early.
  return "`" + replace_all(vmp::str(name), "`", "``") + "`";
}

// Spark SQL string literal body: backslash escapes hold in both of its literal modes, where a
// doubled apostrophe would read as two adjacent literals.
std::string text_literal(py::handle value) {
  return replace_all(replace_all(vmp::str(value), "\\", "\\\\"), "'", "\\'");
}

// A range bound as a bare number; booleans, non-finite values and non-numbers are refused.
std::string numeric_bound(py::handle bound) {
  PyObject* p = bound.ptr();
  bool numpy_bool = false, numpy_int = false, numpy_float = false;
  // numpy is looked up only for values that are neither int nor float, so plain numbers skip that
  // lookup.
  if (!PyLong_Check(p) && !PyFloat_Check(p)) {
    py::object np = globals("np");
    numpy_bool = py::isinstance(bound, np.attr("bool_"));
    numpy_int = py::isinstance(bound, np.attr("integer"));
    numpy_float = py::isinstance(bound, np.attr("floating"));
  }
  bool real = PyLong_Check(p) || PyFloat_Check(p) || numpy_int || numpy_float;
  // bool is an int subclass and passes PyLong_Check, so True has to be refused by its own test.
  if (PyBool_Check(p) || numpy_bool || !real) {
    vmp::raise_value_error("Range bound must be a real number, got " + vmp::type_name(bound));
  }
  // Converting to a plain int ignores any __str__ that an int subclass defines, so only the digits
  // reach the query.
  if (PyLong_Check(p)) return vmp::str(py::reinterpret_steal<py::object>(PyNumber_Long(p)));
  // numpy integers and all floats go through this test, which refuses nan and both infinities.
  if (!std::isfinite(py::float_(py::reinterpret_borrow<py::object>(bound)).cast<double>())) {
    vmp::raise_value_error("Range bound must be a finite number, got " + vmp::str(bound));
  }
  // Plain float subclasses may override __str__; the float's own form is the number.
  if (PyFloat_Check(p)) {
    return py::reinterpret_steal<py::str>(PyFloat_Type.tp_repr(p)).cast<std::string>();
  }
  // Only numpy integers and floats reach this line, and they are written in their own text form.
  return vmp::str(bound);
}

// Drops the blank, joining word and blank that follow the last test.
std::string cut_tail(const std::string& text, const std::string& joiner) {
  // The loop ends every test with a blank, the joiner and a blank. "`c` = 'a' or " loses 4
  // characters and becomes "`c` = 'a'", and an empty list leaves "", which stays empty.
  std::size_t n = joiner.size() + 2;
  return text.size() > n ? text.substr(0, text.size() - n) : std::string();
}

// With col_name "city", "=", ["NY", "LA"] and "or", the result is "`city` = 'NY' or `city` =
// 'LA'". A non-string value is quoted through its text form, so 5 becomes '5'.
py::str get_cat_filter_query(py::object, py::object col_name, py::object op, py::object values,
                             py::object concat_operator) {
  vmp::check_arg(col_name, "col_name", "str");
  vmp::check_arg(op, "operator", "str");
  vmp::check_arg(values, "values", "list");
  vmp::check_arg(concat_operator, "concat_operator", "str");
  std::string comparison = comparison_operator(op);
  std::string joiner = joining_word(concat_operator);
  std::string column = identifier(col_name);
  std::string query;
  for (py::handle value : py::iter(values)) {
    query += column + " " + comparison + " '" + text_literal(value) + "' " + joiner + " ";
  }
  return py::str(cut_tail(query, joiner));
}

py::str get_num_filter_query(py::object, py::object col_name, py::object ranges, py::object include,
                             py::object concat_operator) {
  vmp::check_arg(col_name, "col_name", "str");
  vmp::check_arg(ranges, "ranges", "list");
  vmp::check_arg(concat_operator, "concat_operator", "str");
  std::string joiner = joining_word(concat_operator);
  std::string column = identifier(col_name);
  // A result below zero means the object's truth test raised, and that Python error is passed on.
  int inside = PyObject_IsTrue(include.ptr());
  if (inside < 0) throw py::error_already_set();
  std::string query;
  // Each range is read by index 0 and 1, and any items after those two are ignored. A bad bound
  // raises before its range adds any text.
  for (py::handle range : py::iter(ranges)) {
    py::object first = range[py::int_(0)];
    py::object second = range[py::int_(1)];
    std::string low = numeric_bound(first);
    std::string high = numeric_bound(second);
    // With [[0, 10]], include gives "(`age` >= 0 and `age` <= 10)", while exclude gives "(`age` <
    // 0 or `age` > 10)".
    if (inside) {
      query += "(" + column + " >= " + low + " and " + column + " <= " + high + ") " + joiner + " ";
    } else {
      query += "(" + column + " < " + low + " or " + column + " > " + high + ") " + joiner + " ";
    }
  }
  return py::str(cut_tail(query, joiner));
}

// Neither query is checked beyond being a str. The parentheses keep each query's own and/or
// grouping: "a or b", "and", "c" gives "(a or b) and (c)".
py::str concat_query(py::object, py::object query1, py::object op, py::object query2) {
  vmp::check_arg(query1, "query1", "str");
  vmp::check_arg(op, "operator", "str");
  vmp::check_arg(query2, "query2", "str");
  std::string joiner = joining_word(op);
  return py::str("(" + vmp::str(query1) + ") " + joiner + " (" + vmp::str(query2) + ")");
}

// numpy is imported when this module is imported, so the module cannot load without it.
void bind_imports(py::module_& m) { vmp::bind_module(m, "np", "numpy"); }

void define_sql_helpers(py::module_& m) {
  vmp::ClassBuilder(m, "SQLHelpers")
      .class_method("get_cat_filter_query", &get_cat_filter_query, py::arg("cls"),
                    py::arg("col_name"), py::arg("operator"), py::arg("values"),
                    py::arg("concat_operator") = "or")
      .class_method("get_num_filter_query", &get_num_filter_query, py::arg("cls"),
                    py::arg("col_name"), py::arg("ranges"), py::arg("include") = true,
                    py::arg("concat_operator") = "or")
      .class_method("concat_query", &concat_query, py::arg("cls"), py::arg("query1"),
                    py::arg("operator"), py::arg("query2"))
      .build();
}

}  // namespace

PYBIND11_MODULE(sql_helpers, m) {
  globals.bind(m);
  bind_imports(m);
  define_sql_helpers(m);
}
