// Glue between C++ and the Python runtime: imports, built-ins, Python classes built from C++,
// typed-argument checks with the system's messages, raising and catching Python errors, keyword
// calls.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vmp {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------
// Imports: one way for each kind of name.
//
// - Dependencies (the standard library, third-party packages) that a module calls are bound
//   once, where the module loads (`bind_imports(m)` in the module body), into its globals and
//   read from there at call time, so a caller patches them in the module
//   (`mock.patch("pkg.mod.name")`):
//     vmp::bind_names(m, "json", {"dumps"});     ...  globals("dumps")(value)
//     vmp::bind_module(m, "np", "numpy");         ...  globals("np").attr("asarray")(value)
//   Looked up at call time instead, by dotted name (below): a dependency a module loads only
//   when a call needs it (plotting, a heavy package that few calls use, the pickling module of
//   a job's last step), and the dependencies of a module whose namespace is fixed to its own
//   functions. A collaborator that belongs in the module's namespace but only some calls need
//   is bound there on first use: `globals.bind_on_use("Name", "pkg.mod")`.
// - The project's own modules are found by dotted name at call time:
//     vmp::import_attr("vantel_metrics_plugin.common.utils.constants", "ProblemType")
//     vmp::import("vantel_metrics_plugin.metrics.fairness.transformers.postprocessing.rescorer")
//   That keeps what callers patch (the owner module's attribute) and avoids import cycles between
//   modules that load each other. The exception is a name that belongs to a module's own
//   namespace (a collaborator it imports, which callers patch there): bound like a dependency.
// - Built-ins: `vmp::builtin("len")`, looked up at call time.
// - Shared code in cpp/src/core and cpp/src/bind has no module of its own: it reads collaborators
//   from the calling module's globals (a `ModuleGlobals` handed in) where callers patch them,
//   else by dotted name at call time.

// `module.attr`, looked up on every call.
py::object import_attr(const char* module, const char* attr);
// Imports a module by dotted name (cached by the interpreter).
py::module_ import(const char* module);
// `from module import a, b` into the globals of `m` (a submodule not imported yet is imported).
void bind_names(py::module_ m, const char* module, std::initializer_list<const char*> names);
// `import module as name` into the globals of `m`.
void bind_module(py::module_ m, const char* name, const char* module);
// `from module import *`: every name of `__all__`, or every name not starting with "_".
void bind_all(py::module_ m, const char* module);
// The built-in `name` (`builtins.name`).
py::object builtin(const char* name);

// A module's globals, looked up at call time so a caller can replace a collaborator with
// `mock.patch("pkg.mod.Name")`. One per module source, bound from the module object:
//   vmp::ModuleGlobals globals;            // namespace scope
//   PYBIND11_MODULE(name, m) { globals.bind(m); ... }
//   globals("Name")(...);                  // at call time
class ModuleGlobals {
 public:
  void bind(const py::module_& m);
  py::object operator()(const char* name) const;
  // The global `name`, bound from `module` when first asked for (`from module import name`).
  py::object bind_on_use(const char* name, const char* module) const;
  // The module itself (imported by name, so it is the one callers patch).
  py::module_ module() const;

 private:
  std::string module_;
};

// ---------------------------------------------------------------------------------------
// Calls and lookups

// Calls `fn(*args, **kwargs)`.
py::object call(py::handle fn, py::tuple args, py::dict kwargs);
inline py::object call(py::handle fn, py::tuple args) {
  return call(fn, std::move(args), py::dict());
}
// A new reference to a borrowed handle.
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
// `mapping.get(key)` for any mapping with `get`; none for a none mapping.
inline py::object get(py::handle mapping, py::handle key) {
  if (mapping.is_none()) return py::none();
  return mapping.attr("get")(key);
}
inline py::object get(py::handle mapping, const char* key) { return get(mapping, py::str(key)); }
// The instance `__dict__`, where a property keeps its stored value.
inline py::object dict_of(py::handle self) { return self.attr("__dict__"); }

// Private operations live under their mangled names (`_ClassName__op`), as Python keeps them.
inline std::string mangled(const char* cls, const char* op) {
  return std::string("_") + cls + "__" + op;
}
// The private operation `op` of class `cls` bound to `self` (`self._ClassName__op`).
inline py::object private_op(py::handle self, const char* cls, const char* op) {
  return self.attr(mangled(cls, op).c_str());
}

// ---------------------------------------------------------------------------------------
// Errors

// Raises a Python exception of `type` with `msg`; never returns.
[[noreturn]] void raise(py::handle type, const std::string& msg);
// Raises an already built exception instance; never returns.
[[noreturn]] void raise_instance(py::handle exc);
[[noreturn]] inline void raise_value_error(const std::string& msg) { raise(PyExc_ValueError, msg); }
[[noreturn]] inline void raise_type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }

// True for an `Exception` subclass: interrupts and exit requests are never handled.
inline bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Makes a caught error the exception "being handled" for the lifetime of the guard, as
// inside a Python `except` block (traceback.format_exc, sys.exc_info see it).
class HandledException {
 public:
  explicit HandledException(const py::error_already_set& e);
  ~HandledException();
  HandledException(const HandledException&) = delete;
  HandledException& operator=(const HandledException&) = delete;

 private:
  PyObject* previous_;
};

// Python truth, `item in container` and `len(value)`, raising the Python error on failure.
inline bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
inline bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
inline py::ssize_t length(py::handle value) {
  py::ssize_t n = PyObject_Length(value.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}
// Python's `a != b` as a truth value, raising the Python error on failure.
inline bool unequal(py::handle a, py::handle b) {
  py::object result =
      py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE));
  if (!result) throw py::error_already_set();
  return truthy(result);
}
// `list(value)`.
inline py::list as_list(py::handle value) { return builtin("list")(value); }
// `float(value)` as a double: numbers, and texts Python parses; None or anything else raises
// Python's error.
inline double python_float(py::handle value) {
  return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}
// `pattern.format(*args)`, as Python would render each argument.
template <typename... Args>
py::str format(const char* pattern, Args&&... args) {
  return py::str(pattern).attr("format")(std::forward<Args>(args)...);
}

// The text of `str(value)` / `type(value).__name__`.
// `str(value)` as UTF-8; a text holding a lone surrogate raises a ValueError that shows it.
std::string str(py::handle value);
// A text as UTF-8 bytes that keep lone surrogates (Python's "surrogatepass"), and back: for code
// that cuts a user's text apart at ASCII characters and hands the pieces back unchanged.
std::string text_bytes(py::handle text);
py::str text_from_bytes(const std::string& bytes);
std::string type_name(py::handle value);

// ---------------------------------------------------------------------------------------
// Typed arguments

// Exact `dict`/`str`/`list` or None; else TypeError
// "Argument '<name>' has incorrect type (expected <expected>, got <type>)".
void check_arg(py::handle value, const char* name, const char* expected);
// Spark column references: a name as Spark reads it literally (dots, backquotes, blanks and any
// letters included), for the APIs that parse names (`col`, `df[name]`, select and groupBy with
// texts, `na.drop` subsets). `withColumn`, `withColumnRenamed` and `drop` take names as they are.
py::str column_ref(py::handle name);
py::object spark_col(py::handle name);  // pyspark.sql.functions.col(column_ref(name))
py::list column_refs(py::handle names);
// A name the Spark frame has no column of, made from `base` (a plain name): Spark calls that
// read a column by its name as text (ML stages' input columns, ...) work on a copy of the user's
// column under it.
py::str unused_column(py::handle frame, const char* base);

// The texts of a setting (also inside lists, tuples and maps, keys included) as valid Unicode.
// Spark's Java bridge cannot encode a text holding a lone surrogate and retries without end, so
// every setting whose texts reach Spark passes here first: ValueError naming the setting and
// showing the text.
void require_unicode(py::handle value, const char* setting);
// A setting defined as a list refuses a text, which would otherwise be read letter by letter:
// ValueError showing the list form (the text inside `depth` lists).
void refuse_text_for_list(py::handle value, const char* setting, int depth = 1);
// Result type check: exact `expected` or None; else TypeError "Expected <expected>, got <type>".
void check_result(py::handle value, const char* expected);

// ---------------------------------------------------------------------------------------
// Python classes built from C++

// Wraps a function so that it binds to instances like a Python method (for namespaces built
// by hand, such as an enumeration's).
inline py::object instance_method(const py::cpp_function& fn) {
  return py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
}

// Builds a real Python class: `metaclass(name, bases, namespace)`, with `__module__` and
// `__qualname__` set, and stores it on the module. Methods are `cpp_function`s that take the
// instance first; their state lives in the instance `__dict__`.
class ClassBuilder {
 public:
  // `metaclass` defaults to `type(bases[0])` (or `type` when there are no bases).
  ClassBuilder(py::module_ module, const char* name, py::tuple bases = py::tuple(),
               py::object metaclass = py::none());

  // Instance method: `f(self, ...)`. Pass py::arg for every argument after self.
  template <typename Func, typename... Extra>
  ClassBuilder& method(const char* name, Func&& f, const Extra&... extra) {
    ns_[name] = instance_method(make_function(name, std::forward<Func>(f), extra...));
    return *this;
  }
  // Private instance method `__op`, stored under its mangled name `_ClassName__op`.
  template <typename Func, typename... Extra>
  ClassBuilder& private_method(const char* op, Func&& f, const Extra&... extra) {
    return method(mangled(name_.c_str(), op).c_str(), std::forward<Func>(f), extra...);
  }
  // Abstract instance method: the class cannot be instantiated until a subclass overrides it.
  // `f` is still callable through super().
  template <typename Func, typename... Extra>
  ClassBuilder& abstract_method(const char* name, Func&& f, const Extra&... extra) {
    set_abstract(name, make_function(name, std::forward<Func>(f), extra...));
    return *this;
  }
  template <typename Func, typename... Extra>
  ClassBuilder& static_method(const char* name, Func&& f, const Extra&... extra) {
    ns_[name] = py::staticmethod(py::cpp_function(std::forward<Func>(f), py::name(name), extra...));
    return *this;
  }
  // Class method: `f(cls, ...)`.
  template <typename Func, typename... Extra>
  ClassBuilder& class_method(const char* name, Func&& f, const Extra&... extra) {
    ns_[name] = py::reinterpret_steal<py::object>(
        PyClassMethod_New(py::cpp_function(std::forward<Func>(f), py::name(name), extra...).ptr()));
    return *this;
  }
  // Read-only or read-write property: getter(self), setter(self, value).
  template <typename Get>
  ClassBuilder& property(const char* name, Get&& getter) {
    ns_[name] = make_property(py::cpp_function(std::forward<Get>(getter)), py::none());
    return *this;
  }
  template <typename Get, typename Set>
  ClassBuilder& property(const char* name, Get&& getter, Set&& setter) {
    ns_[name] = make_property(py::cpp_function(std::forward<Get>(getter)),
                              py::cpp_function(std::forward<Set>(setter)));
    return *this;
  }
  // Plain class attribute.
  ClassBuilder& attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
  }
  // Creates the class, stores it on the module and returns it.
  py::object build();

 private:
  // A plain function whose first parameter is the instance; `self` is named for keyword
  // annotations. (pybind11's own method flag would insist on a pybind11 instance in __init__.)
  template <typename Func, typename... Extra>
  static py::cpp_function make_function(const char* name, Func&& f, const Extra&... extra) {
    constexpr bool annotated = (std::is_base_of<py::arg, Extra>::value || ... || false);
    // pybind11 treats any function named "__init__" as a constructor of its own classes.
    if (std::string(name) == "__init__") name = "init";
    if constexpr (annotated) {
      return py::cpp_function(std::forward<Func>(f), py::name(name), py::arg("self"), extra...);
    } else {
      return py::cpp_function(std::forward<Func>(f), py::name(name), extra...);
    }
  }
  void set_abstract(const char* name, py::object fn);
  static py::object make_property(py::object getter, py::object setter);

  py::module_ module_;
  std::string name_;
  py::tuple bases_;
  py::object metaclass_;
  py::dict ns_;
};

// `abc.ABC` and `abc.ABCMeta`, for abstract bases.
py::object abc_base();
// Builds an `enum.Enum` subclass with members in declaration order; extra namespace entries
// (methods) may be passed in `ns`.
py::object make_enum(py::module_ module, const char* name,
                     const std::vector<std::pair<std::string, py::object>>& members,
                     py::dict extra = py::dict());
// Enumeration members whose values are texts, in the order given: {{"NAME", "value"}, ...}.
std::vector<std::pair<std::string, py::object>> text_members(
    std::initializer_list<std::pair<const char*, const char*>> items);

// Applies a class decorator (e.g. `service_provider(Metric)`) and rebinds the module's name to
// what it returns.
py::object decorate(py::module_ m, const char* name, py::handle decorator, py::handle cls);

// Functions that Spark ships to its workers (column-function bodies, a bound method handed to
// `mapPartitions`): cloudpickle pickles such a C++ function by reference to the module that
// holds it under its name. This is the module's submodule "_shipped", importable through
// `sys.modules`; create the function with `py::scope(shipped)` and keep it there by its name.
py::module_ shipped_functions(py::module_& m);
void keep_shipped(py::module_& shipped, py::handle function);

}  // namespace vmp
