// The base of every drift constraint: common fields, the id, the missing-value filter and the
// fixed sequence of a violation check, and the common part of the constraint record.
#include <pybind11/pybind11.h>

#include "vmp/bind/drift/constraint.hpp"
#include "vmp/bind/drift/payload.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

using vmp::drift::kConstantsModule;
using vmp::drift::kUtilsModule;

[[noreturn]] void not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

void init(py::object self, py::object name, py::object kind) {
  py::setattr(self, "name", name);
  py::setattr(self, "id", py::none());
  py::setattr(self, "kind", kind);
  py::setattr(self, "columns", py::list());
  py::setattr(self, "content", py::dict());
  py::setattr(self, "constraint_learned", py::bool_(false));
}

void generate_id(py::object self) {
  py::dict kw;
  kw["constraint_name"] = self.attr("name");
  kw["columns"] = self.attr("columns");
  py::object id = vmp::call(vmp::import_attr(kUtilsModule, "get_constraint_id"), py::tuple(), kw);
  py::setattr(self, "id", id);
}

py::object abstract_learn(py::args, py::kwargs) { not_implemented(); }
py::object abstract_check(py::object, py::object, py::object) { not_implemented(); }
py::object abstract_to_json(py::object) { not_implemented(); }

// Whether the check hook is one of the built-in kinds' (C++) hooks, which only read the payload.
bool builtin_hook(py::handle self) {
  py::object hook = self.attr("_check_violations");
  if (PyMethod_Check(hook.ptr()))
    hook = py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(hook.ptr()));
  return PyCFunction_Check(hook.ptr());
}

// The payload without rows that lack a value in one of the constraint's columns, as a new
// frame with the same row labels. Only the constraint's columns are tested (texts and integers
// are recognised as present in one pass). When nothing is missing, the built-in hooks get a
// frame sharing the caller's data, which they only read; any other hook gets its own copy, so
// that it cannot change the caller's payload.
py::object filtered_payload(py::object self, py::object payload, py::handle cache) {
  py::list columns = vmp::drift::require_list(self, self.attr("columns"), "its columns");
  for (py::handle c : columns)
    if (!PyUnicode_Check(c.ptr()))
      vmp::drift::raise_bad_record(self,
                                   "a column name must be a text, not " + vmp::drift::describe(c));
  py::object present = payload.attr("columns");
  py::list missing;
  for (py::handle c : columns)
    if (!present.contains(c)) missing.append(c);
  if (py::len(missing)) {
    PyErr_SetObject(PyExc_KeyError, missing.ptr());
    throw py::error_already_set();
  }
  py::object keep;
  for (py::handle c : columns) {
    py::object series = payload[c];
    if (vmp::drift::surely_present(series, cache)) continue;
    py::object ok = series.attr("notna")();
    keep = keep ? (keep.attr("__and__")(ok)) : ok;
  }
  if (!keep || keep.attr("all")().cast<bool>()) {
    py::dict kw;
    kw["deep"] = !builtin_hook(self);
    return vmp::call(payload.attr("copy"), py::tuple(), kw);
  }
  return payload.attr("loc")[keep];
}

py::object preprocess(py::object self, py::object payload) {
  return filtered_payload(self, payload, py::none());
}

// The class's own filter, to know when a subclass or a patch has replaced it.
py::object& own_preprocess() {
  static py::object* own = new py::object();  // kept for the process
  return *own;
}

void check_violations(py::object self, py::object payload, py::object result_df) {
  const std::string name = vmp::mangled("TableConstraint", "preprocess");
  py::object filter = py::getattr(py::type::of(self), name.c_str(), py::none());
  py::object own = py::getattr(self, "__dict__", py::dict());
  const bool builtin_filter =
      filter.is(own_preprocess()) && !(PyDict_Check(own.ptr()) && own.contains(name.c_str()));
  // Inside a manager's check the built-in filter shares what it found out about a column.
  py::object payload_df = builtin_filter
                              ? filtered_payload(self, payload, vmp::drift::check_cache(result_df))
                              : self.attr(name.c_str())(payload);
  if (py::len(payload_df) > 0) self.attr("_check_violations")(payload_df, result_df);
  py::object id = self.attr("id");
  py::object column = result_df[id];
  // A column already of 64-bit integers is what the conversion would give.
  if (py::str(column.attr("dtype")).cast<std::string>() != "int64")
    result_df[id] = column.attr("astype")(py::str("int64"));
}

void from_json(py::object self, py::object json_obj) {
  py::setattr(self, "id", json_obj.attr("get")("id"));
  py::object kinds = vmp::import_attr(kConstantsModule, "ConstraintKind");
  py::setattr(self, "kind", kinds(json_obj.attr("get")("kind")));
  py::setattr(self, "columns", json_obj.attr("get")("columns"));
  py::setattr(self, "content", json_obj.attr("get")("content"));
  py::setattr(self, "constraint_learned", py::bool_(true));
}

void define_base(py::module_& m) {
  py::object cls =
      vmp::ClassBuilder(m, "TableConstraint")
          .attr("__doc__", py::str("Base of the drift constraint kinds: a learned property of one "
                                   "column or a pair of columns, checked against scoring records."))
          .method("__init__", &init, py::arg("name") = py::none(), py::arg("kind") = py::none())
          .method("generate_id", &generate_id)
          .method("learn_constraints", &abstract_learn)
          .private_method("preprocess", &preprocess, py::arg("payload"))
          .method("_check_violations", &abstract_check, py::arg("payload"), py::arg("result_df"))
          .method("check_violations", &check_violations, py::arg("payload"), py::arg("result_df"))
          .method("to_json", &abstract_to_json)
          .method("from_json", &from_json, py::arg("json_obj"))
          .build();
  own_preprocess() = vmp::private_op(cls, "TableConstraint", "preprocess");
}

}  // namespace

PYBIND11_MODULE(table_constraint, m) { define_base(m); }
