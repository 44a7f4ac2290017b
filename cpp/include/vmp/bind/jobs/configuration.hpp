// Family keys and metric names of a run configuration that nothing installed knows: which
// entries count as family entries, and the texts that name the unknown ones.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vmp {
namespace jobs {

namespace py = pybind11;

// The keys of the inner configuration that stand where family entries stand: map values that
// are no run-wide setting. A non-map inner configuration has none.
py::list family_entry_keys(py::handle inner);

// `"a", "b"` (each in double quotes, once; sorted unless `keep_order`), or "none".
std::string quoted_names(py::handle names, bool keep_order = false);
// ` Did you mean "x"?` for the known name closest to `name`, or "" when none is close.
std::string did_you_mean(py::handle name, py::handle known);

// Why an evaluation ran no family at all: names the configuration's family-like entries (or
// all its keys when none is a map) and the installed families.
py::str no_family_message(py::handle configuration);

}  // namespace jobs
}  // namespace vmp
