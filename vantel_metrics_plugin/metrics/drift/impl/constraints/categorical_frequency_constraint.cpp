// Categorical frequency constraint: the values a categorical or discrete column took in
// training; a scoring record with any other value, or none, violates it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "vmp/bind/drift/constraint.hpp"
#include "vmp/bind/drift/payload.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;
namespace drift = vmp::drift;

namespace {

void init(py::object self) {
  drift::init_constraint(self, "CATEGORICAL_FREQUENCY_CONSTRAINT", "SINGLE_COLUMN");
}

void learn_constraints(py::object self, py::object column, py::object /*training_data*/) {
  py::list columns;
  columns.append(column.attr("name"));
  drift::assign_columns(self, columns);
  py::setattr(self, "constraint_learned", py::bool_(true));
  py::object distribution = column.attr("value_counts").attr("to_dict")();
  py::dict content = drift::cleared_content(self);
  content["frequency_distribution"] = distribution;
}

// Values compare through their category text; boolean columns ignore letter case, since a
// JSON document brings boolean keys back as "true" and "false".
void check(py::object self, py::object payload, py::object result_df) {
  py::dict distribution = drift::require_map(
      self, drift::content_entry(self, "frequency_distribution"), "\"frequency_distribution\"");
  py::list keys(distribution.attr("keys")());
  py::object series = payload[drift::require_columns(self, 1)[0]];
  auto codes = drift::codes_by_text(series, keys, true, drift::check_cache(result_df));
  const std::size_t n = static_cast<std::size_t>(codes.size());
  py::array_t<std::uint8_t> flags(n);
  const std::int32_t* c = codes.data();
  std::uint8_t* f = flags.mutable_data();
  for (std::size_t i = 0; i < n; ++i) f[i] = c[i] < 0;
  drift::store_verdicts(result_df, self.attr("id"), flags, payload.attr("index"), false, true);
}

void define_constraint(py::module_& m) {
  drift::define_kind(m, "CategoricalFrequencyConstraint",
                     "Values of a categorical column seen in training, with their row counts.",
                     &init, &learn_constraints, &check, &drift::columns_record,
                     &drift::base_from_json, py::arg("column"), py::arg("training_data"));
}

}  // namespace

PYBIND11_MODULE(categorical_frequency_constraint, m) { define_constraint(m); }
