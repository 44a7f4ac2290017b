// The working state of a fair-score solve, held by the executors as local checkpoints: each
// state's blocks are dropped once the next one is computed, and whatever is left when the solve
// ends, successfully or not.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace vmp {
namespace solver {
namespace py = pybind11;

class HeldStates {
 public:
  HeldStates() = default;
  HeldStates(const HeldStates&) = delete;
  HeldStates& operator=(const HeldStates&) = delete;
  ~HeldStates();

  // Records `rdd` (a JVM RDD) as held, so it is dropped with the rest.
  void add(py::object rdd);
  // Drops every state but the newest, which the next step reads.
  void drop_superseded();

 private:
  std::vector<py::object> held_;
};

}  // namespace solver
}  // namespace vmp
