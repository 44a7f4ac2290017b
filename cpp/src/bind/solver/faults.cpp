// The fair-score solver's set-up errors (see vmp/bind/solver/faults.hpp).
#include "vmp/bind/solver/faults.hpp"

#include <string>

#include "vmp/py.hpp"

namespace vmp {
namespace solver {

namespace {

[[noreturn]] void raise_group_error(const std::string& msg, long group) {
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_ValueError)(msg);
  exc.attr("group") = group;
  vmp::raise_instance(exc);
}

}  // namespace

void raise_setup_fault(Setup::Fault fault, long group, py::handle r_name, py::handle A_name,
                       long dim, double pY, py::handle labels) {
  const bool labelled = !labels.is_none() && group >= 0 && group < vmp::length(labels);
  const std::string name =
      "Protected group " +
      (labelled ? vmp::str(py::repr(labels[py::int_(group)])) : std::to_string(group));
  switch (fault) {
    case Setup::Fault::none:
      return;
    case Setup::Fault::bad_entries:
      vmp::raise_value_error("The protected column " + vmp::str(A_name) + " needs " +
                             std::to_string(dim) + " numbers in every row");
    case Setup::Fault::empty_group:
      raise_group_error(name + " has no rows: every protected group needs members to fit on",
                        group);
    case Setup::Fault::rate_zero:
      raise_group_error(name + " has an outcome rate of 0: it needs rows with a score above 0",
                        group);
    case Setup::Fault::rate_one:
      raise_group_error(name + " has an outcome rate of 1: it needs rows with a score below 1",
                        group);
    case Setup::Fault::outcome_rate:
      vmp::raise_value_error("The outcome rate over all rows is " +
                             vmp::str(py::repr(py::float_(pY))) +
                             ": it must lie strictly between 0 and 1");
    case Setup::Fault::no_mu:
      refuse_missing_mu(r_name);
  }
}

void refuse_missing_mu(py::handle r_name) {
  // A null or NaN mu (a score that is null or outside [0, 1]) would otherwise vanish from the
  // sums, or turn them into NaN, and the solve would end as if it had converged.
  vmp::raise_value_error(
      "The cubic step gave no finite mu in some rows: the scores in "
      "column " +
      vmp::str(r_name) + " must be non-null numbers between 0 and 1");
}

}  // namespace solver
}  // namespace vmp
