// Depth guard for C++ code that recurses over Python containers: a self-containing list or map
// raises RecursionError, as the same walk written in Python would, instead of overflowing the
// stack.
#pragma once

#include <pybind11/pybind11.h>

namespace vmp {

class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw pybind11::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace vmp
