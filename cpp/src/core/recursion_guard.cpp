// Guard for recursive walks over a caller's values (see vmp/recursion_guard.hpp).
#include "vmp/recursion_guard.hpp"

#include "vmp/sanitizer.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <pthread.h>
#endif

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

// Stack the deepest level of a walk needs for its own calls and for raising and unwinding the
// error: under 4 KiB on every walk at every phase of a small thread stack, 16 KiB with
// AddressSanitizer, whose frames are larger.
constexpr std::uintptr_t kLastLevelNeed = kAddressSanitized ? 16 * 1024 : 4 * 1024;

// Stack a walk leaves free: a quarter of the thread's stack, at least twice that need and at
// most eight times it, so that a shallow walk still runs on the smallest stack Python allows.
std::uintptr_t stack_reserve(std::uintptr_t stack_size) {
  return std::clamp(stack_size / 4, 2 * kLastLevelNeed, 8 * kLastLevelNeed);
}

// This thread's stack, read once per thread; all zero where it cannot be told.
struct StackBounds {
  bool probed = false;
  std::uintptr_t low = 0, high = 0, reserve = 0;
};

thread_local StackBounds stack_bounds;

const StackBounds& this_thread_stack() {
  StackBounds& bounds = stack_bounds;
  if (bounds.probed) return bounds;
  bounds.probed = true;
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
    bounds.low = reinterpret_cast<std::uintptr_t>(addr);
    bounds.high = bounds.low + size;
    bounds.reserve = stack_reserve(size);
  }
  pthread_attr_destroy(&attr);
#endif
  return bounds;
}

// Python's own text for a walk past its bound.
[[noreturn]] void raise_too_deep(const char* where) {
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
  throw pybind11::error_already_set();
}

}  // namespace

void check_stack_room(const char* where) {
  const StackBounds& bounds = this_thread_stack();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // Off the thread's own stack (a coroutine's, say) the room cannot be told.
  if (here <= bounds.low || here >= bounds.high) return;
  if (here - bounds.low >= bounds.reserve) return;
  raise_too_deep(where);
}

RecursionGuard::RecursionGuard(pybind11::handle value, const char* where) {
  WalkPath& path = walk_path;
  if (path.depth >= kMaxWalkDepth) raise_too_deep(where);
  check_stack_room(where);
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
