// Explanation response records and the schemas that dump them.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "vmp/py.hpp"
#include "vmp/recursion_guard.hpp"

namespace py = pybind11;

namespace {

// Gives access to numpy and Enum, which bind_imports adds to the module.
vmp::ModuleGlobals globals;

using vmp::borrow;

// A record keeps every declared field (none when not given) in its instance dict.
void record_init(py::object self, py::args args, py::kwargs kwargs) {
  // Positional arguments fill _fields in order, keywords fill fields by name, and anything not
  // given is None. For example, Prediction(1, probability=0.9) sets value 1, explanation_features
  // None and probability 0.9.
  py::tuple fields = self.attr("_fields");
  if (args.size() > fields.size())
    vmp::raise_type_error("__init__() takes at most " + std::to_string(fields.size()) +
                          " arguments");
  for (size_t i = 0; i < fields.size(); ++i) {
    py::object value = i < args.size() ? borrow(args[i]) : py::none();
    py::str name = fields[i];
    if (kwargs.contains(name)) {
      if (i < args.size())
        vmp::raise_type_error("__init__() got multiple values for argument '" + vmp::str(name) +
                              "'");
      value = kwargs[name];
    }
    py::setattr(self, name, value);
  }
  // Unknown keywords are checked only after every field is set, so a failing call leaves the
  // object partly filled.
  for (auto item : kwargs)
    if (!vmp::contains(fields, item.first))
      vmp::raise_type_error("__init__() got an unexpected keyword argument '" +
                            vmp::str(item.first) + "'");
}

// The _fields tuple drives both record_init and plain_object.
void add_record(py::module_& m, const char* name, std::initializer_list<const char*> fields,
                const char* doc) {
  py::tuple names(fields.size());
  size_t i = 0;
  for (const char* f : fields) names[i++] = py::str(f);
  vmp::ClassBuilder(m, name)
      .attr("__doc__", py::str(doc))
      .attr("_fields", names)
      .method("__init__", &record_init)
      .build();
}

// Declared ahead because plain and plain_object call each other.
py::object plain(py::handle value);

// Records dump their declared fields, leaving out fields that are none (a prediction's value
// is always kept); other objects dump the attributes they carry.
py::object plain_object(py::handle value) {
  py::dict out;
  if (py::hasattr(value, "_fields")) {
    bool prediction = vmp::type_name(value) == "Prediction";
    for (py::handle f : value.attr("_fields")) {
      py::object v = value.attr(f);
      // Prediction(None) dumps as {"value": None}, while an ExplanationFeature with every field
      // None dumps as {}.
      if (v.is_none() && !(prediction && vmp::str(f) == "value")) continue;
      out[f] = plain(v);
    }
    return out;
  }
  for (auto item : py::reinterpret_borrow<py::dict>(value.attr("__dict__"))) {
    // Names starting with an underscore are skipped, which leaves out the stored values behind
    // properties such as _problem_type.
    if (vmp::str(item.first).rfind("_", 0) == 0) continue;
    out[item.first] = plain(item.second);
  }
  return out;
}

// Exact built-in scalars and None return at once, before the guard. Everything after this may
// recurse and runs under the guard for this value.
py::object plain(py::handle value) {
  PyObject* p = value.ptr();
  if (value.is_none() || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
      PyUnicode_CheckExact(p))
    return borrow(value);
  vmp::RecursionGuard guard(value, " in a schema dump");
  py::object np = globals("np");
  if (py::isinstance(value, np.attr("generic"))) return value.attr("item")();
  if (py::isinstance(value, np.attr("ndarray"))) return plain(value.attr("tolist")());
  // The Enum test comes before the int and str tests, so members of int or str enumerations dump
  // as their value and are not converted by type.
  if (py::isinstance(value, globals("Enum"))) return value.attr("value");
  // Subclasses of str, int and float that get this far are turned into the base type.
  if (PyUnicode_Check(p)) return py::str(value);
  if (PyLong_Check(p)) return py::int_(borrow(value));
  if (PyFloat_Check(p)) return py::float_(borrow(value));
  if (PyDict_Check(p)) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(value))
      out[plain(item.first)] = plain(item.second);
    return out;
  }
  // Lists, tuples and sets all dump as lists, with a set in its iteration order.
  if (PyList_Check(p) || PyTuple_Check(p) || PyAnySet_Check(p)) {
    py::list out;
    for (py::handle v : value) out.append(plain(v));
    return out;
  }
  if (py::hasattr(value, "__dict__")) return plain_object(value);
  // Values with no __dict__ and no other match are returned unchanged.
  return borrow(value);
}

py::object schema_dump(py::object, py::object record) { return plain_object(record); }

// The three schemas share one dump that ignores the schema instance and does not check the
// record's type.
void add_schema(py::module_& m, const char* name, const char* doc) {
  vmp::ClassBuilder(m, name)
      .attr("__doc__", py::str(doc))
      .method("dump", &schema_dump, py::arg("obj"))
      .build();
}

void bind_imports(py::module_& m) {
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_names(m, "enum", {"Enum"});
}

void define_records(py::module_& m) {
  add_record(m, "Prediction", {"value", "explanation_features", "probability"},
             "A predicted value with its features.");
  add_record(m, "ExplanationFeature",
             {"feature_name", "feature_value", "importance", "weight", "positions"},
             "One feature of an explanation.");
  add_record(m, "LimeExplanation", {"predictions", "error"}, "A LIME explanation, or its error.");
  add_record(m, "ContrastiveExplanation", {"pertinent_positive", "pertinent_negative", "error"},
             "A contrastive explanation, or its error.");
  add_record(m, "PertinentPositive", {"features"}, "The features of a pertinent positive.");
  add_record(m, "PertinentNegative",
             {"features", "prediction", "probability", "is_pn_closest_point_to_pp"},
             "The features of a pertinent negative with its outcome.");
  add_record(m, "ImageExplainResponse", {"input_features", "predictions"}, "An image explanation.");
  add_record(m, "Error", {"code", "message", "target", "vals"},
             "An error in place of an explanation.");
  add_record(m, "ErrorTarget", {"type", "name"}, "What an error refers to.");
}

void define_schemas(py::module_& m) {
  add_schema(m, "LimeExplanationSchema", "Dumps LimeExplanation records to plain maps.");
  add_schema(m, "ContrastiveExplanationSchema",
             "Dumps ContrastiveExplanation records to plain maps.");
  add_schema(m, "ImageExplainResponseSchema", "Dumps image explanation records to plain maps.");
}

}  // namespace

PYBIND11_MODULE(explain_response, m) {
  globals.bind(m);
  bind_imports(m);
  define_records(m);
  define_schemas(m);
}
