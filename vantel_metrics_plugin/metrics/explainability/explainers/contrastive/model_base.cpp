// The abstract scoring model that the contrastive searches score candidate rows through.
#include <pybind11/pybind11.h>

#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

py::object abstract_predict(py::object, py::object) { return py::none(); }

void define_model_base(py::module_& m) {
  vmp::ClassBuilder(m, "ModelBase", py::make_tuple(vmp::abc_base()))
      .attr("__doc__",
            py::str("Scoring model of the contrastive searches: predict(data) answers the "
                    "class probabilities and the predicted labels of a batch of rows."))
      .abstract_method("predict", &abstract_predict, py::arg("data"))
      .build();
}

}  // namespace

PYBIND11_MODULE(model_base, m) { define_model_base(m); }
