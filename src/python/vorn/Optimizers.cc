// The `vorn.nn.optimizers` submodule: the optimiser factories a model takes
// its per-parameter optimiser state from.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>

#include "engine/optimizers/AdamFactory.h"
#include "engine/optimizers/OptimizerFactory.h"
#include "engine/optimizers/SGDFactory.h"
#include "python/Registrations.h"

namespace py = pybind11;

namespace kestrin::python {

void defineOptimizersModule(py::module_& nn) {
  using vorn::AdamFactory;
  using vorn::OptimizerFactory;
  using vorn::SGDFactory;

  auto module = nn.def_submodule("optimizers");

  // Registered before Adam and SGD, since pybind11 must already know a base class when a class
  // naming it is defined. With no constructor bound, Python cannot create this type directly.
  py::class_<OptimizerFactory, std::shared_ptr<OptimizerFactory>>(module, "Optimizer");

  py::class_<AdamFactory, OptimizerFactory, std::shared_ptr<AdamFactory>>(module, "Adam")
      .def(py::init<float, float, float>(), py::arg("beta1") = 0.9, py::arg("beta2") = 0.999,
           py::arg("eps") = 1e-7);

  // None arrives as an empty optional, through the conversion in pybind11/stl.h, so leaving out
  // grad_clip differs from passing 0.
  py::class_<SGDFactory, OptimizerFactory, std::shared_ptr<SGDFactory>>(module, "SGD")
      .def(py::init<std::optional<float>>(), py::arg("grad_clip") = py::none());
}

}  // namespace kestrin::python
