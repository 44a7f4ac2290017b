// LIME feature conditions to feature objects, and weight normalisation.
#include <pybind11/pybind11.h>

#include <string>

#include "vmp/lime/kernels.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Filled by globals.bind(m) when the module loads. Every globals("...") lookup below, such as
// Object, RelationalExpr and np, needs that bind and the later class definitions to have run
// first.
vmp::ModuleGlobals globals;

// The four operator texts serve twice: translate accepts only these, and they are also the LT,
// LTE, GT and GTE class attributes of RelationalExpr.
const char* const kLT = "<";
const char* const kLTE = "<=";
const char* const kGT = ">";
const char* const kGTE = ">=";

using vmp::get;
using vmp::truthy;
using vmp::lime::Condition;
using vmp::lime::parse_one_sided;
using vmp::lime::parse_two_sided;

// The parser's errors are plain `Exception`s; the text is the user's, lone surrogates included.
[[noreturn]] void raise_parse_error(const std::string& message) {
  vmp::raise(PyExc_Exception, message);
}

// Turns a parsed Condition into the keyword dict that RelationalExpr.__init__ reads. The left
// operand and left operator are set only when the condition had a left side, so a one-sided
// condition such as "age > 3" yields three keys.
py::dict parse_result(const Condition& c) {
  py::dict out;
  if (c.left_operand) out["left_operand"] = vmp::text_from_bytes(*c.left_operand);
  if (c.left_operator) out["left_operator"] = vmp::text_from_bytes(*c.left_operator);
  out["feature_name"] = vmp::text_from_bytes(c.feature_name);
  out["right_operator"] = vmp::text_from_bytes(c.right_operator);
  out["right_operand"] = vmp::text_from_bytes(c.right_operand);
  return out;
}

void expr_init(py::object self, py::object parse_result) {
  py::setattr(self, "left_operand", get(parse_result, "left_operand"));
  py::setattr(self, "left_operator", get(parse_result, "left_operator"));
  py::object name = get(parse_result, "feature_name");
  // Only the feature name is stripped; operands and operators are stored as parsed.
  py::setattr(self, "feature_name", name.is_none() ? name : name.attr("strip")());
  py::setattr(self, "right_operator", get(parse_result, "right_operator"));
  py::setattr(self, "right_operand", get(parse_result, "right_operand"));
}

bool op_is(py::handle value, const char* op) {
  return !value.is_none() && value.equal(py::str(op));
}

// Builds an Object range from the operators and returns (feature_name, range). For "0.5 < age <=
// 3", the left "<" gives min 0.5 with min_inclusive False, and the right "<=" gives max 3 with
// max_inclusive True. For "age >= 3", only min 3 with min_inclusive True is set.
py::tuple expr_translate(py::object self) {
  py::object range = globals("Object")();
  py::object left_op = self.attr("left_operator");
  py::object right_op = self.attr("right_operator");
  const std::string invalid =
      "An invalid operator was found in the feature importance expression for ";
  // A missing left operator is allowed, for one-sided conditions; a present one must be "<" or
  // "<=".
  if (!left_op.is_none() && !op_is(left_op, kLT) && !op_is(left_op, kLTE))
    raise_parse_error(invalid + vmp::text_bytes(left_op));
  if (!op_is(right_op, kLT) && !op_is(right_op, kLTE) && !op_is(right_op, kGT) &&
      !op_is(right_op, kGTE))
    raise_parse_error(invalid + vmp::text_bytes(right_op));
  if (op_is(left_op, kLT) || op_is(left_op, kLTE)) {
    py::setattr(range, "min", self.attr("left_operand"));
    py::setattr(range, "min_inclusive", py::bool_(op_is(left_op, kLTE)));
  }
  if (op_is(right_op, kGT) || op_is(right_op, kGTE)) {
    py::setattr(range, "min", self.attr("right_operand"));
    py::setattr(range, "min_inclusive", py::bool_(op_is(right_op, kGTE)));
  }
  if (op_is(right_op, kLT) || op_is(right_op, kLTE)) {
    py::setattr(range, "max", self.attr("right_operand"));
    py::setattr(range, "max_inclusive", py::bool_(op_is(right_op, kLTE)));
  }
  return py::make_tuple(self.attr("feature_name"), range);
}

py::str expr_str(py::object self) {
  py::dict d;
  for (const char* k :
       {"left_operand", "left_operator", "feature_name", "right_operand", "right_operator"})
    d[k] = self.attr(k);
  return py::repr(d);
}

// Two-sided parsing is tried first, then one-sided; when both fail, the whole text goes into a
// plain Exception.
py::object parse_feature_expr(py::object, py::object value) {
  if (!PyUnicode_Check(value.ptr()))
    vmp::raise_type_error("Argument 'value' has incorrect type (expected str, got " +
                          vmp::type_name(value) + ")");
  // Cut at ASCII characters only, so any text (lone surrogates included) keeps its pieces whole.
  std::string text = vmp::text_bytes(value);
  auto parsed = parse_two_sided(text);
  if (!parsed) parsed = parse_one_sided(text);
  if (!parsed)
    raise_parse_error("An error occurred while computing feature importance for " + text);
  return globals("RelationalExpr")(parse_result(*parsed));
}

// Handles three cases. Categorical text is split into name and value at "=": "color=red=dark"
// gives name "color" and the unstripped value "red=dark". Continuous text without discretisation
// becomes the stripped name. Discretised text goes through cls.parse_feature_expr and translate,
// giving a name and a range.
py::object get_feature_object(py::object cls, py::object weighted_feature,
                              py::object is_categorical, py::object discretize_continuous) {
  py::object obj = globals("Object")();
  py::setattr(obj, "weight", weighted_feature[py::int_(1)]);
  py::object text = weighted_feature[py::int_(0)];
  if (truthy(is_categorical)) {
    // Split at the first "=" only: a category value may itself hold "=".
    py::list pieces = py::str(text).attr("split")("=", 1);
    py::setattr(obj, "feature_name", pieces[0].attr("strip")());
    // When a text has no "=", the name is already set before this raises, but the object is never
    // returned.
    if (pieces.size() < 2) vmp::raise(PyExc_IndexError, "list index out of range");
    py::setattr(obj, "feature_value", pieces[1]);
  } else if (!truthy(discretize_continuous)) {
    py::setattr(obj, "feature_name", text.attr("strip")());
  } else {
    py::tuple translated = cls.attr("parse_feature_expr")(text).attr("translate")();
    py::setattr(obj, "feature_name", translated[0]);
    py::setattr(obj, "feature_range", translated[1]);
  }
  return obj;
}

// Divides every weight by the sum of absolute weights, keeping order and sign. For example, [("a",
// 2), ("b", -2)] has a total of 4 and gives [("a", 0.5), ("b", -0.5)]. An empty list returns
// before numpy is touched.
py::list normalize_feature_weights(py::object, py::object weighted_features) {
  if (!PyList_Check(weighted_features.ptr()))
    vmp::raise_type_error("Argument 'weighted_features' has incorrect type (expected list, got " +
                          vmp::type_name(weighted_features) + ")");
  py::list features, weights;
  for (py::handle pair : weighted_features) {
    features.append(pair[py::int_(0)]);
    weights.append(pair[py::int_(1)]);
  }
  py::list out;
  if (weights.empty()) return out;
  py::object np = globals("np");
  double total =
      np.attr("sum")(np.attr("abs")(np.attr("asarray")(weights, "float64"))).cast<double>();
  double normaliser = 1.0 / total;  // IEEE: all-zero weights give NaN weights, by design
  for (size_t i = 0; i < weights.size(); ++i)
    out.append(py::make_tuple(features[i],
                              py::float_(py::float_(weights[i]).cast<double>() * normaliser)));
  return out;
}

void bind_imports(py::module_& m) { vmp::bind_module(m, "np", "numpy"); }

void define_parser(py::module_& m) {
  vmp::ClassBuilder(m, "Object").attr("__doc__", py::str("An attribute bag.")).build();
  vmp::ClassBuilder(m, "RelationalExpr")
      .attr("__doc__", py::str("One parsed feature condition."))
      .attr("LT", py::str(kLT))
      .attr("LTE", py::str(kLTE))
      .attr("GT", py::str(kGT))
      .attr("GTE", py::str(kGTE))
      .method("__init__", &expr_init, py::arg("parse_result"))
      .method("translate", &expr_translate)
      .method("__str__", &expr_str)
      .build();
  vmp::ClassBuilder(m, "FeatureConditionParser")
      .attr("__doc__", py::str("Turns LIME's weighted features into feature objects."))
      .class_method("get_feature_object", &get_feature_object, py::arg("cls"),
                    py::arg("weighted_feature"), py::arg("is_categorical"),
                    py::arg("discretize_continuous"))
      .class_method(
          "parse_feature_expr", &parse_feature_expr, py::arg("cls"), py::arg("value"),
          "Parse expressions of the form [numeric_value][operator][feature_name][operator]"
          "[numeric_value] and [feature_name][operator][numeric_value] and create RelationalExpr "
          "object")
      .class_method("normalize_feature_weights", &normalize_feature_weights, py::arg("cls"),
                    py::arg("weighted_features"))
      .build();
}

}  // namespace

// Globals are bound first, because bind_imports and define_parser both store into them and look
// names up through them.
PYBIND11_MODULE(feature_condition_parser, m) {
  globals.bind(m);
  bind_imports(m);
  define_parser(m);
}
