#include "vmp/bind/solver/held.hpp"

namespace vmp {
namespace solver {
namespace {

void drop_quietly(py::object& rdd) {
  try {
    rdd.attr("unpersist")(false);
  } catch (...) {
    // Dropping is tidying: it never replaces the solve's own outcome.
  }
}

}  // namespace

HeldStates::~HeldStates() {
  for (auto& rdd : held_) drop_quietly(rdd);
}

void HeldStates::add(py::object rdd) { held_.push_back(std::move(rdd)); }

void HeldStates::drop_superseded() {
  while (held_.size() > 1) {
    drop_quietly(held_.front());
    held_.erase(held_.begin());
  }
}

}  // namespace solver
}  // namespace vmp
