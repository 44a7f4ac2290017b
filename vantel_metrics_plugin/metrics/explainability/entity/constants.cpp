// Enumerations and constants of the explanation entities.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

using vmp::text_members;

// `values()` of an enumeration: a new list of its member values in declaration order.
py::list enum_values(py::object cls) {
  // Iterating an enumeration class yields its members in declaration order, skipping aliases.
  py::list out;
  for (py::handle member : cls) out.append(member.attr("value"));
  return out;
}

// Every enumeration made here gets a values() class method in its namespace. For example,
// ShapAlgorithm.values() gives ["kernel", "tree"].
void add_enum(py::module_& m, const char* name,
              const std::vector<std::pair<std::string, py::object>>& items) {
  py::dict ns;
  // PyClassMethod_New returns a new reference, so it is stolen and not borrowed.
  ns["values"] = py::reinterpret_steal<py::object>(
      PyClassMethod_New(py::cpp_function(&enum_values, py::name("values")).ptr()));
  vmp::make_enum(m, name, items, ns);
}

void define_enums(py::module_& m) {
  // Member values are the lower-case texts, which is what values() and a lookup by value see.
  add_enum(m, "LimeFeatureSelection",
           text_members({{"FORWARD_SELECTION", "forward_selection"},
                         {"HIGHEST_WEIGHTS", "highest_weights"},
                         {"LASSO_PATH", "lasso_path"},
                         {"NONE", "none"},
                         {"AUTO", "auto"}}));
  add_enum(m, "ShapAlgorithm", text_members({{"KERNEL", "kernel"}, {"TREE", "tree"}}));
  add_enum(
      m, "ShapAggregationMethod",
      text_members({{"MEAN_ABS", "mean_abs"}, {"MAX_ABS", "max_abs"}, {"MEAN_SQ", "mean_sq"}}));
  add_enum(m, "ExplanationType", text_members({{"LOCAL", "local"}, {"GLOBAL", "global"}}));
  add_enum(m, "ImageHeuristic",
           text_members({{"DEFAULT", "default"},
                         {"TOP_5_POSITIVE_TOP_5_NEGATIVE", "top_5_positive_top_5_negative"},
                         {"TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD",
                          "top_5_positive_top_5_negative_threshold"}}));
}

void define_constants(py::module_& m) {
  // The explainers' own default number of features in an explanation.
  m.attr("FEATURES_COUNT") = 10;
}

}  // namespace

PYBIND11_MODULE(constants, m) {
  define_enums(m);
  define_constants(m);
}
