// Guard for recursive walks over a caller's values (see vmp/recursion_guard.hpp).
#include "vmp/recursion_guard.hpp"

#include <utility>
#include <vector>

namespace vmp {
namespace {

// The containers the walks of this thread are inside, innermost last, each with its walk.
struct WalkPath {
  std::vector<std::pair<const char*, PyObject*>> open;
  int depth = 0;
};

thread_local WalkPath walk_path;

// Scalars cannot hold themselves; everything else (lists, maps, records, ...) can.
bool may_hold_itself(PyObject* o) {
  return !(o == Py_None || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o) ||
           PyUnicode_Check(o) || PyBytes_Check(o));
}

}  // namespace

RecursionGuard::RecursionGuard(pybind11::handle value, const char* where) {
  WalkPath& path = walk_path;
  if (path.depth >= kMaxWalkDepth) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw pybind11::error_already_set();
  }
  if (Py_EnterRecursiveCall(where)) throw pybind11::error_already_set();
  PyObject* o = value.ptr();
  if (o && may_hold_itself(o)) {
    for (const auto& entry : path.open) {
      if (entry.first == where && entry.second == o) {
        Py_LeaveRecursiveCall();
        PyErr_Format(PyExc_RecursionError, "Circular reference detected%s: a value holds itself",
                     where);
        throw pybind11::error_already_set();
      }
    }
    path.open.emplace_back(where, o);
    tracked_ = true;
  }
  ++path.depth;
}

RecursionGuard::~RecursionGuard() {
  WalkPath& path = walk_path;
  if (tracked_) path.open.pop_back();
  --path.depth;
  Py_LeaveRecursiveCall();
}

}  // namespace vmp
