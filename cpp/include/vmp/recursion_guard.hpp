// Guard for C++ code that recurses over a caller's values (lists, maps, records): a value that
// holds itself, or nesting deeper than Python allows or the thread's stack holds, raises
// RecursionError, as the same walk written in Python would, instead of overflowing the C++ stack.
#pragma once

#include <pybind11/pybind11.h>

namespace vmp {

// Most levels a walk descends, whatever the interpreter's recursion limit: a caller may raise
// that limit far beyond what a C++ stack holds. A thread's stack too small for this many levels
// (threading.stack_size) ends the walk earlier, with the same error.
constexpr int kMaxWalkDepth = 2000;

// Raises RecursionError "maximum recursion depth exceeded<where>" when the current thread's
// stack has too little room left for one more level of a walk. Every guard checks it; a walk
// that must not be bounded by depth calls it alone.
void check_stack_room(const char* where);

// One level of a walk, for the lifetime of the guard. `where` names the walk in the message
// (" in <name>", as Python's own message puts it). A container already being walked further up
// by the same walk is a cycle: "Circular reference detected in <name>", at once rather than a
// thousand levels down.
class RecursionGuard {
 public:
  RecursionGuard(pybind11::handle value, const char* where);
  ~RecursionGuard();
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

 private:
  bool tracked_ = false;
};

}  // namespace vmp
