// The entry point of _kestrin.

#include <pybind11/pybind11.h>

#include "python/ModuleInit.h"
#include "python/Registrations.h"
#include "utils/random/GlobalRandom.h"
#include "utils/versions/LibraryVersion.h"

namespace py = pybind11;
using namespace kestrin::python;

namespace {

void defineTopLevel(py::module_& module) {
  module.attr("__version__") = kestrin::libraryVersion;
  module.def("set_seed", &kestrin::set_seed, py::arg("seed"));
}

void createDataModule(py::module_& module) {
  auto data = module.def_submodule("data");
  defineDataModule(data);
}

// Registrations on the `vorn` submodule, in registration order.
const std::vector<Registration> kVornRegistrations = {
    defineNnModule,          defineTrainModule,
    defineCompressionModule, defineGenerativeModule,
    defineNerModule,         declareColumnType,
    declareTemporalConfig,   definePaxmodelClasses,
    definePretrainedBase,    defineMachRetrieverClasses,
    defineTypesModule,       defineTemporalModule,
};

void defineVornModule(py::module_& module) {
  auto vorn = module.def_submodule("vorn");
  for (const auto& registration : kVornRegistrations) {
    registration(vorn);
  }
}

// Registration order matters beyond naming: bindings draw default seeds from
// the process-wide generator while they register, and modules list their
// classes in registration order. Classes that a function names before their
// own registration are declared ahead instead (python/common/DeclaredClasses.h).
const std::vector<Registration> kRegistrations = {
    declareNnClasses,    defineTopLevel,        defineLoggingModule,
    defineDatasetModule, defineTelemetryModule, createDataModule,
    defineHashingModule, defineVornModule,      defineSearchModule,
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__kestrin() {
  static PyModuleDef definition;
  return initializeModule(&definition, "_kestrin", kRegistrations);
}
