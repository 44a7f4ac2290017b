// LIME's text explainer with n-gram features: with `ngram` n > 1 a feature is a
// run of n consecutive words (runs do not overlap, the last may be shorter)
// whose text is the stretch of the input from its first word's start to its
// last word's end. With n = 1 LIME's own indexing and explanation run
// unchanged; only token offsets are recounted (see reset_string_starts).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <limits>
#include <string>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

vmp::ModuleGlobals globals;

const char* const kIndexed = "IndexedString";
const char* const kExplainer = "LimeTextExplainer";

// LIME's own classes, which the n-gram classes extend.
py::object lime_base(const char* name) { return globals("lime_text").attr(name); }

// A Python integer as a C long; `overflow` tells its sign when it does not fit.
long as_long(py::handle value, int* overflow) {
  py::int_ whole = globals("operator").attr("index")(value);
  const long n = PyLong_AsLongAndOverflow(whole.ptr(), overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

long checked_ngram(py::handle ngram) {
  int overflow = 0;
  const long n = as_long(ngram, &overflow);
  // More words than any text holds: the whole text is one run.
  if (overflow > 0) return std::numeric_limits<long>::max();
  if (overflow < 0 || n < 1)
    vmp::raise_value_error(vmp::str(vmp::format("ngram must be a positive integer, got {}",
                                                globals("operator").attr("index")(ngram))));
  return n;
}

bool is_unigram(py::handle self) { return py::int_(self.attr("ngram")).cast<long>() == 1; }

// ---------------------------------------------------------------------------------------
// Indexed string

// Token start offsets counted on the tokens themselves, as whole numbers: LIME
// counts them on a NumPy copy that drops trailing NUL characters, and gives
// floats for a text of one token.
void reset_string_starts(py::object self) {
  py::list starts;
  py::ssize_t offset = 0;
  for (py::handle token : py::list(self.attr("as_list"))) {
    starts.append(offset);
    offset += vmp::length(token);
  }
  if (starts.size() == 0) starts.append(0);
  self.attr("string_start") = globals("np").attr("array")(starts, py::arg("dtype") = "int64");
}

void indexed_init(py::object self, py::object raw_string, py::object split_expression,
                  py::object bow, py::object mask_string, py::object ngram) {
  const long n = checked_ngram(ngram);
  py::setattr(self, "ngram", py::int_(n));
  py::object base_init = lime_base(kIndexed).attr("__init__");
  if (n == 1) {
    base_init(self, raw_string, split_expression, bow, mask_string);
    reset_string_starts(self);
    return;
  }
  // LIME's position indexing gives the word tokens in text order; runs of n of
  // them are grouped.
  base_init(self, raw_string, split_expression, false, mask_string);
  reset_string_starts(self);
  py::list words = self.attr("positions").attr("tolist")();
  py::list tokens = self.attr("as_list");
  py::list starts_of_tokens = self.attr("string_start").attr("tolist")();
  py::str raw = raw_string;
  const bool by_text = vmp::truthy(bow);
  py::dict vocabulary;
  py::list inverse_vocab, positions, starts;
  const auto count = static_cast<py::ssize_t>(words.size());
  // A text of fewer words than n is one shorter run.
  for (py::ssize_t first = 0; first < count;) {
    const py::ssize_t last = first + std::min<py::ssize_t>(n, count - first) - 1;
    py::list members;
    for (py::ssize_t i = first; i <= last; ++i) members.append(words[i]);
    first = last + 1;
    const py::ssize_t first_token = members[0].cast<py::ssize_t>();
    const py::ssize_t last_token = members[members.size() - 1].cast<py::ssize_t>();
    const py::ssize_t begin = starts_of_tokens[first_token].cast<py::ssize_t>();
    const py::ssize_t end =
        starts_of_tokens[last_token].cast<py::ssize_t>() + vmp::length(tokens[last_token]);
    py::object text = raw[py::slice(begin, end, 1)];
    if (by_text && vocabulary.contains(text)) {
      const long id = vocabulary[text].cast<long>();
      py::list(positions[id]).attr("extend")(members);
      py::list(starts[id]).append(begin);
      continue;
    }
    if (by_text) vocabulary[text] = py::int_(vmp::length(inverse_vocab));
    inverse_vocab.append(text);
    positions.append(members);
    py::list occurrence;
    occurrence.append(begin);
    starts.append(occurrence);
  }
  py::setattr(self, "bow", py::bool_(by_text));
  py::setattr(self, "inverse_vocab", inverse_vocab);
  py::setattr(self, "positions", positions);
  py::setattr(self, "run_starts", starts);
}

// Start offsets of a feature's occurrences.
py::object string_position(py::object self, py::object id) {
  if (is_unigram(self)) return lime_base(kIndexed).attr("string_position")(self, id);
  return globals("np").attr("array")(self.attr("run_starts")[id], py::arg("dtype") = "int64");
}

// Token positions of the given features; LIME's removal masks these.
py::object feature_tokens(py::object self, py::object ids) {
  if (is_unigram(self))
    return vmp::private_op(lime_base(kIndexed), kIndexed, "get_idxs")(self, ids);
  py::list positions = self.attr("positions");
  const auto count = static_cast<long>(positions.size());
  py::list out;
  for (py::handle id : ids) {
    int overflow = 0;
    const long k = as_long(id, &overflow);
    if (overflow || k < -count || k >= count)
      vmp::raise(PyExc_IndexError, "feature id out of range");
    for (py::handle token : positions[k < 0 ? k + count : k]) out.append(token);
  }
  return out;
}

void define_indexed_string(py::module_& m) {
  vmp::ClassBuilder(m, kIndexed, py::make_tuple(lime_base(kIndexed)))
      .attr("__doc__", py::str("String with various indexes; a feature is a "
                               "run of `ngram` words."))
      .method("__init__", &indexed_init, py::arg("raw_string"),
              py::arg("split_expression") = R"(\W+)", py::arg("bow") = true,
              py::arg("mask_string") = py::none(), py::arg("ngram") = 1)
      .method("string_position", &string_position, py::arg("id_"))
      .private_method("get_idxs", &feature_tokens, py::arg("words"))
      .build();
}

// ---------------------------------------------------------------------------------------
// Explainer

void explainer_init(py::object self, py::args args, py::kwargs kwargs) {
  py::object ngram = py::int_(1);
  if (kwargs.contains("ngram")) {
    ngram = kwargs["ngram"];
    PyDict_DelItemString(kwargs.ptr(), "ngram");
  }
  py::setattr(self, "ngram", py::int_(checked_ngram(ngram)));
  py::tuple full(args.size() + 1);
  full[0] = self;
  for (std::size_t i = 0; i < args.size(); ++i) full[i + 1] = args[i];
  vmp::call(lime_base(kExplainer).attr("__init__"), full, kwargs);
}

// LIME's own explain_instance, run with this module's indexing of `ngram` words
// in place of LIME's: a copy of the function whose global `IndexedString`
// builds n-gram features.
py::object explain_instance(py::object self, py::args args, py::kwargs kwargs) {
  py::object base = lime_base(kExplainer).attr("explain_instance");
  py::tuple full(args.size() + 1);
  full[0] = self;
  for (std::size_t i = 0; i < args.size(); ++i) full[i + 1] = args[i];
  if (is_unigram(self)) return vmp::call(base, full, kwargs);
  py::object types = globals("types");
  py::dict fn_globals = base.attr("__globals__").attr("copy")();
  fn_globals["IndexedString"] =
      globals("functools")
          .attr("partial")(globals(kIndexed), py::arg("ngram") = self.attr("ngram"));
  py::object run =
      types.attr("FunctionType")(base.attr("__code__"), fn_globals, base.attr("__name__"),
                                 base.attr("__defaults__"), base.attr("__closure__"));
  run.attr("__kwdefaults__") = base.attr("__kwdefaults__");
  return vmp::call(run, full, kwargs);
}

void define_explainer(py::module_& m) {
  vmp::ClassBuilder(m, kExplainer, py::make_tuple(lime_base(kExplainer)))
      .attr("__doc__", py::str("LIME's text explainer; `ngram` words make one feature."))
      .method("__init__", &explainer_init)
      .method("explain_instance", &explain_instance)
      .build();
}

void bind_imports(py::module_& m) {
  for (const char* module : {"functools", "operator", "types"}) vmp::bind_module(m, module, module);
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_names(m, "lime", {"lime_text"});
  vmp::bind_names(m, "lime.lime_text", {"TextDomainMapper"});
}

}  // namespace

PYBIND11_MODULE(lime_text, m) {
  globals.bind(m);
  bind_imports(m);
  define_indexed_string(m);
  define_explainer(m);
}
