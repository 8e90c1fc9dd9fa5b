// `vorn.PretrainedBase`: a pretrained text base that Python only stores and
// reads back, for the auto-model to build on.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "generative/PretrainedBase.h"
#include "python/Registrations.h"

namespace py = pybind11;

namespace kestrin::python {

void definePretrainedBase(py::module_& vorn) {
  using automl::PretrainedBase;
  py::class_<PretrainedBase, automl::PretrainedBasePtr>(vorn, "PretrainedBase")
      .def("save", &PretrainedBase::save, py::arg("filename"))
      .def_static("load", &PretrainedBase::load, py::arg("filename"));
}

}  // namespace kestrin::python
