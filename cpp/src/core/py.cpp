// Glue between C++ and the Python runtime (see vmp/py.hpp).
#include "vmp/py.hpp"

#include <vector>

#include "vmp/recursion_guard.hpp"

namespace vmp {

py::module_ import(const char* module) { return py::module_::import(module); }

py::object import_attr(const char* module, const char* attr) { return import(module).attr(attr); }

py::object builtin(const char* name) { return import("builtins").attr(name); }

// Only the module's name is kept, and every later use imports the module again by that name, so
// the module object itself is never held here.
void ModuleGlobals::bind(const py::module_& m) { module_ = str(m.attr("__name__")); }

py::object ModuleGlobals::operator()(const char* name) const { return module().attr(name); }

// The import of module happens only on the first call that finds name missing from the bound
// module; later calls read the attribute already set.
py::object ModuleGlobals::bind_on_use(const char* name, const char* module) const {
  py::module_ self = this->module();
  if (!py::hasattr(self, name)) bind_names(self, module, {name});
  return self.attr(name);
}

// An empty name means bind has not run yet, which raises RuntimeError rather than importing a
// module with no name.
py::module_ ModuleGlobals::module() const {
  if (module_.empty()) raise(PyExc_RuntimeError, "module globals used before the module was bound");
  return import(module_.c_str());
}

// PyObject_Call returns a new reference or NULL with the error set; NULL is rethrown as
// error_already_set, and the new reference is stolen so it is not counted twice.
py::object call(py::handle fn, py::tuple args, py::dict kwargs) {
  PyObject* result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Always throws: the decoded message becomes the pending error of the given type and surfaces as
// error_already_set.
void raise(py::handle type, const std::string& msg) {
  // Any bytes make a message: texts cut from user data may hold lone surrogates or worse.
  PyObject* text =
      PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "surrogatepass");
  // Even surrogatepass rejects bytes that are not UTF-8 at all; backslashreplace then keeps them
  // as escapes, so byte 0xff shows as \xff.
  if (!text) {
    PyErr_Clear();
    text =
        PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "backslashreplace");
    if (!text) throw py::error_already_set();
  }
  // PyErr_SetObject takes its own reference to the text, so ours is released right after.
  PyErr_SetObject(type.ptr(), text);
  Py_DECREF(text);
  throw py::error_already_set();
}

// The instance's own type is passed, so a subclass instance is raised as that subclass with its
// arguments untouched.
void raise_instance(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// While this object lives, e's exception is the one Python reports as being handled, as inside an
// except block; the one handled before is saved for the destructor.
HandledException::HandledException(const py::error_already_set& e) {
  previous_ = PyErr_GetHandledException();  // new reference or NULL
  PyErr_SetHandledException(e.value().ptr());
}

// Restores the exception saved by the constructor, then drops the reference that
// PyErr_GetHandledException handed out.
HandledException::~HandledException() {
  PyErr_SetHandledException(previous_);
  Py_XDECREF(previous_);
}

std::string str(py::handle value) {
  py::str text(value);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    std::string shown = py::str(builtin("ascii")(text)).cast<std::string>();
    raise(PyExc_ValueError, "The text " + shown +
                                " holds a lone surrogate, which is not Unicode text: give the "
                                "name or value as valid Unicode");
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Unlike str(), lone surrogates are kept as their three-byte encodings, so the result need not be
// valid UTF-8; text_from_bytes turns it back into the same text.
std::string text_bytes(py::handle text) {
  PyObject* bytes = PyUnicode_AsEncodedString(py::str(text).ptr(), "utf-8", "surrogatepass");
  if (!bytes) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// surrogatepass decodes those three-byte sequences back into lone surrogates; any other invalid
// bytes raise UnicodeDecodeError.
py::str text_from_bytes(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// Each backtick is doubled and the whole name wrapped in backticks, so a.b`c becomes `a.b``c` and
// Spark reads it as one column name, not a field path.
py::str column_ref(py::handle name) {
  // Python's own text operations: any text, lone surrogates included, stays as it is.
  py::object doubled = py::str(name).attr("replace")("`", "``");
  return py::str("`{}`").format(doubled);
}

// Goes through column_ref, so names with dots, spaces or backticks pick one top-level column.
py::object spark_col(py::handle name) {
  return import_attr("pyspark.sql.functions", "col")(column_ref(name));
}

py::list column_refs(py::handle names) {
  py::list refs;
  for (py::handle name : names) refs.append(column_ref(name));
  return refs;
}

namespace {

// Stops at the first text without a UTF-8 form; lists, tuples, sets and dicts are searched
// recursively, the keys of a dict as well as its values.
void require_unicode_in(py::handle value, const char* setting) {
  PyObject* o = value.ptr();
  if (PyUnicode_Check(o)) {
    if (PyUnicode_AsUTF8AndSize(o, nullptr)) return;
    PyErr_Clear();
    std::string shown = py::str(builtin("ascii")(value)).cast<std::string>();
    raise(PyExc_ValueError, std::string("The setting \"") + setting + "\" holds the text " + shown +
                                " with a lone surrogate, which is not Unicode text and cannot "
                                "reach Spark: give it as valid Unicode");
  }
  // Only these four container kinds are entered; any other value, whatever it holds, is accepted
  // as it stands.
  if (!(PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o) || PyAnySet_Check(o))) return;
  // Bounds the depth of the walk and turns a container that holds itself into RecursionError
  // rather than endless recursion.
  RecursionGuard guard(value, " in a setting's texts");
  if (PyDict_Check(o)) {
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      require_unicode_in(item.first, setting);
      require_unicode_in(item.second, setting);
    }
    return;
  }
  for (py::handle item : value) require_unicode_in(item, setting);
}

}  // namespace

void require_unicode(py::handle value, const char* setting) { require_unicode_in(value, setting); }

// Returns base when the frame has no column of that name, otherwise the first free base_1, base_2,
// ...; with columns [n, n_1] and base n the result is n_2.
py::str unused_column(py::handle frame, const char* base) {
  py::list taken(frame.attr("columns"));
  py::str name(base);
  for (int i = 1; contains(taken, name); ++i) name = py::str("{}_{}").format(base, i);
  return name;
}

// Non-text values pass; a text raises ValueError suggesting it wrapped depth times, so "a" with
// depth 2 suggests [["a"]].
void refuse_text_for_list(py::handle value, const char* setting, int depth) {
  if (!PyUnicode_Check(value.ptr())) return;
  py::object list_form = py::reinterpret_borrow<py::object>(value);
  for (int i = 0; i < depth; ++i) {
    py::list wrapped;
    wrapped.append(list_form);
    list_form = wrapped;
  }
  py::object dumps = import_attr("json", "dumps");
  raise(PyExc_ValueError, std::string("The setting \"") + setting +
                              "\" must be a list, not a text: write " + str(dumps(list_form)) +
                              " instead of " + str(dumps(value)));
}

std::string type_name(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// Checks are exact, so subclasses fail: a bool or an IntEnum is not an "int". For "bool", the
// plain check suffices because bool has no subclasses. An unknown type name matches nothing.
static bool exact_type(py::handle value, const char* expected) {
  std::string e(expected);
  if (e == "dict") return PyDict_CheckExact(value.ptr());
  if (e == "str") return PyUnicode_CheckExact(value.ptr());
  if (e == "unicode") return PyUnicode_CheckExact(value.ptr());  // the message names str "unicode"
  if (e == "list") return PyList_CheckExact(value.ptr());
  if (e == "int") return PyLong_CheckExact(value.ptr());
  if (e == "float") return PyFloat_CheckExact(value.ptr());
  if (e == "tuple") return PyTuple_CheckExact(value.ptr());
  if (e == "bool") return PyBool_Check(value.ptr());
  return false;
}

// None always passes; otherwise TypeError names the argument, the expected type and the actual
// type, each cut to 200 characters.
void check_arg(py::handle value, const char* name, const char* expected) {
  if (value.is_none() || exact_type(value, expected)) return;
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
               Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

// Same check for a value returned from Python, with the expected name cut to 16 characters in the
// message.
void check_result(py::handle value, const char* expected) {
  if (value.is_none() || exact_type(value, expected)) return;
  PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", expected,
               Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

// Gathers a class namespace for build(); without a metaclass it takes type, or the type of the
// first base when bases are given.
ClassBuilder::ClassBuilder(py::module_ module, const char* name, py::tuple bases,
                           py::object metaclass)
    : module_(std::move(module)),
      name_(name),
      bases_(std::move(bases)),
      metaclass_(std::move(metaclass)) {
  if (metaclass_.is_none()) {
    metaclass_ = bases_.empty()
                     ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))
                     : py::reinterpret_borrow<py::object>(py::type::handle_of(bases_[0]));
  }
  // Set as a class statement would set them, so the class reports the module's name and its own
  // name as its qualified name.
  ns_["__module__"] = module_.attr("__name__");
  ns_["__qualname__"] = py::str(name_);
}

void ClassBuilder::set_abstract(const char* name, py::object fn) {
  // A builtin function takes no attributes; a partial does, and partialmethod binds it like a
  // method and reports its abstractness to abc, also through subclasses that do not override.
  py::object functools = import("functools");
  py::object partial = functools.attr("partial")(fn);
  partial.attr("__isabstractmethod__") = true;
  ns_[name] = functools.attr("partialmethod")(partial);
}

// setter may be None, which gives a read-only property.
py::object ClassBuilder::make_property(py::object getter, py::object setter) {
  py::object property =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
  return property(getter, setter);
}

// A class with no bases gets object; the class is also set on the module under its name, so a
// lookup by module and name finds it.
py::object ClassBuilder::build() {
  py::tuple bases = bases_;
  if (bases.empty())
    bases = py::make_tuple(
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  py::object cls = metaclass_(py::str(name_), bases, ns_);
  module_.attr(name_.c_str()) = cls;
  return cls;
}

py::object abc_base() { return import_attr("abc", "ABC"); }

py::object make_enum(py::module_ module, const char* name,
                     const std::vector<std::pair<std::string, py::object>>& members,
                     py::dict extra) {
  py::object Enum = import_attr("enum", "Enum");
  py::object EnumMeta = py::reinterpret_borrow<py::object>(py::type::handle_of(Enum));
  py::tuple bases = py::make_tuple(Enum);
  // Enum's metaclass records members through the namespace its __prepare__ returns, so entries go
  // into that object rather than a plain dict, the members in the given order and then the extra
  // entries.
  py::object classdict = EnumMeta.attr("__prepare__")(py::str(name), bases);
  classdict["__module__"] = module.attr("__name__");
  classdict["__qualname__"] = py::str(name);
  for (const auto& m : members) classdict[py::str(m.first)] = m.second;
  for (auto item : extra) classdict[item.first] = item.second;
  py::object cls = EnumMeta(py::str(name), bases, classdict);
  module.attr(name) = cls;
  return cls;
}

// Pairs each name with its value as a Python str, in the form make_enum takes.
std::vector<std::pair<std::string, py::object>> text_members(
    std::initializer_list<std::pair<const char*, const char*>> items) {
  std::vector<std::pair<std::string, py::object>> out;
  for (const auto& it : items) out.emplace_back(it.first, py::str(it.second));
  return out;
}

// Imports `module` for the names `m` binds. A failed import raises ImportError whose message
// names the missing module, also through the modules that import `m` (pybind11 reports a
// failing module body as "initialization failed", with the reason only further down).
static py::module_ import_for(const py::module_& m, const std::string& module) {
  try {
    return import(module.c_str());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    std::string message = str(e.value());
    // Only ModuleNotFoundError gets the importing module's name appended; every other ImportError
    // keeps its own text, and both are raised again as a plain ImportError.
    if (e.matches(PyExc_ModuleNotFoundError))
      message += " (imported by " + str(m.attr("__name__")) + ")";
    throw py::import_error(message);
  }
}

// Names are bound one by one, so an import that fails midway leaves the names before it already
// bound on m.
void bind_names(py::module_ m, const char* module, std::initializer_list<const char*> names) {
  py::module_ source = import_for(m, module);
  for (const char* name : names) {
    // As `from package import submodule`: a submodule not imported yet is imported.
    if (!py::hasattr(source, name)) import_for(m, std::string(module) + "." + name);
    m.attr(name) = source.attr(name);
  }
}

void bind_module(py::module_ m, const char* name, const char* module) {
  m.attr(name) = import_for(m, module);
}

// Registering the submodule in sys.modules under its dotted name lets an import of that name find
// it, as pickle does when it looks up a function kept here.
py::module_ shipped_functions(py::module_& m) {
  py::module_ shipped = m.def_submodule("_shipped", "Functions shipped to Spark's workers.");
  import("sys").attr("modules")[shipped.attr("__name__")] = shipped;
  return shipped;
}

// The function is stored under its own __name__, replacing any earlier function of the same name.
void keep_shipped(py::module_& shipped, py::handle function) {
  py::setattr(shipped, function.attr("__name__"), function);
}

// Without __all__, every name in the module's dict that does not start with an underscore is
// copied, modules it imported included.
void bind_all(py::module_ m, const char* module) {
  py::module_ source = import_for(m, module);
  py::object names = py::getattr(source, "__all__", py::none());
  if (names.is_none()) {
    py::list public_names;
    for (py::handle name : source.attr("__dict__").attr("keys")()) {
      if (str(name).rfind("_", 0) != 0) public_names.append(name);
    }
    names = public_names;
  }
  for (py::handle name : names) py::setattr(m, name, source.attr(name));
}

// Whatever the decorator returns, not cls, is bound under name, as @decorator on a class statement
// would bind it.
py::object decorate(py::module_ m, const char* name, py::handle decorator, py::handle cls) {
  py::object result = decorator(cls);
  m.attr(name) = result;
  return result;
}

}  // namespace vmp
